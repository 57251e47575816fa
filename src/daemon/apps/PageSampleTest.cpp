#include "daemon/apps/PageSample.h"

#include "base/crypto/Sha256.h"
#include "base/files/Descriptor.h"
#include "platform/fakes/FakeElf.h"
#include "platform/linux/FileDigest.h"
#include "support/HoledFile.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm::AppKillEnforcer {
namespace {

namespace fs = std::filesystem;

// Files are read as the port reads them, through an open descriptor; which
// pages are drawn is this room's.
class PageSampleTest : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(folder); }
  void TearDown() override { fs::remove_all(folder); }

  // Writes `bytes` at `name`, leaving holes where `holes` says (start, end).
  fs::path write(const std::string &name, const std::string &bytes,
                 const std::vector<std::pair<std::size_t, std::size_t>> &holes = {}) {
    const fs::path path = folder / name;
    EXPECT_TRUE(testing::writeWithHoles(path, bytes, holes)) << path;
    return path;
  }

  template <class Read> auto readOpen(const fs::path &path, const Read &read) {
    return testing::readThroughDescriptor(path, read);
  }

  const fs::path folder =
      fs::temp_directory_path() / ("qm-page-sample-" + std::to_string(::getpid()));
};

// What a file loads is read through its program headers: each loadable
// segment's pages, numbered on through the segments, the last of each short.
// A copy with bytes appended or cut from its end (its section table), or
// with its padding changed, is sampled as the program is, page for page; a
// file that is no ELF, or whose headers no loader would take, is read whole.
TEST_F(PageSampleTest, AFileIsSampledByWhatItsSegmentsLoad) {
  constexpr std::int64_t page = PageSample::pageBytes;
  const std::vector<platform::FakeElfSegment> segments = {
      {0, 3 * page + 100}, {4 * page + 100, 20 * page + 7}, {26 * page, 40 * page}};
  const std::string program = platform::fakeElf(segments, 3000);
  const auto shape = readOpen(write("program", program), [](int fd) {
    return platform::contentShapeOfOpenFile(fd, loadedShapeOf);
  });
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->sha256, crypto::sha256Hex(program)) << "the whole file's digest";
  EXPECT_EQ(shape->loadedBytes,
            (std::vector<std::int64_t>{3 * page + 100, 20 * page + 7, 40 * page}));
  EXPECT_EQ(shape->pages(), 4u + 21u + 40u);
  EXPECT_EQ(loadedPages(shape->loadedBytes), 65);

  constexpr std::uint64_t key = 77;
  const auto sampledAt = sampledPages(shape->loadedBytes, key);
  ASSERT_EQ(std::ssize(sampledAt), PageSample::sampledPages);
  EXPECT_EQ(sampledAt.front(), 0) << "its headers";
  EXPECT_EQ(sampledAt.back(), 64) << "its last loaded page";
  EXPECT_TRUE(std::ranges::is_sorted(sampledAt));
  EXPECT_EQ(std::ranges::adjacent_find(sampledAt), sampledAt.end()) << "each page once";
  EXPECT_NE(sampledAt, sampledPages(shape->loadedBytes, key + 1)) << "each file draws its own";
  const auto own = readOpen(write("own", program), [&](int fd) {
    return sampleOf(platform::readerOf(fd), std::ssize(program), key);
  });
  ASSERT_TRUE(own);
  EXPECT_EQ(own->loadedBytes, shape->loadedBytes);
  ASSERT_EQ(own->drawn.size(), sampledAt.size());
  for (const auto &[index, hash] : own->drawn) {
    EXPECT_EQ(hash, shape->pageHashAt(static_cast<std::size_t>(index))) << index;
  }

  std::string tooManyHeaders = program;
  tooManyHeaders[0x38] = 100;
  std::string padded = program;
  padded[3 * page + 500] = 9;
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<std::int64_t> loadedBytes;
    bool samePages;
  };
  const std::vector<Case> cases = {
      {"a byte appended", program + "x", shape->loadedBytes, true},
      {"a page appended", program + std::string(page, 'y'), shape->loadedBytes, true},
      {"a byte cut from its end", program.substr(0, program.size() - 1), shape->loadedBytes, true},
      {"its section table cut", program.substr(0, 66 * page), shape->loadedBytes, true},
      {"its padding changed", padded, shape->loadedBytes, true},
      {"cut into its last segment", program.substr(0, 60 * page), {60 * page}, false},
      {"no ELF", "#!/bin/sh\n" + program.substr(10), {std::ssize(program)}, false},
      {"more headers than a kernel loads", tooManyHeaders, {std::ssize(program)}, false},
  };
  for (const auto &c : cases) {
    const auto sample = readOpen(write("candidate", c.bytes), [&](int fd) {
      return sampleOf(platform::readerOf(fd), std::ssize(c.bytes), key, true);
    });
    ASSERT_TRUE(sample) << c.name;
    EXPECT_EQ(sample->loadedBytes, c.loadedBytes) << c.name;
    EXPECT_EQ(sample->drawn == own->drawn, c.samePages) << c.name;
    EXPECT_TRUE(sample->tailDrawn.empty()) << c.name << ": no tail past a few pages";
  }
}

