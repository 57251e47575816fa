#include "platform/FileSample.h"

#include <algorithm>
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

// Reads an unsigned field of `width` bytes at `at` in the byte order the
// header names.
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
  const bool wide = (*header)[4] == 2;
  const bool little = (*header)[5] == 1;
  if (wide && header->size() < 64) {
    return 0;
  }
  const std::uint64_t at = field(*header, wide ? 0x28 : 0x20, wide ? 8 : 4, little);
  const std::uint64_t entryBytes = field(*header, wide ? 0x3a : 0x2e, 2, little);
  const std::uint64_t entries = field(*header, wide ? 0x3c : 0x30, 2, little);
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

std::optional<std::vector<LoadedSegment>> loadedSegmentsOf(const ReadAt &readAt,
                                                           std::int64_t size) {
  const std::vector<LoadedSegment> whole = {{0, size}};
  const auto header = readAt(0, 64);
  if (!header) {
    return std::nullopt;
  }
  if (header->size() < 52 || header->compare(0, 4,
                                             "\x7f"
                                             "ELF") != 0) {
    return whole;
  }
  const char elfClass = (*header)[4];
  const char order = (*header)[5];
  if ((elfClass != 1 && elfClass != 2) || (order != 1 && order != 2) ||
      (elfClass == 2 && header->size() < 64)) {
    return whole;
  }
  const bool wide = elfClass == 2;
  const bool little = order == 1;
  const std::uint64_t headersAt = field(*header, wide ? 0x20 : 0x1c, wide ? 8 : 4, little);
  const std::uint64_t entryBytes = field(*header, wide ? 0x36 : 0x2a, 2, little);
  const std::uint64_t entries = field(*header, wide ? 0x38 : 0x2c, 2, little);
  // The kernel loads no program whose headers take more than a page: more,
  // an extended count (0xffff), or headers past the file's end, and no loader
  // would run the file, which is then compared whole. So a sample reads at
  // most a page of them.
  constexpr std::uint64_t maxHeaderBytes = 4096;
  const std::uint64_t minEntryBytes = wide ? 56 : 32;
  if (entries == 0 || entryBytes < minEntryBytes || entries * entryBytes > maxHeaderBytes ||
      headersAt > static_cast<std::uint64_t>(size) ||
      entries * entryBytes > static_cast<std::uint64_t>(size) - headersAt) {
    return whole;
  }
  const auto headers =
      readAt(static_cast<std::int64_t>(headersAt), static_cast<std::int64_t>(entries * entryBytes));
  if (!headers) {
    return std::nullopt;
  }
  if (headers->size() != entries * entryBytes) {
    return whole;
  }
  constexpr std::uint64_t loadType = 1;
  constexpr std::size_t maxSegments = 64;
  std::vector<LoadedSegment> segments;
  for (std::uint64_t one = 0; one < entries; ++one) {
    const std::size_t at = static_cast<std::size_t>(one * entryBytes);
    if (field(*headers, at, 4, little) != loadType) {
      continue;
    }
    const std::uint64_t offset = field(*headers, at + (wide ? 8 : 4), wide ? 8 : 4, little);
    const std::uint64_t bytes = field(*headers, at + (wide ? 32 : 16), wide ? 8 : 4, little);
    if (bytes == 0) {
      continue;
    }
    if (offset > static_cast<std::uint64_t>(size) ||
        bytes > static_cast<std::uint64_t>(size) - offset || segments.size() == maxSegments) {
      return whole;
    }
    segments.push_back({static_cast<std::int64_t>(offset), static_cast<std::int64_t>(bytes)});
  }
  return segments.empty() ? whole : segments;
}

std::optional<ContentShape> loadedShapeOf(const ReadAt &readAt, std::int64_t size,
                                          std::string sha256) {
  const auto segments = loadedSegmentsOf(readAt, size);
  if (!segments) {
    return std::nullopt;
  }
  ContentShape shape;
  shape.sha256 = std::move(sha256);
  const std::int64_t page = FileSample::pageBytes;
  constexpr std::int64_t chunk = 256 * page;
  for (const auto &segment : *segments) {
    shape.loadedBytes.push_back(segment.bytes);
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

std::optional<FileSample> sampleOf(const ReadAt &readAt, std::int64_t size, std::uint64_t fileKey,
                                   bool withTails) {
  const auto segments = loadedSegmentsOf(readAt, size);
  if (!segments) {
    return std::nullopt;
  }
  FileSample sample;
  for (const auto &segment : *segments) {
    sample.loadedBytes.push_back(segment.bytes);
  }
  for (const std::int64_t index : sampledPages(sample.loadedBytes, fileKey)) {
    const auto page = loadedPageAt(sample.loadedBytes, index);
    const auto bytes = readAt((*segments)[page->segment].offset + page->offset, page->length);
    if (!bytes || std::ssize(*bytes) != page->length) {
      return std::nullopt;
    }
    sample.drawn.emplace_back(index, pageHash(bytes->data(), bytes->size()));
  }
  const std::int64_t end = loadEnd(*segments);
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

} // namespace qm::platform
