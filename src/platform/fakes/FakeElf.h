#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::platform {

// The bytes of a small 64-bit little-endian ELF executable for x86-64, as a
// linker lays one out: its header and program headers at the start of its first loadable
// segment, each segment's bytes at `at` (offsets ascending, after the
// headers) with zeros between them, and `trailing` bytes no segment loads
// at its end, where its table of sections lies (of as many 64-byte entries
// as fit). The segments hold bytes that differ page by page and from one
// `seed` to another.
struct FakeElfSegment {
  std::int64_t at = 0;
  std::int64_t bytes = 0;
};
inline std::string fakeElf(const std::vector<FakeElfSegment> &segments, std::int64_t trailing,
                           std::uint32_t seed = 1) {
  const auto put = [](std::string &bytes, std::size_t at, std::uint64_t value, int width) {
    for (int one = 0; one < width; ++one) {
      bytes[at + static_cast<std::size_t>(one)] = static_cast<char>((value >> (8 * one)) & 0xff);
    }
  };
  std::int64_t end = 0;
  for (const auto &segment : segments) {
    end = std::max(end, segment.at + segment.bytes);
  }
  std::string bytes(static_cast<std::size_t>(end + trailing), '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (const auto &segment : segments) {
    for (std::int64_t at = segment.at; at < segment.at + segment.bytes; ++at) {
      state = state * 1103515245u + 12345u;
      bytes[static_cast<std::size_t>(at)] = static_cast<char>(1 + (state >> 16) % 255);
    }
  }
  for (std::int64_t at = end; at < end + trailing; ++at) {
    bytes[static_cast<std::size_t>(at)] = static_cast<char>(0x40 + at % 31);
  }
  bytes.replace(0, 4,
                "\x7f"
                "ELF");
  bytes[4] = 2;
  bytes[5] = 1;
  bytes[6] = 1;
  for (std::size_t at = 7; at < 0x20; ++at) {
    bytes[at] = 0;
  }
  // An executable for this machine (x86-64), as the kernel checks.
  put(bytes, 0x10, 2, 2);
  put(bytes, 0x12, 62, 2);
  put(bytes, 0x20, 64, 8);
  put(bytes, 0x28, static_cast<std::uint64_t>(end), 8);
  put(bytes, 0x30, 0, 6);
  put(bytes, 0x36, 56, 2);
  put(bytes, 0x38, segments.size(), 2);
  put(bytes, 0x3a, 64, 2);
  put(bytes, 0x3c, static_cast<std::uint64_t>(trailing / 64), 2);
  put(bytes, 0x3e, 0, 2);
  for (std::size_t one = 0; one < segments.size(); ++one) {
    const std::size_t at = 64 + one * 56;
    put(bytes, at, 1, 4);
    put(bytes, at + 4, 5, 4);
    put(bytes, at + 8, static_cast<std::uint64_t>(segments[one].at), 8);
    put(bytes, at + 16, 0x400000 + static_cast<std::uint64_t>(segments[one].at), 8);
    put(bytes, at + 24, 0x400000 + static_cast<std::uint64_t>(segments[one].at), 8);
    put(bytes, at + 32, static_cast<std::uint64_t>(segments[one].bytes), 8);
    put(bytes, at + 40, static_cast<std::uint64_t>(segments[one].bytes), 8);
    put(bytes, at + 48, 4096, 8);
  }
  return bytes;
}

} // namespace qm::platform
