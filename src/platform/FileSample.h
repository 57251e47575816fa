#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::platform {

// What a cheap look at a file gives: its first and last pages (hashed) and
// its first hole. Enough to tell most files apart from a program of the same
// size without reading them whole.
struct FileSample {
  static constexpr std::int64_t pageBytes = 4096;

  std::uint64_t headHash = 0;
  std::uint64_t tailHash = 0;
  // [start, end) of the first range that holds no data (reads as zeros).
  std::optional<std::pair<std::int64_t, std::int64_t>> firstHole;

  bool operator==(const FileSample &) const = default;
};

// A program compared by content: its digest and, when it was read whole
// here, its sample and which of its pages hold only zeros.
struct ContentShape {
  std::string sha256;
  std::optional<FileSample> sample;
  std::vector<bool> zeroPages = {};
};

// The hash a sample keeps of one page's bytes.
std::uint64_t pageHash(const char *bytes, std::size_t length);

// Whether a file of the program's size with `sample` certainly holds other
// bytes: its first or last page differs, or it has a hole where the program
// has data. False means only that a full comparison is needed.
bool certainlyDiffers(const ContentShape &program, const FileSample &sample);

} // namespace qm::platform
