#include "platform/FileSample.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

namespace qm::platform {

namespace {

// Chosen once a run, never shown.
std::uint64_t runSecret() {
  static const std::uint64_t secret = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return secret;
}

std::uint64_t mixed(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

// Reads an unsigned field of `width` bytes at `at`, little-endian or not.
std::uint64_t field(const std::string &bytes, std::size_t at, std::size_t width, bool little) {
  std::uint64_t value = 0;
  for (std::size_t one = 0; one < width; ++one) {
    const auto byte = static_cast<unsigned char>(bytes[little ? at + width - 1 - one : at + one]);
    value = (value << 8) | byte;
  }
  return value;
}

// Where the segments of a file end: past the furthest of them.
std::int64_t loadEnd(const std::vector<LoadedSegment> &segments) {
  std::int64_t end = 0;
  for (const auto &segment : segments) {
    end = std::max(end, segment.offset + segment.bytes);
  }
  return end;
}

// How this machine's kernel takes a program: the machine its headers must
// name, and the width of its headers and program headers. The kernel reads
// them in its own byte order whatever the class and data bytes of the
// identification say: it never looks at those.
struct LoaderKind {
  std::uint16_t machine = 0;
  bool wide = true;
};
#if defined(__x86_64__)
// Its own programs (EM_X86_64), and 32-bit ones (EM_386) through its
// compatibility loader.
constexpr LoaderKind loaderKinds[] = {{62, true}, {3, false}};
#elif defined(__aarch64__)
constexpr LoaderKind loaderKinds[] = {{183, true}};
#else
constexpr LoaderKind loaderKinds[] = {{0, sizeof(void *) == 8}};
#endif

// A field as the kernel reads it: in this machine's byte order.
std::uint64_t nativeField(const std::string &bytes, std::size_t at, std::size_t width) {
  return field(bytes, at, width, std::endian::native == std::endian::little);
}

// The kind of loader that takes a file of this header, if any.
const LoaderKind *loaderKindOf(const std::string &header) {
  const std::uint64_t machine = nativeField(header, 0x12, 2);
  const auto kind = std::ranges::find(loaderKinds, machine, &LoaderKind::machine);
  if (kind == std::ranges::end(loaderKinds) || header.size() < (kind->wide ? 64U : 52U)) {
    return nullptr;
  }
  return &*kind;
}

// Where an ELF file's table of sections ends (a linker writes it last, after
// every section, loaded or not: what lies past it was appended); 0 for a
// file with none, or one no reader could find in the file.
std::optional<std::int64_t> sectionTableEnd(const ReadAt &readAt, std::int64_t size) {
  const auto header = readAt(0, 64);
  if (!header) {
    return std::nullopt;
  }
  if (header->size() < 52 || header->compare(0, 4,
                                             "\x7f"
                                             "ELF") != 0) {
    return 0;
  }
  const LoaderKind *kind = loaderKindOf(*header);
  if (!kind) {
    return 0;
  }
  const bool wide = kind->wide;
  const std::uint64_t at = nativeField(*header, wide ? 0x28 : 0x20, wide ? 8 : 4);
  const std::uint64_t entryBytes = nativeField(*header, wide ? 0x3a : 0x2e, 2);
  const std::uint64_t entries = nativeField(*header, wide ? 0x3c : 0x30, 2);
  const auto fileBytes = static_cast<std::uint64_t>(size);
  if (at == 0 || at > fileBytes || entries * entryBytes > fileBytes - at) {
    return 0;
  }
  return static_cast<std::int64_t>(at + entries * entryBytes);
}

} // namespace

std::uint64_t pageHash(const char *bytes, std::size_t length) {
  // Word by word: a page costs a few hundred multiplications.
  std::uint64_t hash = mixed(runSecret() ^ (length * 0x9e3779b97f4a7c15ULL));
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + at, 8);
    hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;
    hash ^= hash >> 31;
  }
  for (; at < length; ++at) {
    hash = (hash ^ static_cast<unsigned char>(bytes[at])) * 0x94d049bb133111ebULL;
  }
  return mixed(hash);
}

void ContentShape::addPage(const char *bytes, std::size_t length) {
  if (zeroPages.size() % pagesPerBlock == 0) {
    dataPagesBefore.push_back(static_cast<std::uint32_t>(dataPageHashes.size()));
  }
  const bool zero = std::all_of(bytes, bytes + length, [](char c) { return c == 0; });
  const std::uint64_t index = zeroPages.size();
  zeroPages.push_back(zero);
  if (!zero) {
    dataPageHashes.push_back(pageHash(bytes, length));
    return;
  }
  const bool whole = length == static_cast<std::size_t>(FileSample::pageBytes);
  if (whole && haveZeroPageHash) {
    return;
  }
  const std::string zeros(length, '\0');
  const std::uint64_t hash = pageHash(zeros.data(), zeros.size());
  if (whole) {
    zeroPageHash = hash;
    haveZeroPageHash = true;
  } else {
    shortZeroPageHashes.emplace_back(index, hash);
  }
}

