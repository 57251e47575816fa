/*
 * Reduces a file to page hashes in two forms that can be compared: `loadedShapeOf` hashes every
 * loaded page and any large payload behind them, while `sampleOf` hashes only the pages drawn.
 * Both number loaded pages segment by segment and tail pages from where the segments end, so an
 * index means the same place in either. Hashes and draws both depend on one secret per run, so a
 * shape and a sample must come from the same run. `sampling` wraps `sampleOf` in the form
 * `ProcessTable` takes.
 */
#include "daemon/apps/PageSample.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace qm::AppKillEnforcer {

using platform::Layout;
using platform::ReadAt;

namespace {

// Chosen once a run, never shown.
std::uint64_t runSecret() {
  // A static local is initialised once even when threads race to it, so all hashes in a run share
  // the value. Hashes kept past the run would match nothing later.
  static const std::uint64_t secret = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return secret;
}

// Each step can be undone, so different inputs give different results; zero stays zero.
std::uint64_t mixed(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

} // namespace

// The length is part of the starting value, so a short page of zeros and a full one hash
// differently.
std::uint64_t pageHash(const char *bytes, std::size_t length) {
  // Word by word: a page costs a few hundred multiplications.
  std::uint64_t hash = mixed(runSecret() ^ (length * 0x9e3779b97f4a7c15ULL));
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    std::uint64_t word = 0;
    // Copied rather than cast, as `bytes` need not be aligned for a 64-bit read.
    std::memcpy(&word, bytes + at, 8);
    hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;
    hash ^= hash >> 31;
  }
  for (; at < length; ++at) {
    hash = (hash ^ static_cast<unsigned char>(bytes[at])) * 0x94d049bb133111ebULL;
  }
  return mixed(hash);
}

void addLoadedPage(platform::ContentShape &shape, const char *bytes, std::size_t length) {
  // Must run before this page is added: a block's first page records how many data hashes come
  // before the block.
  if (shape.zeroPages.size() % platform::ContentShape::pagesPerBlock == 0) {
    shape.dataPagesBefore.push_back(static_cast<std::uint32_t>(shape.dataPageHashes.size()));
  }
  const bool zero = std::all_of(bytes, bytes + length, [](char c) { return c == 0; });
  const std::uint64_t index = shape.zeroPages.size();
  shape.zeroPages.push_back(zero);
  if (!zero) {
    shape.dataPageHashes.push_back(pageHash(bytes, length));
    return;
  }
  // Zero pages get no entry among the data hashes. Full ones share a single hash, worked out once;
  // a shorter one has a hash of its own, kept with its page index, because the length changes the
  // result.
  const bool whole = length == static_cast<std::size_t>(PageSample::pageBytes);
  if (whole && shape.haveZeroPageHash) {
    return;
  }
  const std::string zeros(length, '\0');
  const std::uint64_t hash = pageHash(zeros.data(), zeros.size());
  if (whole) {
    shape.zeroPageHash = hash;
    shape.haveZeroPageHash = true;
  } else {
    shape.shortZeroPageHashes.emplace_back(index, hash);
  }
}

std::uint64_t fileKeyOf(std::uint64_t dev, std::uint64_t ino) {
  return mixed(dev * 0x9e3779b97f4a7c15ULL) ^ ino;
}

std::int64_t loadedPages(const std::vector<std::int64_t> &loadedBytes) {
  const std::int64_t page = PageSample::pageBytes;
  std::int64_t pages = 0;
  for (const std::int64_t bytes : loadedBytes) {
    // Rounded up for each segment apart, since no page spans two segments: three pages and 300
    // bytes count as 4.
    pages += (bytes + page - 1) / page;
  }
  return pages;
}

