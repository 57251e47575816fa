#include "platform/linux/FileDigest.h"

#include "base/crypto/Sha256.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

class FileDigestTest : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(folder); }
  void TearDown() override { fs::remove_all(folder); }

  // Writes `bytes` at `name`, leaving holes where `holes` says (start, end).
  fs::path write(const std::string &name, const std::string &bytes,
                 const std::vector<std::pair<std::size_t, std::size_t>> &holes = {}) {
    const fs::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    std::size_t at = 0;
    for (const auto &[start, end] : holes) {
      EXPECT_EQ(::pwrite(fd, bytes.data() + at, start - at, static_cast<off_t>(at)),
                static_cast<ssize_t>(start - at));
      at = end;
    }
    EXPECT_EQ(::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size() - at));
    ::close(fd);
    return path;
  }

  template <class Read> auto readOpen(const fs::path &path, const Read &read) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto result = read(fd);
    ::close(fd);
    return result;
  }

  const fs::path folder = fs::temp_directory_path() / ("qm-digest-" + std::to_string(::getpid()));
};

// A file of the program's size is ruled out by two pages and a look for
// holes whenever its first or last page differs, or it has a hole where the
// program has data; only a file those cannot tell apart needs reading whole.
TEST_F(FileDigestTest, ASampleRulesOutWhatDiffersInItsEndsOrHasAHoleWhereTheProgramHasData) {
  constexpr std::size_t page = FileSample::pageBytes;
  // Ten pages of data, the sixth all zeros, and a short last one.
  std::string program;
  for (std::size_t at = 0; at < 10 * page + 100; ++at) {
    program.push_back(static_cast<char>(at / page == 5 ? 0 : 1 + at % 251));
  }
  const auto shape =
      readOpen(write("program", program), [](int fd) { return contentShapeOfOpenFile(fd); });
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->sha256, crypto::sha256Hex(program));
  ASSERT_EQ(shape->zeroPages.size(), 11u);
  EXPECT_TRUE(shape->zeroPages[5]);
  EXPECT_FALSE(shape->zeroPages[4]);

  std::string middleChanged = program;
  middleChanged[3 * page] ^= 1;
  std::string lastChanged = program;
  lastChanged.back() ^= 1;
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<std::pair<std::size_t, std::size_t>> holes;
    bool differs;
  };
  const std::vector<Case> cases = {
      {"the program's own bytes", program, {}, false},
      {"a byte of its middle changed: only a full read tells", middleChanged, {}, false},
      {"a byte of its last page changed", lastChanged, {}, true},
      {"holes all through", std::string(program.size(), '\0'), {{0, program.size()}}, true},
      {"its first and last pages around a hole", program, {{page, 9 * page}}, true},
      {"a hole only where the program is zero too", program, {{5 * page, 6 * page}}, false},
  };
  for (const auto &c : cases) {
    const auto path = write("candidate", c.bytes, c.holes);
    const auto sample =
        readOpen(path, [&](int fd) { return sampleOfOpenFile(fd, std::ssize(c.bytes)); });
    ASSERT_TRUE(sample) << c.name;
    EXPECT_EQ(certainlyDiffers(*shape, *sample), c.differs) << c.name;
  }
  // A program known by its digest alone rules nothing out.
  const auto sparse =
      readOpen(write("sparse", std::string(program.size(), '\0'), {{0, program.size()}}),
               [&](int fd) { return sampleOfOpenFile(fd, std::ssize(program)); });
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(certainlyDiffers(ContentShape{shape->sha256, std::nullopt}, *sparse));
}

} // namespace
} // namespace qm::platform
