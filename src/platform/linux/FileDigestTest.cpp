#include "platform/linux/FileDigest.h"

#include "base/crypto/Sha256.h"
#include "base/files/Descriptor.h"

#include <algorithm>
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
    const files::Descriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(file);
    const int fd = file.get();
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    std::size_t at = 0;
    for (const auto &[start, end] : holes) {
      EXPECT_EQ(::pwrite(fd, bytes.data() + at, start - at, static_cast<off_t>(at)),
                static_cast<ssize_t>(start - at));
      at = end;
    }
    EXPECT_EQ(::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size() - at));
    return path;
  }

  template <class Read> auto readOpen(const fs::path &path, const Read &read) {
    const files::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(file);
    return read(file.get());
  }

  const fs::path folder = fs::temp_directory_path() / ("qm-digest-" + std::to_string(::getpid()));
};

// A file of the program's size is ruled out when its first, last or a drawn
// page differs, or it has a hole where the program has data, and taken as the
// program when every sampled page holds the program's bytes, or every drawn
// page does and enough of them hold data: a copy changed in a few bytes the
// draw passed over, or only in its ends (a header's padding), is still the
// program, while a file made to keep the program's ends (a decoy) differs in
// the drawn pages.
TEST_F(FileDigestTest, ASampleRulesOutOrTakesAFileAsTheProgramByItsEndsAndItsDrawnPages) {
  constexpr std::size_t page = FileSample::pageBytes;
  // Forty pages of data, the sixth all zeros, and a short last one.
  std::string program;
  for (std::size_t at = 0; at < 40 * page + 100; ++at) {
    program.push_back(static_cast<char>(at / page == 5 ? 0 : 1 + (at * 7 + at / page) % 251));
  }
  const auto shape =
      readOpen(write("program", program), [](int fd) { return contentShapeOfOpenFile(fd); });
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->sha256, crypto::sha256Hex(program));
  ASSERT_EQ(shape->zeroPages.size(), 41u);
  EXPECT_EQ(shape->dataPageHashes.size(), 40u) << "a page of zeros keeps no hash";
  EXPECT_TRUE(shape->zeroPages[5]);
  EXPECT_FALSE(shape->zeroPages[4]);

  constexpr std::uint64_t key = 77;
  const auto drawn = drawnPages(std::ssize(program), key);
  ASSERT_FALSE(drawn.empty());
  for (const auto index : drawn) {
    EXPECT_GE(index, 1);
    EXPECT_LE(index, 39);
  }
  EXPECT_NE(drawn, drawnPages(std::ssize(program), key + 1)) << "each file draws its own pages";
  std::size_t passedOver = 1;
  while (std::ranges::find(drawn, static_cast<std::int64_t>(passedOver)) != drawn.end()) {
    ++passedOver;
  }
  const auto changedIn = [&](std::size_t pageIndex) {
    std::string bytes = program;
    bytes[pageIndex * page + 17] ^= 1;
    return bytes;
  };
  std::string lastChanged = program;
  lastChanged.back() ^= 1;
  // A byte of the header's padding and one of the table of sections: the
  // program runs as before.
  std::string endsChanged = lastChanged;
  endsChanged[9] ^= 1;
  std::string endsAndDrawnChanged = changedIn(static_cast<std::size_t>(drawn.front()));
  endsAndDrawnChanged[9] ^= 1;
  std::string decoy = program;
  for (std::size_t at = page; at < decoy.size() - page; ++at) {
    decoy[at] = static_cast<char>(decoy[at] + 3);
  }
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<std::pair<std::size_t, std::size_t>> holes;
    bool differs;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the program's own bytes", program, {}, false, true},
      {"a byte changed in a page the draw passed over", changedIn(passedOver), {}, false, true},
      {"a byte changed in a drawn page",
       changedIn(static_cast<std::size_t>(drawn.front())),
       {},
       true,
       false},
      {"a byte of its last page changed", lastChanged, {}, true, true},
      {"a byte of its first and of its last page changed", endsChanged, {}, true, true},
      {"its first page and a drawn page changed", endsAndDrawnChanged, {}, true, false},
      {"its ends changed, with a hole where the program has data",
       endsChanged,
       {{2 * page, 3 * page}},
       true,
       false},
      {"its first and last pages around other bytes", decoy, {}, true, false},
      {"holes all through", std::string(program.size(), '\0'), {{0, program.size()}}, true, false},
      {"its first and last pages around a hole", program, {{page, 39 * page}}, true, false},
      {"a hole only where the program is zero too", program, {{5 * page, 6 * page}}, false, true},
  };
  for (const auto &c : cases) {
    const auto path = write("candidate", c.bytes, c.holes);
    const auto sample =
        readOpen(path, [&](int fd) { return sampleOfOpenFile(fd, std::ssize(c.bytes), key); });
    ASSERT_TRUE(sample) << c.name;
    EXPECT_EQ(certainlyDiffers(*shape, *sample), c.differs) << c.name;
    EXPECT_EQ(takenAsProgram(*shape, *sample, std::ssize(c.bytes)), c.taken) << c.name;
  }
  // Where the drawn pages are all zeros, only the ends tell: a file of zeros
  // between another file's ends is not such a program.
  std::string zeros(program.size(), '\0');
  std::copy_n(program.begin(), page, zeros.begin());
  std::copy_n(program.end() - page, page, zeros.end() - page);
  const auto zeroShape =
      readOpen(write("zeros", zeros), [](int fd) { return contentShapeOfOpenFile(fd); });
  ASSERT_TRUE(zeroShape);
  std::string otherEnds = zeros;
  otherEnds[9] ^= 1;
  otherEnds.back() ^= 1;
  const auto otherSample = readOpen(write("other-ends", otherEnds), [&](int fd) {
    return sampleOfOpenFile(fd, std::ssize(otherEnds), key);
  });
  ASSERT_TRUE(otherSample);
  EXPECT_FALSE(takenAsProgram(*zeroShape, *otherSample, std::ssize(otherEnds)));
  // A program known by its digest alone rules nothing out and takes nothing.
  const auto sparse =
      readOpen(write("sparse", std::string(program.size(), '\0'), {{0, program.size()}}),
               [&](int fd) { return sampleOfOpenFile(fd, std::ssize(program), key); });
  ASSERT_TRUE(sparse);
  const ContentShape digestOnly{shape->sha256, std::nullopt};
  EXPECT_FALSE(certainlyDiffers(digestOnly, *sparse));
  const auto same = readOpen(write("same", program), [&](int fd) {
    return sampleOfOpenFile(fd, std::ssize(program), key);
  });
  ASSERT_TRUE(same);
  EXPECT_FALSE(takenAsProgram(digestOnly, *same, std::ssize(program)));
}