// Takes each segment's page count off `index` until it falls inside one. For segments of three
// pages and 300 bytes, then one page, index 3 is segment 0 with length 300, and index 4 is segment
// 1 at offset 0. A negative index or one past the end gives nothing.
std::optional<LoadedPage> loadedPageAt(const std::vector<std::int64_t> &loadedBytes,
                                       std::int64_t index) {
  const std::int64_t page = PageSample::pageBytes;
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
  if (pages <= PageSample::sampledPages) {
    for (std::int64_t index = 0; index < pages; ++index) {
      sampled.push_back(index);
    }
    return sampled;
  }
  // The first page (the headers) and the last always; the others drawn
  // among those between, each once. Where draws keep meeting pages drawn
  // already, the next page not yet drawn is taken.
  sampled = {0, pages - 1};
  // There are more pages between the ends than draws still to make, so the loop below can always
  // finish.
  const std::uint64_t inner = static_cast<std::uint64_t>(pages - 2);
  for (std::uint64_t one = 0; std::ssize(sampled) < PageSample::sampledPages; ++one) {
    // The same file key draws the same pages throughout a run, and another run draws its own.
    const std::uint64_t draw = mixed(runSecret() ^ mixed(fileKey + one * 0x9e3779b97f4a7c15ULL));
    auto index = 1 + static_cast<std::int64_t>(draw % inner);
    while (one >= 4 * PageSample::sampledPages &&
           std::ranges::find(sampled, index) != sampled.end()) {
      // Steps to the next inner page and wraps from the last one to page 1, so the first and last
      // pages are never met again.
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
  if (tailBytes <= PageSample::minSampledTailBytes) {
    return sampled;
  }
  const std::int64_t pages = (tailBytes + PageSample::pageBytes - 1) / PageSample::pageBytes;
  // Each draw within a stretch four times the last, the last anywhere: a
  // payload followed by any amount of appended bytes has the draws within
  // its own length fall in it. A draw meeting a page drawn already takes
  // the next page not drawn.
  std::int64_t within = 4;
  for (int one = 0; one < PageSample::sampledTailPages; ++one, within *= 4) {
    const std::int64_t stretch =
        one + 1 == PageSample::sampledTailPages ? pages : std::min(pages, within);
    // The inverted key gives the tail a sequence of draws apart from that of the loaded pages.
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

std::optional<platform::ContentShape> loadedShapeOf(const ReadAt &readAt, std::int64_t size,
                                                    std::string sha256) {
  const auto own = platform::segmentsAsLoaded(readAt, size);
  if (!own) {
    return std::nullopt;
  }
  // A file without a layout of its own is taken as one segment covering all its bytes, and
  // `ownHeaders` records which case it was.
  const auto segments = std::optional(own->value_or(Layout{{0, size}}));
  platform::ContentShape shape;
  shape.sha256 = std::move(sha256);
  shape.ownHeaders = own->has_value();
  const std::int64_t page = PageSample::pageBytes;
  // A whole number of pages, so pages cut from a chunk line up with the segment's own and only its
  // last can be short.
  constexpr std::int64_t chunk = 256 * page;
  for (const auto &segment : *segments) {
    shape.loadedBytes.push_back(segment.bytes);
    shape.loadedAt.push_back(segment.offset);
    for (std::int64_t from = 0; from < segment.bytes; from += chunk) {
      const std::int64_t length = std::min(chunk, segment.bytes - from);
      const auto bytes = readAt(segment.offset + from, length);
      // A short read fails the whole shape, as a missing page would shift the index of every page
      // after it.
      if (!bytes || std::ssize(*bytes) != length) {
        return std::nullopt;
      }
      for (std::size_t at = 0; at < bytes->size(); at += static_cast<std::size_t>(page)) {
        addLoadedPage(shape, bytes->data() + at,
                      std::min(bytes->size() - at, static_cast<std::size_t>(page)));
      }
    }
  }
  const std::int64_t end = platform::layoutEnd(*segments);
  const auto sections = platform::sectionTableEnd(readAt, size);
  if (!sections) {
    return std::nullopt;
  }
  shape.tailBytes = size - end;
  // The payload starts after the section table. A table ending before the segments do makes the
  // whole tail payload; one ending past the file leaves none.
  shape.payloadAt = std::clamp(*sections - end, std::int64_t{0}, shape.tailBytes);
  if (shape.payloadBytes() <= PageSample::minSampledTailBytes) {
    return shape;
  }
  // Rounded down to stay on the page grid that tail samples use, so the first page hashed may also
  // hold bytes from before the payload.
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
      // The last page is hashed at its own length, so a copy with bytes appended differs there;
      // the majority rule in `takenAsProgram` allows for that.
      shape.payloadPageHashes.push_back(pageHash(one, inPage));
      shape.payloadZeroPages.push_back(
          std::all_of(one, one + inPage, [](char c) { return c == 0; }));
    }
  }
  return shape;
}

namespace {

// The sample of a file whose loaded bytes lie where `segments` say.
std::optional<platform::FileSample> sampleAt(const ReadAt &readAt, std::int64_t size,
                                             std::uint64_t fileKey, bool withTails,
                                             const Layout &segments) {
  platform::FileSample sample;
  for (const auto &segment : segments) {
    sample.loadedBytes.push_back(segment.bytes);
    sample.loadedAt.push_back(segment.offset);
  }
  for (const std::int64_t index : sampledPages(sample.loadedBytes, fileKey)) {
    // The index was drawn from these same sizes, so a page is always found.
    const auto page = loadedPageAt(sample.loadedBytes, index);
    const auto bytes = readAt(segments[page->segment].offset + page->offset, page->length);
    if (!bytes || std::ssize(*bytes) != page->length) {
      return std::nullopt;
    }
    sample.drawn.emplace_back(index, pageHash(bytes->data(), bytes->size()));
  }
  const std::int64_t end = platform::layoutEnd(segments);
  sample.tailBytes = size - end;
  // Without tail pages, a sample can't be taken as a program that has payload hashes: nothing
  // matches.
  if (!withTails) {
    return sample;
  }
  for (const std::int64_t index : sampledTailPages(sample.tailBytes, fileKey)) {
    const std::int64_t at = index * PageSample::pageBytes;
    const std::int64_t length = std::min(PageSample::pageBytes, sample.tailBytes - at);
    const auto bytes = readAt(end + at, length);
    if (!bytes || std::ssize(*bytes) != length) {
      return std::nullopt;
    }
    sample.tailDrawn.emplace_back(index, pageHash(bytes->data(), bytes->size()));
  }
  return sample;
}

} // namespace

std::optional<platform::FileSample> sampleOf(const ReadAt &readAt, std::int64_t size,
                                             std::uint64_t fileKey, bool withTails,
                                             const LayoutsAsked &asListed) {
  const auto own = platform::segmentsAsLoaded(readAt, size);
  if (!own) {
    return std::nullopt;
  }
  // Uses the same whole-file fallback as `loadedShapeOf`, so two files without a layout of their
  // own are compared over all their bytes.
  auto sample = sampleAt(readAt, size, fileKey, withTails, own->value_or(Layout{{0, size}}));
  if (!sample || own->has_value()) {
    return sample;
  }
  sample->ownHeaders = false;
  if (!asListed) {
    return sample;
  }
  for (const auto &layout : asListed()) {
    // A layout reaching past the end of the file is passed over before any read, since a short
    // read would lose the whole sample.
    if (layout.empty() || platform::layoutEnd(layout) > size) {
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

platform::ProcessTable::SampleRead sampling(bool withTails, LayoutsWanted layoutsWanted) {
  return [withTails, layoutsWanted = std::move(layoutsWanted)](
             const platform::RunningFile &file,
             const ReadAt &readAt) -> std::optional<platform::FileSample> {
    // Keyed by device and inode, so a file is sampled on the same pages whatever path it was run
    // from. The layouts are asked for only when the file has none of its own.
    return sampleOf(readAt, file.size, fileKeyOf(file.dev, file.ino), withTails,
                    [&] { return layoutsWanted ? layoutsWanted(file) : std::vector<Layout>{}; });
  };
}

} // namespace qm::AppKillEnforcer
