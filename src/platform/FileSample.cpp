#include "platform/FileSample.h"

#include <string_view>

namespace qm::platform {

std::uint64_t pageHash(const char *bytes, std::size_t length) {
  // FNV-1a: a collision only costs a full comparison.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::size_t at = 0; at < length; ++at) {
    hash = (hash ^ static_cast<unsigned char>(bytes[at])) * 0x100000001b3ULL;
  }
  return hash ^ length;
}

bool certainlyDiffers(const ContentShape &program, const FileSample &sample) {
  if (!program.sample) {
    return false;
  }
  if (program.sample->headHash != sample.headHash || program.sample->tailHash != sample.tailHash) {
    return true;
  }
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

} // namespace qm::platform