std::uint64_t ContentShape::pageHashAt(std::size_t index) const {
  if (zeroPages[index]) {
    const auto shortOne =
        std::ranges::lower_bound(shortZeroPageHashes, static_cast<std::uint64_t>(index), {},
                                 &std::pair<std::uint64_t, std::uint64_t>::first);
    return shortOne != shortZeroPageHashes.end() && shortOne->first == index ? shortOne->second
                                                                             : zeroPageHash;
  }
  std::size_t rank = dataPagesBefore[index / pagesPerBlock];
  for (std::size_t at = index - index % pagesPerBlock; at < index; ++at) {
    rank += zeroPages[at] ? 0 : 1;
  }
  return dataPageHashes[rank];
}

std::uint64_t fileKeyOf(std::uint64_t dev, std::uint64_t ino) {
  return mixed(dev * 0x9e3779b97f4a7c15ULL) ^ ino;
}

std::int64_t loadedPages(const std::vector<std::int64_t> &loadedBytes) {
  const std::int64_t page = FileSample::pageBytes;
  std::int64_t pages = 0;
  for (const std::int64_t bytes : loadedBytes) {
    pages += (bytes + page - 1) / page;
  }
  return pages;
}

std::optional<LoadedPage> loadedPageAt(const std::vector<std::int64_t> &loadedBytes,
                                       std::int64_t index) {
  const std::int64_t page = FileSample::pageBytes;
  for (std::size_t segment = 0; segment < loadedBytes.size() && index >= 0; ++segment) {
    const std::int64_t bytes = loadedBytes[segment];
    const std::int64_t pages = (bytes + page - 1) / page;
    if (index < pages) {
      const std::int64_t offset = index * page;
      return LoadedPage{segment, offset, std::min(page, bytes - offset)};
    }
    index -= pages;
  }
  return std::nullopt;
}

std::vector<std::int64_t> sampledPages(const std::vector<std::int64_t> &loadedBytes,
                                       std::uint64_t fileKey) {
  const std::int64_t pages = loadedPages(loadedBytes);
  std::vector<std::int64_t> sampled;
  if (pages <= FileSample::sampledPages) {
    for (std::int64_t index = 0; index < pages; ++index) {
      sampled.push_back(index);
    }
    return sampled;
  }
  // The first page (the headers) and the last always; the others drawn
  // among those between, each once. Where draws keep meeting pages drawn
  // already, the next page not yet drawn is taken.
  sampled = {0, pages - 1};
  const std::uint64_t inner = static_cast<std::uint64_t>(pages - 2);
  for (std::uint64_t one = 0; std::ssize(sampled) < FileSample::sampledPages; ++one) {
    const std::uint64_t draw = mixed(runSecret() ^ mixed(fileKey + one * 0x9e3779b97f4a7c15ULL));
    auto index = 1 + static_cast<std::int64_t>(draw % inner);
    while (one >= 4 * FileSample::sampledPages &&
           std::ranges::find(sampled, index) != sampled.end()) {
      index = 1 + index % static_cast<std::int64_t>(inner);
    }
    if (std::ranges::find(sampled, index) == sampled.end()) {
      sampled.push_back(index);
    }
  }
  std::ranges::sort(sampled);
  return sampled;
}

std::vector<std::int64_t> sampledTailPages(std::int64_t tailBytes, std::uint64_t fileKey) {
  std::vector<std::int64_t> sampled;
  if (tailBytes <= FileSample::minSampledTailBytes) {
    return sampled;
  }
  const std::int64_t pages = (tailBytes + FileSample::pageBytes - 1) / FileSample::pageBytes;
  // Each draw within a stretch four times the last, the last anywhere: a
  // payload followed by any amount of appended bytes has the draws within
  // its own length fall in it. A draw meeting a page drawn already takes
  // the next page not drawn.
  std::int64_t within = 4;
  for (int one = 0; one < FileSample::sampledTailPages; ++one, within *= 4) {
    const std::int64_t stretch =
        one + 1 == FileSample::sampledTailPages ? pages : std::min(pages, within);
    const std::uint64_t draw = mixed(
        runSecret() ^ mixed(~fileKey + static_cast<std::uint64_t>(one) * 0x9e3779b97f4a7c15ULL));
    auto index = static_cast<std::int64_t>(draw % static_cast<std::uint64_t>(stretch));
    // Each stretch holds more pages than the draws before it.
    while (std::ranges::find(sampled, index) != sampled.end()) {
      index = (index + 1) % stretch;
    }
    sampled.push_back(index);
  }
  std::ranges::sort(sampled);
  return sampled;
}