// A program of holes keeps a bit a page, not a hash a page: a user's own
// entry may name such files, of any size up to the bound of what is read.
TEST_F(FileDigestTest, ASparseProgramKeepsAHashOnlyForItsPagesOfData) {
  constexpr std::size_t page = FileSample::pageBytes;
  constexpr std::size_t pages = 16384;
  std::string program(pages * page - 10, '\0');
  program.front() = 1;
  program.back() = 2;
  const auto shape = readOpen(write("sparse", program, {{page, (pages - 1) * page}}),
                              [](int fd) { return contentShapeOfOpenFile(fd); });
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->pages(), pages);
  EXPECT_EQ(shape->dataPageHashes.size(), 2u);
  const auto copy = readOpen(write("copy", program),
                             [&](int fd) { return sampleOfOpenFile(fd, std::ssize(program), 5); });
  ASSERT_TRUE(copy);
  EXPECT_TRUE(takenAsProgram(*shape, *copy, std::ssize(program)));
  std::string other = program;
  other[(pages / 2) * page] = 3;
  other[9] = 4;
  const auto otherSample = readOpen(
      write("other", other), [&](int fd) { return sampleOfOpenFile(fd, std::ssize(other), 5); });
  ASSERT_TRUE(otherSample);
  EXPECT_FALSE(takenAsProgram(*shape, *otherSample, std::ssize(other)));
}

} // namespace
} // namespace qm::platform
