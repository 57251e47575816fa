/*
 * Runs the descriptor helpers in a child process and tells by device number which of fds 0 to 2
 * ended on /dev/null, passing the verdict out as the exit code.
 */
#include "daemon/core/StandardDescriptors.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

// A closed `fd` makes fstat fail, so it counts as not null instead of matching by accident.
bool isDevNull(int fd) {
  struct stat null {};
  struct stat opened {};
  return ::stat("/dev/null", &null) == 0 && ::fstat(fd, &opened) == 0 &&
         opened.st_rdev == null.st_rdev && S_ISCHR(opened.st_mode);
}

// Each runs in a forked child: it changes the process's own descriptors.
TEST(StandardDescriptorsDeathTest, ClosedOnesGetDevNullAndOpenOnesAreKept) {
  // Stdout goes to a pipe first: the runner's own could already be /dev/null, and the "kept" check
  // would then prove nothing.
  EXPECT_EXIT(
      {
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) {
          // Code 2 marks a failed set-up, apart from 1 for a wrong descriptor.
          std::_Exit(2);
        }
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(STDIN_FILENO);
        ::close(STDERR_FILENO);
        StandardDescriptors::openNullOnClosed();
        std::_Exit(isDevNull(STDIN_FILENO) && isDevNull(STDERR_FILENO) && !isDevNull(STDOUT_FILENO)
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StandardDescriptorsDeathTest, NullOverOutputsKeepsTheNumbersTaken) {
  EXPECT_EXIT(
      {
        StandardDescriptors::nullOverOutputs();
        std::_Exit(isDevNull(STDOUT_FILENO) && isDevNull(STDERR_FILENO) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace qm
