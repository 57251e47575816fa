#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::platform {

// What a cheap look at a file gives: its first and last pages (hashed), its
// first hole, and a few pages at places drawn for that very file from a
// secret this run chose at its start. Enough to tell a file of a program's
// size from that program, or to take it as the program, without reading it
// whole: no one can make a file for places they cannot know.
struct FileSample {
  static constexpr std::int64_t pageBytes = 4096;
  // Pages drawn besides the first and last.
  static constexpr int drawnPages = 8;

  std::uint64_t headHash = 0;
  std::uint64_t tailHash = 0;
  // [start, end) of the first range that holds no data (reads as zeros).
  std::optional<std::pair<std::int64_t, std::int64_t>> firstHole;
  // The drawn pages: each page's index and hash, in index order.
  std::vector<std::pair<std::int64_t, std::uint64_t>> drawn = {};

  bool operator==(const FileSample &) const = default;
};

// A program compared by content: its digest and, when it was read whole
// here, its sample, which of its pages hold only zeros and every page's hash.
struct ContentShape {
  std::string sha256;
  std::optional<FileSample> sample;
  std::vector<bool> zeroPages = {};

  // Adds the next page, of `length` bytes, as the program is read.
  void addPage(const char *bytes, std::size_t length);
  // Pages known one by one (none where the program is known by its digest).
  std::size_t pages() const { return zeroPages.size(); }
  std::uint64_t pageHashAt(std::size_t index) const;

  // Only pages that hold data keep a hash of their own, with a count of them
  // before every block of pages: a sparse program, or one mostly zeros, costs
  // a bit a page, however big.
  static constexpr std::size_t pagesPerBlock = 64;
  std::vector<std::uint64_t> dataPageHashes = {};
  std::vector<std::uint32_t> dataPagesBefore = {};
  std::uint64_t zeroPageHash = 0;
  std::uint64_t lastZeroPageHash = 0;
  bool haveZeroPageHash = false;
};

// The hash a sample keeps of one page's bytes, keyed by this run's secret:
// pages that collide cannot be made ahead of it.
std::uint64_t pageHash(const char *bytes, std::size_t length);

// The pages a sample of a file of `size` bytes draws besides its first and
// last, for the file `fileKey` names (its device and inode): from this run's
// secret, different for every file, in index order, each once.
std::vector<std::int64_t> drawnPages(std::int64_t size, std::uint64_t fileKey);
std::uint64_t fileKeyOf(std::uint64_t dev, std::uint64_t ino);

// Whether a file of the program's size with `sample` certainly holds other
// bytes: its first, last or a drawn page differs, or it has a hole where the
// program has data. False means only that it may be the program.
bool certainlyDiffers(const ContentShape &program, const FileSample &sample);

// Whether a file of the program's size with `sample` is taken as the program
// without a full read: every page it was sampled at holds the program's
// bytes, or every drawn page does and at least `minMatchedDataPages` of them
// hold data (its first or last page alone changed). A copy changed in a few
// bytes outside the drawn pages is still the program; a file made to differ
// at them would have to know them first.
inline constexpr int minMatchedDataPages = 4;
bool takenAsProgram(const ContentShape &program, const FileSample &sample, std::int64_t size);

} // namespace qm::platform
