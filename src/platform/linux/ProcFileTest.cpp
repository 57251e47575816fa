#include "platform/linux/ProcFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qm::platform::procfs {
namespace {

// Only the names that mean the opener's own descriptor, as the kernel reads
// their numbers (no sign, no leading zero).
TEST(ProcFileTest, ADescriptorIsNamedOnlyByTheOpenersOwnFolders) {
  const std::pair<const char *, std::optional<int>> cases[] = {
      {"/dev/fd/3", 3},
      {"/proc/self/fd/12", 12},
      {"/proc/thread-self/fd/0", 0},
      {"/dev/stdin", 0},
      {"/dev/stderr", 2},
      {"/dev/fd/03", std::nullopt},
      {"/dev/fd/-1", std::nullopt},
      {"/dev/fd/", std::nullopt},
      {"/dev/fd/3x", std::nullopt},
      {"/proc/1/fd/3", std::nullopt},
      {"dev/fd/3", std::nullopt},
      {"/run/app", std::nullopt},
  };
  for (const auto &[path, fd] : cases) {
    EXPECT_EQ(descriptorNamed(path), fd) << path;
  }
}

TEST(ProcFileTest, TheProgramFileIsTheRegularFileTheLinkLeadsTo) {
  const auto own = programFileOf("/proc", ::getpid());
  ASSERT_TRUE(own);
  EXPECT_TRUE(S_ISREG(own->st_mode));
  EXPECT_FALSE(programFileOf("/proc", 0));
  EXPECT_FALSE(programFileOf("/proc", 1 << 30));
}

} // namespace
} // namespace qm::platform::procfs
