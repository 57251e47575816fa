#include "daemon/apps/LoadedIdentity.h"

#include "daemon/apps/PageSample.h"
#include "platform/fakes/FakeElf.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm::AppKillEnforcer {
namespace {

using platform::FakeElfSegment;
using platform::FileSample;

constexpr std::int64_t page = PageSample::pageBytes;

platform::ReadAt readerOf(const std::string &bytes) {
  return [&bytes](std::int64_t at, std::int64_t length) -> std::optional<std::string> {
    if (at >= std::ssize(bytes)) {
      return std::string();
    }
    return bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
  };
}

platform::ContentShape shapeOf(const std::string &bytes) {
  return *AppKillEnforcer::loadedShapeOf(readerOf(bytes), std::ssize(bytes), "digest");
}

FileSample sampleOf(const std::string &bytes, std::uint64_t fileKey) {
  return *AppKillEnforcer::sampleOf(readerOf(bytes), std::ssize(bytes), fileKey, true);
}

// `bytes` with one byte changed in each of the loaded pages `pages` names
// (each page's index among the program's loaded pages of `segments`).
std::string changedIn(std::string bytes, const std::vector<FakeElfSegment> &segments,
                      const std::vector<std::int64_t> &pages) {
  std::vector<std::int64_t> loaded;
  for (const auto &segment : segments) {
    loaded.push_back(segment.bytes);
  }
  for (const auto index : pages) {
    const auto at = loadedPageAt(loaded, index);
    bytes[static_cast<std::size_t>(segments[at->segment].at + at->offset + at->length / 2)] ^= 1;
  }
  return bytes;
}

std::vector<std::int64_t> pagesFrom(std::int64_t first, std::int64_t end) {
  std::vector<std::int64_t> pages;
  for (std::int64_t index = first; index < end; ++index) {
    pages.push_back(index);
  }
  return pages;
}

// A copy is the program by what it loads, whatever else its file holds, and
// while most of its sampled pages hold the program's data: for a program of
// 43 KB, whose every loaded page is sampled, and for one of 264 KB, whose
// sampled pages are drawn, for many files (keys) each.
TEST(LoadedIdentityTest, ACopyIsTheProgramByWhatItsSegmentsLoad) {
  struct Program {
    const char *name;
    std::vector<FakeElfSegment> segments;
    std::int64_t trailing;
  };
  const std::vector<Program> programs = {
      {"43 KB", {{0, 3 * page + 300}, {4 * page, 4 * page + 17}, {9 * page, page - 900}}, 2000},
      {"264 KB", {{0, 20 * page + 5}, {21 * page, 40 * page + 1}, {62 * page, 2 * page}}, 4000},
  };
  for (const auto &program : programs) {
    const std::string bytes = platform::fakeElf(program.segments, program.trailing);
    const auto shape = shapeOf(bytes);
    const auto pages = static_cast<std::int64_t>(shape.pages());
    std::string padded = bytes;
    padded[static_cast<std::size_t>(program.segments[1].at - 10)] = 7;
    std::string otherSegments = bytes;
    // The last segment's header says one byte more.
    otherSegments[64 + 2 * 56 + 32] = static_cast<char>(otherSegments[64 + 2 * 56 + 32] + 1);
    std::string keptEnds = platform::fakeElf(program.segments, program.trailing, 2);
    const auto lastPage = loadedPageAt(shape.loadedBytes, pages - 1);
    keptEnds.replace(0, page, bytes, 0, page);
    const auto lastAt = static_cast<std::size_t>(program.segments.back().at + lastPage->offset);
    keptEnds.replace(lastAt, static_cast<std::size_t>(lastPage->length), bytes, lastAt,
                     static_cast<std::size_t>(lastPage->length));
    struct Case {
      const char *name;
      std::string bytes;
      bool taken;
    };
    const std::vector<Case> cases = {
        {"its own bytes", bytes, true},
        {"a byte appended", bytes + "x", true},
        {"two pages appended", bytes + std::string(2 * page, '\1'), true},
        {"a byte cut from its end", bytes.substr(0, bytes.size() - 1), true},
        {"its section table cut",
         bytes.substr(0, bytes.size() - static_cast<std::size_t>(program.trailing)), true},
        {"a byte of padding no segment loads", padded, true},
        {"a byte changed in one middle page", changedIn(bytes, program.segments, {pages / 2}),
         true},
        {"a byte changed in its first and its last page",
         changedIn(bytes, program.segments, {0, pages - 1}), true},
        {"a byte changed in every page but its first and last",
         changedIn(bytes, program.segments, pagesFrom(1, pages - 1)), false},
        {"a byte changed in every page", changedIn(bytes, program.segments, pagesFrom(0, pages)),
         false},
        {"cut into its last segment", bytes.substr(0, bytes.size() - program.trailing - 1), false},
        {"a segment one byte longer", otherSegments, false},
        {"another program of the same segments",
         platform::fakeElf(program.segments, program.trailing, 3), false},
        {"another program around its first and last pages", keptEnds, false},
    };
    for (const auto &c : cases) {
      for (std::uint64_t key = 1; key <= 50; ++key) {
        EXPECT_EQ(takenAsProgram(shape, sampleOf(c.bytes, key)), c.taken)
            << program.name << ": " << c.name << ", file " << key;
      }
    }
  }
}

// The kernel reads a program's headers in its own byte order and width,
// whatever the identification's class, data, version and ABI bytes say: a
// copy with any of those changed runs, and is the program by what it loads.
// Headers this machine's loader refuses (another machine, a type it does not
// run, program headers of another size, no magic at all) leave a file known
// only as each listed program lays out its bytes: a loader of the user's own
// could still map it as the program.
TEST(LoadedIdentityTest, HeadersAreReadAsTheKernelReadsThem) {
  const std::vector<FakeElfSegment> segments = {
      {0, 3 * page + 300}, {4 * page, 4 * page + 17}, {9 * page, page - 900}};
  const std::string bytes = platform::fakeElf(segments, 2000);
  const auto shape = shapeOf(bytes);
  ASSERT_TRUE(shape.ownHeaders);
  const auto with = [&](std::size_t at, char value) {
    std::string copy = bytes;
    copy[at] = value;
    return copy;
  };
  platform::Layout layout;
  for (const auto &segment : segments) {
    layout.push_back({segment.at, segment.bytes});
  }
  const auto asListed = [&] { return std::vector<platform::Layout>{layout}; };
  struct Case {
    const char *name;
    std::string bytes;
    bool ownHeaders;
  };
  const std::vector<Case> cases = {
      {"its class byte 1", with(4, 1), true},
      {"its class byte 0", with(4, 0), true},
      {"its data byte 0", with(5, 0), true},
      {"its data byte 2", with(5, 2), true},
      {"its version byte 0", with(6, 0), true},
      {"its ABI byte 9", with(7, 9), true},
      {"another machine", with(0x12, 40), false},
      {"a type the kernel does not run", with(0x10, 1), false},
      {"program headers of another size", with(0x36, 64), false},
      {"no magic", with(0, 'X'), false},
  };
  for (const auto &c : cases) {
    for (std::uint64_t key = 1; key <= 20; ++key) {
      const auto sample =
          *AppKillEnforcer::sampleOf(readerOf(c.bytes), std::ssize(c.bytes), key, true, asListed);
      EXPECT_EQ(sample.ownHeaders, c.ownHeaders) << c.name;
      EXPECT_EQ(takenAsProgram(shape, sample), c.ownHeaders) << c.name << ", file " << key;
      if (!c.ownHeaders) {
        ASSERT_EQ(sample.asListed.size(), 1u) << c.name;
        EXPECT_TRUE(takenAsProgram(shape, sample.asListed[0])) << c.name << ", file " << key;
      }
    }
  }
  // Laid out as the program, another program's bytes are not it, and a file
  // too short to hold the layout is not sampled as it.
  std::string other = platform::fakeElf(segments, 2000, 5);
  other[0] = 'X';
  const auto otherSample =
      *AppKillEnforcer::sampleOf(readerOf(other), std::ssize(other), 1, true, asListed);
  ASSERT_EQ(otherSample.asListed.size(), 1u);
  EXPECT_FALSE(takenAsProgram(shape, otherSample.asListed[0]));
  const std::string cut = with(0, 'X').substr(0, static_cast<std::size_t>(9 * page));
  EXPECT_TRUE(AppKillEnforcer::sampleOf(readerOf(cut), std::ssize(cut), 1, true, asListed)
                  ->asListed.empty());
}

// Bytes that differ page by page and from one `seed` to another, as an
// appended payload (an archive, a file system image) holds.
std::string payloadOf(std::int64_t bytes, std::uint32_t seed) {
  std::string payload(static_cast<std::size_t>(bytes), '\0');
  std::uint32_t state = seed * 2246822519u + 7;
  for (auto &byte : payload) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(1 + (state >> 16) % 255);
  }
  return payload;
}