namespace {

// A file's loadable segments as this machine's kernel reads its headers:
// nullopt where a read fails, an empty optional where no loader of this
// machine would take them.
std::optional<std::optional<std::vector<LoadedSegment>>>
segmentsAsLoaded(const ReadAt &readAt, std::int64_t size) {
  const auto header = readAt(0, 64);
  if (!header) {
    return std::nullopt;
  }
  const std::optional<std::vector<LoadedSegment>> unread;
  if (header->size() < 52 || header->compare(0, 4,
                                             "\x7f"
                                             "ELF") != 0) {
    return unread;
  }
  // What the kernel's loader checks, nothing more: the magic, a type it runs
  // (an executable or a shared object), its machine, the size of a program
  // header, and a table of them no larger than a page, read whole from the
  // file. The class and data bytes, the version and the ABI bytes it never
  // reads: a copy with any of them changed runs all the same.
  constexpr std::uint64_t executable = 2;
  constexpr std::uint64_t shared = 3;
  const std::uint64_t type = nativeField(*header, 0x10, 2);
  const LoaderKind *kind = loaderKindOf(*header);
  if ((type != executable && type != shared) || !kind) {
    return unread;
  }
  const bool wide = kind->wide;
  const std::uint64_t headersAt = nativeField(*header, wide ? 0x20 : 0x1c, wide ? 8 : 4);
  const std::uint64_t entryBytes = nativeField(*header, wide ? 0x36 : 0x2a, 2);
  const std::uint64_t entries = nativeField(*header, wide ? 0x38 : 0x2c, 2);
  constexpr std::uint64_t maxHeaderBytes = 4096;
  if (entryBytes != (wide ? 56U : 32U) || entries == 0 || entries * entryBytes > maxHeaderBytes ||
      headersAt > static_cast<std::uint64_t>(size) ||
      entries * entryBytes > static_cast<std::uint64_t>(size) - headersAt) {
    return unread;
  }
  const auto headers =
      readAt(static_cast<std::int64_t>(headersAt), static_cast<std::int64_t>(entries * entryBytes));
  if (!headers) {
    return std::nullopt;
  }
  if (headers->size() != entries * entryBytes) {
    return unread;
  }
  constexpr std::uint64_t loadType = 1;
  constexpr std::size_t maxSegments = 64;
  std::vector<LoadedSegment> segments;
  for (std::uint64_t one = 0; one < entries; ++one) {
    const std::size_t at = static_cast<std::size_t>(one * entryBytes);
    if (nativeField(*headers, at, 4) != loadType) {
      continue;
    }
    const std::uint64_t offset = nativeField(*headers, at + (wide ? 8 : 4), wide ? 8 : 4);
    const std::uint64_t bytes = nativeField(*headers, at + (wide ? 32 : 16), wide ? 8 : 4);
    if (bytes == 0) {
      continue;
    }
    // A segment past the file's end maps pages that hold nothing: such a
    // file is compared as each listed program lays its bytes out.
    if (offset > static_cast<std::uint64_t>(size) ||
        bytes > static_cast<std::uint64_t>(size) - offset || segments.size() == maxSegments) {
      return unread;
    }
    segments.push_back({static_cast<std::int64_t>(offset), static_cast<std::int64_t>(bytes)});
  }
  return segments.empty() ? unread : std::optional(segments);
}

} // namespace

std::optional<std::vector<LoadedSegment>> loadedSegmentsOf(const ReadAt &readAt,
                                                           std::int64_t size) {
  const auto segments = segmentsAsLoaded(readAt, size);
  if (!segments) {
    return std::nullopt;
  }
  return segments->value_or(std::vector<LoadedSegment>{{0, size}});
}

