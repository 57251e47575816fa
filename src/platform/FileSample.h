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

// A file's loadable segments (ELF PT_LOAD with bytes in the file, in the
// order its program headers list them), its headers read as this machine's
// kernel reads them: its own byte order and width, whatever the bytes of the
// identification it never looks at say; for any other file, or one whose
// headers that loader would not take, the whole file as one. `readAt` reads up to
// `length` bytes at an offset, fewer where the file ends, nullopt where a
// read fails; nullopt is given back then. What the headers say is bounded
// before it is read.
using ReadAt = std::function<std::optional<std::string>(std::int64_t at, std::int64_t length)>;
std::optional<std::vector<LoadedSegment>> loadedSegmentsOf(const ReadAt &readAt, std::int64_t size);

// What a cheap look at a file gives: the bytes each of its loadable segments
// holds, and `sampledPages` of its loaded pages (each segment cut into pages
// from its start, the pages numbered on through the segments) hashed: its
// first and last, and eight more drawn for that very file from a secret this
// run chose at its start; every loaded page of a file that loads no more.
// What a program loads is what runs: bytes appended, cut from its end, or in
// a section table or padding no segment loads change no page of it, and no
// one can make a file for places they cannot know. Where the part of the
// file past its segments' end (its tail) is larger than
// `minSampledTailBytes`, as where a small launcher carries its real program
// appended, and tails are asked for, `sampledTailPages` pages of the tail are
// hashed too, cut into pages from where the segments end.
struct FileSample {
  static constexpr std::int64_t pageBytes = 4096;
  // Loaded pages sampled, its first and last among them.
  static constexpr int sampledPages = 10;
  // A tail of more bytes than this has pages of it sampled: more than a
  // table of sections and bytes someone appended to step around a block
  // need, less than any appended program.
  static constexpr std::int64_t minSampledTailBytes = 16 * pageBytes;
  // Tail pages drawn, at most: one within each of its first 4, 16, 64 …
  // 16,384 pages and one anywhere in it, so however much was appended
  // after an appended program, several of them fall within that program.
  static constexpr int sampledTailPages = 8;

  std::vector<std::int64_t> loadedBytes;
  // The sampled pages: each page's index among the loaded pages and its
  // hash, in index order.
  std::vector<std::pair<std::int64_t, std::uint64_t>> drawn = {};
  // The bytes past the end of its furthest segment, and the sampled pages
  // of them (none for a tail of `minSampledTailBytes` or fewer, nor where
  // tails were not asked for): each page's index from where the segments
  // end and its hash, in index order.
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

// A program compared by content: its digest and, when it was read whole
// here, the bytes of its loadable segments, every loaded page's hash, and
// the hash of every page of a payload it carries (below).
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

  // Adds the next loaded page, of `length` bytes, as the program is read.
  void addPage(const char *bytes, std::size_t length);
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
  // program. Where that payload is larger than `minSampledTailBytes`, the
  // hash of every tail page from the one it begins in (`firstPayloadPage`)
  // and whether it holds only zeros; none otherwise.
  std::int64_t tailBytes = 0;
  std::int64_t payloadAt = 0;
  std::int64_t firstPayloadPage = 0;
  std::vector<std::uint64_t> payloadPageHashes = {};
  std::vector<bool> payloadZeroPages = {};
  std::int64_t payloadBytes() const { return tailBytes - payloadAt; }
};

// The hash a sample keeps of one page's bytes, keyed by this run's secret:
// pages that collide cannot be made ahead of it.
std::uint64_t pageHash(const char *bytes, std::size_t length);

// How many loaded pages segments of `loadedBytes` make, and where one of
// them lies: its segment, and its offset and length within that segment.
std::int64_t loadedPages(const std::vector<std::int64_t> &loadedBytes);
struct LoadedPage {
  std::size_t segment = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
std::optional<LoadedPage> loadedPageAt(const std::vector<std::int64_t> &loadedBytes,
                                       std::int64_t index);

// The loaded pages a sample of a file with segments of `loadedBytes` reads,
// for the file `fileKey` names (its device and inode): its first and last,
// and the others drawn from this run's secret, different for every file, in
// index order, each once; every page where there are no more than a sample
// reads.
std::vector<std::int64_t> sampledPages(const std::vector<std::int64_t> &loadedBytes,
                                       std::uint64_t fileKey);
// The tail pages a sample of a file with a tail of `tailBytes` reads (none
// for a tail of `minSampledTailBytes` or fewer), in index order, each once.
std::vector<std::int64_t> sampledTailPages(std::int64_t tailBytes, std::uint64_t fileKey);
std::uint64_t fileKeyOf(std::uint64_t dev, std::uint64_t ino);

// A program's shape as `readAt` reads its loadable segments, with the digest
// of its whole file; nullopt when a read fails or falls short.
std::optional<ContentShape> loadedShapeOf(const ReadAt &readAt, std::int64_t size,
                                          std::string sha256);
// The sample of a file of `size` bytes that `fileKey` names, as `readAt`
// reads it, its tail pages too `withTails`; nullopt when a read fails or
// falls short. Where its own headers are none a loader takes, `asListed`
// is asked which layouts to sample it as besides (FileSample::asListed):
// those it gives that the file is long enough to hold.
using LayoutsAsked = std::function<std::vector<Layout>()>;
std::optional<FileSample> sampleOf(const ReadAt &readAt, std::int64_t size, std::uint64_t fileKey,
                                   bool withTails = false, const LayoutsAsked &asListed = {});

} // namespace qm::platform
