#include "platform/FileSample.h"

#include <algorithm>
#include <bit>

namespace qm::platform {

namespace {

// Reads an unsigned field of `width` bytes at `at`, little-endian or not.
std::uint64_t field(const std::string &bytes, std::size_t at, std::size_t width, bool little) {
  std::uint64_t value = 0;
  for (std::size_t one = 0; one < width; ++one) {
    const auto byte = static_cast<unsigned char>(bytes[little ? at + width - 1 - one : at + one]);
    value = (value << 8) | byte;
  }
  return value;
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

} // namespace

std::int64_t layoutEnd(const Layout &layout) {
  std::int64_t end = 0;
  for (const auto &segment : layout) {
    end = std::max(end, segment.offset + segment.bytes);
  }
  return end;
}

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

// What the kernel's loader checks of a file's headers, as it reads them.
std::optional<std::optional<Layout>> segmentsAsLoaded(const ReadAt &readAt, std::int64_t size) {
  const auto header = readAt(0, 64);
  if (!header) {
    return std::nullopt;
  }
  const std::optional<Layout> unread;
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
  Layout segments;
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

std::optional<Layout> loadedSegmentsOf(const ReadAt &readAt, std::int64_t size) {
  const auto segments = segmentsAsLoaded(readAt, size);
  if (!segments) {
    return std::nullopt;
  }
  return segments->value_or(Layout{{0, size}});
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

} // namespace qm::platform