std::optional<ContentShape> loadedShapeOf(const ReadAt &readAt, std::int64_t size,
                                          std::string sha256) {
  const auto own = segmentsAsLoaded(readAt, size);
  if (!own) {
    return std::nullopt;
  }
  const auto segments = std::optional(own->value_or(Layout{{0, size}}));
  ContentShape shape;
  shape.sha256 = std::move(sha256);
  shape.ownHeaders = own->has_value();
  const std::int64_t page = FileSample::pageBytes;
  constexpr std::int64_t chunk = 256 * page;
  for (const auto &segment : *segments) {
    shape.loadedBytes.push_back(segment.bytes);
    shape.loadedAt.push_back(segment.offset);
    for (std::int64_t from = 0; from < segment.bytes; from += chunk) {
      const std::int64_t length = std::min(chunk, segment.bytes - from);
      const auto bytes = readAt(segment.offset + from, length);
      if (!bytes || std::ssize(*bytes) != length) {
        return std::nullopt;
      }
      for (std::size_t at = 0; at < bytes->size(); at += static_cast<std::size_t>(page)) {
        shape.addPage(bytes->data() + at,
                      std::min(bytes->size() - at, static_cast<std::size_t>(page)));
      }
    }
  }
  const std::int64_t end = loadEnd(*segments);
  const auto sections = sectionTableEnd(readAt, size);
  if (!sections) {
    return std::nullopt;
  }
  shape.tailBytes = size - end;
  shape.payloadAt = std::clamp(*sections - end, std::int64_t{0}, shape.tailBytes);
  if (shape.payloadBytes() <= FileSample::minSampledTailBytes) {
    return shape;
  }
  shape.firstPayloadPage = shape.payloadAt / page;
  for (std::int64_t from = shape.firstPayloadPage * page; from < shape.tailBytes; from += chunk) {
    const std::int64_t length = std::min(chunk, shape.tailBytes - from);
    const auto bytes = readAt(end + from, length);
    if (!bytes || std::ssize(*bytes) != length) {
      return std::nullopt;
    }
    for (std::size_t at = 0; at < bytes->size(); at += static_cast<std::size_t>(page)) {
      const char *one = bytes->data() + at;
      const std::size_t inPage = std::min(bytes->size() - at, static_cast<std::size_t>(page));
      shape.payloadPageHashes.push_back(pageHash(one, inPage));
      shape.payloadZeroPages.push_back(
          std::all_of(one, one + inPage, [](char c) { return c == 0; }));
    }
  }
  return shape;
}

namespace {

// The sample of a file whose loaded bytes lie where `segments` say.
std::optional<FileSample> sampleAt(const ReadAt &readAt, std::int64_t size, std::uint64_t fileKey,
                                   bool withTails, const Layout &segments) {
  FileSample sample;
  for (const auto &segment : segments) {
    sample.loadedBytes.push_back(segment.bytes);
    sample.loadedAt.push_back(segment.offset);
  }
  for (const std::int64_t index : sampledPages(sample.loadedBytes, fileKey)) {
    const auto page = loadedPageAt(sample.loadedBytes, index);
    const auto bytes = readAt(segments[page->segment].offset + page->offset, page->length);
    if (!bytes || std::ssize(*bytes) != page->length) {
      return std::nullopt;
    }
    sample.drawn.emplace_back(index, pageHash(bytes->data(), bytes->size()));
  }
  const std::int64_t end = loadEnd(segments);
  sample.tailBytes = size - end;
  if (!withTails) {
    return sample;
  }
  for (const std::int64_t index : sampledTailPages(sample.tailBytes, fileKey)) {
    const std::int64_t at = index * FileSample::pageBytes;
    const std::int64_t length = std::min(FileSample::pageBytes, sample.tailBytes - at);
    const auto bytes = readAt(end + at, length);
    if (!bytes || std::ssize(*bytes) != length) {
      return std::nullopt;
    }
    sample.tailDrawn.emplace_back(index, pageHash(bytes->data(), bytes->size()));
  }
  return sample;
}

} // namespace

std::int64_t layoutEnd(const Layout &layout) { return loadEnd(layout); }

std::optional<FileSample> sampleOf(const ReadAt &readAt, std::int64_t size, std::uint64_t fileKey,
                                   bool withTails, const LayoutsAsked &asListed) {
  const auto own = segmentsAsLoaded(readAt, size);
  if (!own) {
    return std::nullopt;
  }
  auto sample = sampleAt(readAt, size, fileKey, withTails, own->value_or(Layout{{0, size}}));
  if (!sample || own->has_value()) {
    return sample;
  }
  sample->ownHeaders = false;
  if (!asListed) {
    return sample;
  }
  for (const auto &layout : asListed()) {
    if (layout.empty() || loadEnd(layout) > size) {
      continue;
    }
    auto laid = sampleAt(readAt, size, fileKey, withTails, layout);
    if (!laid) {
      return std::nullopt;
    }
    sample->asListed.push_back(std::move(*laid));
  }
  return sample;
}

} // namespace qm::platform
