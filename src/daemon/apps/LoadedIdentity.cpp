/*
 * Compares a file's sampled page hashes with the hashes a listed program has at the same page
 * numbers. The segment sizes must agree first; then the loaded pages are counted as matching or
 * differing, and a program with a payload must pass the same count over its tail pages.
 */
#include "daemon/apps/LoadedIdentity.h"

#include "daemon/apps/PageSample.h"

#include <algorithm>
#include <cstddef>

namespace qm::AppKillEnforcer {

namespace {

// Most of the pages compared hold the program's data, at least `needed` of
// them, or all compared match.
bool mostMatch(int matched, int differing, int needed) {
  // With `needed` 3, 3 matched against 2 differing passes and 2 against 1 fails, while 2 against 0
  // passes. 0 against 0 fails, as nothing was compared.
  return matched > differing && (matched >= needed || differing == 0);
}

bool payloadHeld(const platform::ContentShape &program, const platform::FileSample &sample) {
  if (program.payloadPageHashes.empty()) {
    return true;
  }
  const auto pages = std::ssize(program.payloadPageHashes);
  int matched = 0;
  int differing = 0;
  for (const auto &[index, hash] : sample.tailDrawn) {
    // Tail page 7 is payload entry 2 when the payload starts in page 5.
    const std::int64_t at = index - program.firstPayloadPage;
    if (at < 0 || at >= pages) {
      continue;
    }
    const auto one = static_cast<std::size_t>(at);
    if (program.payloadPageHashes[one] != hash) {
      ++differing;
    } else if (!program.payloadZeroPages[one]) {
      ++matched;
    }
  }
  return mostMatch(matched, differing, minMatchedDataPages);
}

} // namespace

bool takenAsProgram(const platform::ContentShape &program, const platform::FileSample &sample) {
  if (program.pages() == 0 || program.loadedBytes != sample.loadedBytes ||
      static_cast<std::int64_t>(program.pages()) != loadedPages(sample.loadedBytes)) {
    return false;
  }
  int matched = 0;
  int differing = 0;
  for (const auto &[index, hash] : sample.drawn) {
    const auto at = static_cast<std::size_t>(index);
    if (index < 0 || at >= program.pages() || program.pageHashAt(at) != hash) {
      ++differing;
    } else if (!program.zeroPages[at]) {
      ++matched;
    }
  }
  // A program with a single data page needs 1 match, not 3, or it could never reach the count.
  const int needed =
      std::min(minMatchedDataPages, static_cast<int>(std::min<std::size_t>(
                                        program.dataPages(), PageSample::sampledPages)));
  return mostMatch(matched, differing, needed) && payloadHeld(program, sample);
}

} // namespace qm::AppKillEnforcer