// What lies past a program's segments and its table of sections (a payload a
// launcher carries) is read page by page from where the segments end; a
// file's tail is sampled in a few pages, two of them within its first 16, so
// that a payload followed by any amount appended is still sampled in it.
TEST_F(PageSampleTest, APayloadPastTheSegmentsIsSampledByItsOffset) {
  constexpr std::int64_t page = PageSample::pageBytes;
  const std::string launcher =
      platform::fakeElf({{0, 3 * page + 100}, {4 * page, 2 * page}}, 47 * 64);
  std::string payload(40 * page + 5, '\0');
  for (std::size_t at = 0; at < payload.size(); ++at) {
    payload[at] = static_cast<char>(1 + (at * 7919 / 13) % 251);
  }
  const std::string program = launcher + payload;
  const auto shape = readOpen(write("program", program), [](int fd) {
    return platform::contentShapeOfOpenFile(fd, loadedShapeOf);
  });
  ASSERT_TRUE(shape);
  const std::int64_t end = 6 * page;
  EXPECT_EQ(shape->tailBytes, std::ssize(program) - end);
  EXPECT_EQ(shape->payloadAt, std::ssize(launcher) - end) << "past its table of sections";
  EXPECT_EQ(shape->firstPayloadPage, 0);
  EXPECT_EQ(std::ssize(shape->payloadPageHashes), 41);
  const auto bare = readOpen(write("bare", launcher), [](int fd) {
    return platform::contentShapeOfOpenFile(fd, loadedShapeOf);
  });
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->payloadPageHashes.empty()) << "its sections are no payload";

  for (const std::int64_t appended : {std::int64_t{0}, std::int64_t{1}, 64 * 1024 * page}) {
    const std::string copy = program + std::string(static_cast<std::size_t>(appended), 'z');
    for (std::uint64_t key = 1; key <= 20; ++key) {
      const auto sample = readOpen(write("copy", copy), [&](int fd) {
        return sampleOf(platform::readerOf(fd), std::ssize(copy), key, true);
      });
      ASSERT_TRUE(sample);
      EXPECT_EQ(sample->tailBytes, std::ssize(copy) - end);
      EXPECT_LE(std::ssize(sample->tailDrawn), PageSample::sampledTailPages);
      int within = 0;
      for (const auto &[index, hash] : sample->tailDrawn) {
        if (index + 1 < std::ssize(shape->payloadPageHashes)) {
          ++within;
          EXPECT_EQ(hash, shape->payloadPageHashes[static_cast<std::size_t>(index)]) << index;
        }
      }
      EXPECT_GE(within, 2) << appended << " bytes appended, file " << key;
    }
  }
  const auto unasked = readOpen(write("copy", program), [&](int fd) {
    return sampleOf(platform::readerOf(fd), std::ssize(program), 1, false);
  });
  ASSERT_TRUE(unasked);
  EXPECT_TRUE(unasked->tailDrawn.empty()) << "tails only where asked for";
}

// A program of few loaded pages is sampled in every one of them; a short
// page of zeros (a segment's last) keeps its own hash.
TEST_F(PageSampleTest, ASmallProgramIsSampledInEveryLoadedPage) {
  constexpr std::int64_t page = PageSample::pageBytes;
  std::string program = platform::fakeElf({{0, 2 * page + 9}, {3 * page, page + 40}}, 100);
  std::fill_n(program.begin() + 4 * page, 40, '\0');
  const auto shape = readOpen(write("program", program), [](int fd) {
    return platform::contentShapeOfOpenFile(fd, loadedShapeOf);
  });
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->pages(), 5u);
  EXPECT_TRUE(shape->zeroPages[4]);
  EXPECT_EQ(sampledPages(shape->loadedBytes, 5), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  const auto sample = readOpen(write("copy", program), [&](int fd) {
    return sampleOf(platform::readerOf(fd), std::ssize(program), 5);
  });
  ASSERT_TRUE(sample);
  for (const auto &[index, hash] : sample->drawn) {
    EXPECT_EQ(hash, shape->pageHashAt(static_cast<std::size_t>(index))) << index;
  }
  EXPECT_NE(shape->pageHashAt(4), shape->pageHashAt(2)) << "pages of other bytes";
}

// A program of holes keeps a bit a page, not a hash a page: a user's own
// entry may name such files, of any size up to the bound of what is read.
TEST_F(PageSampleTest, ASparseProgramKeepsAHashOnlyForItsPagesOfData) {
  constexpr std::size_t page = PageSample::pageBytes;
  constexpr std::size_t pages = 16384;
  std::string program(pages * page - 10, '\0');
  program.front() = 1;
  program.back() = 2;
  const auto shape = readOpen(write("sparse", program, {{page, (pages - 1) * page}}), [](int fd) {
    return platform::contentShapeOfOpenFile(fd, loadedShapeOf);
  });
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->pages(), pages);
  EXPECT_EQ(shape->dataPages(), 2u);
  const auto copy = readOpen(write("copy", program), [&](int fd) {
    return sampleOf(platform::readerOf(fd), std::ssize(program), 5);
  });
  ASSERT_TRUE(copy);
  for (const auto &[index, hash] : copy->drawn) {
    EXPECT_EQ(hash, shape->pageHashAt(static_cast<std::size_t>(index))) << index;
  }
}

} // namespace
} // namespace qm::AppKillEnforcer
