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

bool holeWhereProgramHasData(const ContentShape &program, const FileSample &sample);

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
  zeroPages.push_back(zero);
  if (!zero) {
    dataPageHashes.push_back(pageHash(bytes, length));
    return;
  }
  const bool whole = length == static_cast<std::size_t>(FileSample::pageBytes);
  if (whole && haveZeroPageHash) {
    lastZeroPageHash = zeroPageHash;
    return;
  }
  const std::string zeros(length, '\0');
  lastZeroPageHash = pageHash(zeros.data(), zeros.size());
  if (whole) {
    zeroPageHash = lastZeroPageHash;
    haveZeroPageHash = true;
  }
}

std::uint64_t ContentShape::pageHashAt(std::size_t index) const {
  if (zeroPages[index]) {
    return index + 1 == zeroPages.size() ? lastZeroPageHash : zeroPageHash;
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

std::vector<std::int64_t> drawnPages(std::int64_t size, std::uint64_t fileKey) {
  const std::int64_t page = FileSample::pageBytes;
  const std::int64_t pages = (size + page - 1) / page;
  std::vector<std::int64_t> drawn;
  // The first and last pages are sampled anyway.
  if (pages <= 2) {
    return drawn;
  }
  const std::uint64_t inner = static_cast<std::uint64_t>(pages - 2);
  for (int one = 0; one < FileSample::drawnPages; ++one) {
    const std::uint64_t draw = mixed(
        runSecret() ^ mixed(fileKey + static_cast<std::uint64_t>(one) * 0x9e3779b97f4a7c15ULL));
    drawn.push_back(1 + static_cast<std::int64_t>(draw % inner));
  }
  std::sort(drawn.begin(), drawn.end());
  drawn.erase(std::unique(drawn.begin(), drawn.end()), drawn.end());
  return drawn;
}

bool certainlyDiffers(const ContentShape &program, const FileSample &sample) {
  if (!program.sample) {
    return false;
  }
  if (program.sample->headHash != sample.headHash || program.sample->tailHash != sample.tailHash) {
    return true;
  }
  for (const auto &[index, hash] : sample.drawn) {
    if (index >= 0 && static_cast<std::size_t>(index) < program.pages() &&
        program.pageHashAt(static_cast<std::size_t>(index)) != hash) {
      return true;
    }
  }
  return holeWhereProgramHasData(program, sample);
}

namespace {

bool holeWhereProgramHasData(const ContentShape &program, const FileSample &sample) {
  if (!sample.firstHole) {
    return false;
  }
  // A hole reads as zeros: any whole page in it where the program has data
  // tells them apart. A hole where the program is zero too tells nothing.
  const auto [start, end] = *sample.firstHole;
  const std::int64_t page = FileSample::pageBytes;
  for (std::int64_t at = (start + page - 1) / page; (at + 1) * page <= end; ++at) {
    if (at >= static_cast<std::int64_t>(program.zeroPages.size())) {
      return false;
    }
    if (!program.zeroPages[static_cast<std::size_t>(at)]) {
      return true;
    }
  }
  return false;
}

} // namespace

bool takenAsProgram(const ContentShape &program, const FileSample &sample, std::int64_t size) {
  const std::int64_t page = FileSample::pageBytes;
  const std::int64_t pages = (size + page - 1) / page;
  if (!program.sample || static_cast<std::int64_t>(program.pages()) != pages) {
    return false;
  }
  if (!certainlyDiffers(program, sample)) {
    // Up to two pages the first and last cover it all; past them, only a
    // sample that drew its pages tells.
    return pages <= 2 || !sample.drawn.empty();
  }
  if (pages <= 2) {
    return false;
  }
  // The first and last pages hold what a program need not keep once loaded
  // (its header's padding, the table of its sections): a copy changed only
  // there is still the program where enough drawn pages of its data match.
  // Pages of zeros tell nothing: any file can hold them.
  int matchedData = 0;
  for (const auto &[index, hash] : sample.drawn) {
    const auto at = static_cast<std::size_t>(index);
    if (index < 0 || at >= program.pages() || program.pageHashAt(at) != hash) {
      return false;
    }
    if (!program.zeroPages[at]) {
      ++matchedData;
    }
  }
  if (matchedData < minMatchedDataPages) {
    return false;
  }
  return !holeWhereProgramHasData(program, sample);
}

} // namespace qm::platform