// A program that carries its real program appended after a small launcher
// (an AppImage, a one-file build) is that payload too: a copy of it is the
// program whatever is appended, cut or changed in a few pages, and another
// program on the same launcher is not. A program whose tail is only its own
// sections, however large (one never stripped), is still judged by what it
// loads alone.
TEST(LoadedIdentityTest, APackedProgramIsItsPayloadToo) {
  const std::vector<FakeElfSegment> segments = {
      {0, 3 * page + 300}, {4 * page, 4 * page + 17}, {9 * page, page - 900}};
  const std::string launcher = platform::fakeElf(segments, 2000);
  const std::string packed = launcher + payloadOf(300 * page + 123, 1);
  const std::int64_t payloadAt = std::ssize(launcher);
  const auto changedPayload = [&](std::vector<std::int64_t> pages) {
    std::string bytes = packed;
    for (const auto index : pages) {
      bytes[static_cast<std::size_t>(payloadAt + index * page + 99)] ^= 1;
    }
    return bytes;
  };
  // Never stripped: 80 pages of sections past its segments, the table of
  // them last.
  const std::string unstripped = platform::fakeElf(segments, 80 * page);
  struct Case {
    const char *name;
    const std::string &program;
    std::string bytes;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the packed program", packed, packed, true},
      {"the packed program and a byte", packed, packed + "x", true},
      {"the packed program less a byte", packed, packed.substr(0, packed.size() - 1), true},
      {"the packed program and 8 MiB", packed, packed + std::string(8 << 20, 'j'), true},
      {"the packed program with a few payload pages changed", packed,
       changedPayload({0, 7, 150, 299}), true},
      {"the packed program with every payload page changed", packed,
       changedPayload(pagesFrom(0, 301)), false},
      {"the same launcher with another payload", packed, launcher + payloadOf(300 * page + 123, 2),
       false},
      {"the same launcher with another, longer payload", packed,
       launcher + payloadOf(900 * page, 3), false},
      {"the same launcher with another payload and the packed one after it", packed,
       launcher + payloadOf(300 * page + 123, 2) + packed.substr(launcher.size()), false},
      {"the bare launcher", packed, launcher, false},
      {"the bare launcher and two pages", packed, launcher + std::string(2 * page, '\1'), false},
      {"an unstripped program", unstripped, unstripped, true},
      {"an unstripped program stripped", unstripped,
       unstripped.substr(0, unstripped.size() - 80 * page), true},
      {"an unstripped program with other sections", unstripped,
       platform::fakeElf(segments, 2000) + payloadOf(80 * page - 2000, 4), true},
  };
  for (const auto &c : cases) {
    const auto shape = shapeOf(c.program);
    for (std::uint64_t key = 1; key <= 50; ++key) {
      EXPECT_EQ(takenAsProgram(shape, sampleOf(c.bytes, key)), c.taken)
          << c.name << ", file " << key;
    }
  }
}

// A program known by its digest alone takes nothing by a sample; a program of
// zeros but for its headers is taken only where every sampled page matches.
TEST(LoadedIdentityTest, WhatASampleCannotTellTakesNothing) {
  const std::string bytes = platform::fakeElf({{0, 30 * page}}, 100);
  platform::ContentShape digestOnly{"digest"};
  EXPECT_FALSE(takenAsProgram(digestOnly, sampleOf(bytes, 1)));

  std::string zeros = bytes;
  std::fill(zeros.begin() + page, zeros.begin() + 30 * page, '\0');
  const auto zeroShape = shapeOf(zeros);
  EXPECT_EQ(zeroShape.dataPages(), 1u);
  for (std::uint64_t key = 1; key <= 20; ++key) {
    EXPECT_TRUE(takenAsProgram(zeroShape, sampleOf(zeros, key))) << key;
    EXPECT_FALSE(takenAsProgram(zeroShape, sampleOf(bytes, key))) << key;
  }
}

} // namespace
} // namespace qm::AppKillEnforcer
