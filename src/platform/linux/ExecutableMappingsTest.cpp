/*
 * Maps small temporary files into the test process itself, then checks that asking the kernel and
 * parsing the text of /proc/self/maps give the same executable files. The mappings must outlive
 * both lookups, so each test object holds its own until the test ends. Where the kernel answers no
 * query, the first lookup falls back to the text, and both sides then come from the same parser.
 */
#include "platform/linux/ExecutableMappings.h"

#include "base/files/Descriptor.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

constexpr std::size_t maxText = 8 * 1024 * 1024;

// A file of a page, mapped into this process as asked; unmapped and gone at
// the end.
class MappedTempFile {
public:
  MappedTempFile(int protection, bool unlinked) {
    char pattern[] = "/tmp/qm-mapped-XXXXXX";
    const files::Descriptor file(::mkstemp(pattern));
    const int fd = file.get();
    // Copied only now, since mkstemp writes the chosen name over the X's in place.
    path_ = pattern;
    std::vector<char> page(4096, 'q');
    EXPECT_EQ(::write(fd, page.data(), page.size()), 4096);
    struct stat info {};
    ::fstat(fd, &info);
    ino_ = info.st_ino;
    // The mapping keeps the file alive by itself, so it outlasts both the descriptor, closed when
    // the constructor returns, and the unlink below.
    address_ = ::mmap(nullptr, 4096, protection, MAP_PRIVATE, fd, 0);
    if (unlinked) {
      ::unlink(path_.c_str());
    }
  }
  ~MappedTempFile() {
    ::munmap(address_, 4096);
    ::unlink(path_.c_str());
  }
  const std::string &path() const { return path_; }
  std::uint64_t ino() const { return ino_; }

private:
  std::string path_;
  std::uint64_t ino_ = 0;
  void *address_ = nullptr;
};

using Identity = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::string>;

std::vector<Identity> identities(const std::vector<dynamicLoader::MappedFile> &files) {
  std::vector<Identity> all;
  for (const auto &file : files) {
    EXPECT_TRUE(file.executable) << file.path;
    // The range names a mapping of this very file.
    struct stat info {};
    EXPECT_EQ(::stat(("/proc/self/map_files/" + file.range).c_str(), &info), 0) << file.range;
    EXPECT_EQ(info.st_ino, file.ino) << file.path;
    all.emplace_back(file.major, file.minor, file.ino, file.path);
  }
  // Sorted so that the comparison does not depend on the order in which either lookup lists the
  // files.
  std::ranges::sort(all);
  return all;
}

bool lists(const std::vector<dynamicLoader::MappedFile> &files, std::uint64_t ino,
           const std::string &path) {
  return std::ranges::any_of(
      files, [&](const auto &file) { return file.ino == ino && file.path == path; });
}

TEST(ExecutableMappingsTest, TheKernelsAnswerAndTheTextNameTheSameFilesThatCanRun) {
  const MappedTempFile runnable(PROT_READ | PROT_EXEC, false);
  const MappedTempFile readOnly(PROT_READ, false);
  const MappedTempFile runnableDeleted(PROT_READ | PROT_EXEC, true);

  const auto answered = executableMappedFiles(AT_FDCWD, "/proc/self/maps", maxText);
  const auto read = executableMappedFilesFromText(AT_FDCWD, "/proc/self/maps", maxText);
  ASSERT_TRUE(answered);
  ASSERT_TRUE(read);
  EXPECT_EQ(identities(*answered), identities(*read));
  for (const auto *files : {&*answered, &*read}) {
    EXPECT_TRUE(lists(*files, runnable.ino(), runnable.path()));
    // Matched by inode alone, so the read-only file would be caught under whatever path it was
    // listed.
    EXPECT_FALSE(
        std::ranges::any_of(*files, [&](const auto &f) { return f.ino == readOnly.ino(); }));
    // The kernel appends this suffix to the name of a mapped file that has been unlinked.
    EXPECT_TRUE(lists(*files, runnableDeleted.ino(), runnableDeleted.path() + " (deleted)"));
  }
}

TEST(ExecutableMappingsTest, AMapThatCannotBeReadOrIsTooLargeGivesNothing) {
  EXPECT_FALSE(executableMappedFiles(AT_FDCWD, "/proc/no-such-process/maps", maxText));
  // A single line of the map is longer than 16 bytes, so the first read already exceeds the bound.
  EXPECT_FALSE(executableMappedFilesFromText(AT_FDCWD, "/proc/self/maps", 16));
}

} // namespace
} // namespace qm::platform
