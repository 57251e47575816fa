/*
 * Checks that a descriptor's number is closed exactly when its owner should close it, using real
 * descriptors on /dev/null. Each test keeps the raw number beside the owner and asks the kernel
 * about it after a move, reset, release or close.
 */
#include "base/files/Descriptor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace qm::files {
namespace {

// Only EBADF means the number is closed. The answer holds just until another open reuses the
// number, so the tests ask straight after the close.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(DescriptorTest, ClosesWhatItHoldsOnceWhereverItIsMoved) {
  int number = -1;
  {
    Descriptor first(openNull());
    number = first.get();
    ASSERT_GE(number, 0);
    Descriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), number);
    Descriptor third;
    third = std::move(second);
    EXPECT_EQ(third.get(), number);
    EXPECT_TRUE(isOpen(number));
  }
  EXPECT_FALSE(isOpen(number));
}

TEST(DescriptorTest, AnotherNumberClosesTheOldOneAndReleaseClosesNone) {
  Descriptor held(openNull());
  const int old = held.get();
  const int fresh = openNull();
  held.reset(fresh);
  EXPECT_FALSE(isOpen(old));
  EXPECT_EQ(held.get(), fresh);

  held = Descriptor(openNull());
  EXPECT_FALSE(isOpen(fresh));

  const int given = held.release();
  EXPECT_FALSE(held.valid());
  EXPECT_TRUE(isOpen(given));
  ::close(given);
}

TEST(DescriptorTest, AFailedOpenIsEmptyAndCloseTellsItsOutcome) {
  Descriptor failed(::open("/nonexistent/file", O_RDONLY));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.get(), -1);
  // An empty owner has nothing to close, which counts as success.
  EXPECT_EQ(failed.close(), 0);

  Descriptor held(openNull());
  const int number = held.get();
  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(held.valid());
  EXPECT_FALSE(isOpen(number));
}

} // namespace
} // namespace qm::files
