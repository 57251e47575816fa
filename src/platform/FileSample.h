#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::platform {

// Where a program's loadable bytes lie in its file: one segment's offset and
// how many bytes of it the loader maps.
struct LoadedSegment {
  std::int64_t offset = 0;
  std::int64_t bytes = 0;

  auto operator<=>(const LoadedSegment &) const = default;
};
// Where a program lays out the bytes it loads: its segments in the order its
// program headers list them.
using Layout = std::vector<LoadedSegment>;
// Where the last of them ends.
std::int64_t layoutEnd(const Layout &layout);

// Reads up to `length` bytes of a file at an offset, fewer where the file
// ends, nullopt where a read fails.
using ReadAt = std::function<std::optional<std::string>(std::int64_t at, std::int64_t length)>;

// A file's loadable segments (ELF PT_LOAD with bytes in the file, in the
// order its program headers list them), its headers read as this machine's
// kernel reads them: its own byte order and width, whatever the bytes of the
// identification it never looks at say. nullopt where a read fails; an empty
// optional within where no loader of this machine would take them (no ELF,
// a type it does not run, segments past the file's end). What the headers
// say is bounded before it is read.
std::optional<std::optional<Layout>> segmentsAsLoaded(const ReadAt &readAt, std::int64_t size);
// The same, with any file no loader takes as one segment of its whole.
std::optional<Layout> loadedSegmentsOf(const ReadAt &readAt, std::int64_t size);
// Where an ELF file's table of sections ends (a linker writes it last, after
// every section, loaded or not: what lies past it was appended); 0 for a
// file with none, or one no reader could find in the file; nullopt where a
// read fails.
std::optional<std::int64_t> sectionTableEnd(const ReadAt &readAt, std::int64_t size);

// What a cheap look at a file gave (the pages drawn and how they are
// numbered are the caller's): the bytes each of its loadable segments holds,
// the hashes of the loaded pages drawn, and those of the pages drawn past its
// segments' end (its tail).
struct FileSample {
  std::vector<std::int64_t> loadedBytes;
  // The drawn pages: each page's index among the loaded pages and its hash,
  // in index order.
  std::vector<std::pair<std::int64_t, std::uint64_t>> drawn = {};
  // The bytes past the end of its furthest segment, and the drawn pages of
  // them: each page's index from where the segments end and its hash, in
  // index order.
  std::int64_t tailBytes = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> tailDrawn = {};
  // Where its segments lie in the file, in the order of `loadedBytes`.
  std::vector<std::int64_t> loadedAt = {};
  // False where the file's own headers are none this machine's loader takes
  // (a script, data, headers made to stop a reader, segments past its end):
  // it is then sampled as well as each listed program asked for lays out
  // its loaded bytes (`asListed`, one for each such layout the file is long
  // enough to hold), so that what its headers say hides nothing.
  bool ownHeaders = true;
  std::vector<FileSample> asListed = {};

  bool operator==(const FileSample &) const = default;
};

// A program compared by content: its digest and, when it was read whole,
// the bytes of its loadable segments, every loaded page's hash, and the hash
// of every page of a payload it carries (below).
struct ContentShape {
  std::string sha256;
  // Empty where the program is known by its digest alone.
  std::vector<std::int64_t> loadedBytes = {};
  std::vector<bool> zeroPages = {};
  // Where those segments lie in its file.
  std::vector<std::int64_t> loadedAt = {};
  // False for a file whose own headers are none a loader takes (a script):
  // known as its whole file.
  bool ownHeaders = true;

  // Loaded pages known one by one (none where the program is known by its
  // digest).
  std::size_t pages() const { return zeroPages.size(); }
  // Pages that hold more than zeros.
  std::size_t dataPages() const { return dataPageHashes.size(); }
  std::uint64_t pageHashAt(std::size_t index) const;

  // Only pages that hold data keep a hash of their own, with a count of them
  // before every block of pages: a sparse program, or one mostly zeros, costs
  // a bit a page, however big. A short page of zeros (a segment's last)
  // keeps its hash apart.
  static constexpr std::size_t pagesPerBlock = 64;
  std::vector<std::uint64_t> dataPageHashes = {};
  std::vector<std::uint32_t> dataPagesBefore = {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shortZeroPageHashes = {};
  std::uint64_t zeroPageHash = 0;
  bool haveZeroPageHash = false;

  // The bytes past the end of its furthest segment, and where within them
  // what the file carries past its own end (its segments and its table of
  // sections) begins: an appended payload, such as a launcher's real
  // program. Where that payload is large enough to be sampled, the hash of
  // every tail page from the one it begins in (`firstPayloadPage`) and
  // whether it holds only zeros; none otherwise.
  std::int64_t tailBytes = 0;
  std::int64_t payloadAt = 0;
  std::int64_t firstPayloadPage = 0;
  std::vector<std::uint64_t> payloadPageHashes = {};
  std::vector<bool> payloadZeroPages = {};
  std::int64_t payloadBytes() const { return tailBytes - payloadAt; }
};

// How a file read whole is known (the digest of its bytes given), and how a
// file is sampled, as the caller reads them through `readAt`: nullopt when a
// read fails or falls short.
using ShapeRead = std::function<std::optional<ContentShape>(const ReadAt &readAt,
                                                            std::int64_t size, std::string sha256)>;

} // namespace qm::platform
