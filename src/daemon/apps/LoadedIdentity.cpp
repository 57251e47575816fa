#include "daemon/apps/LoadedIdentity.h"

#include <algorithm>
#include <cstddef>

namespace qm::AppKillEnforcer {

bool takenAsProgram(const platform::ContentShape &program, const platform::FileSample &sample) {
  if (program.pages() == 0 || program.loadedBytes != sample.loadedBytes ||
      static_cast<std::int64_t>(program.pages()) != platform::loadedPages(sample.loadedBytes)) {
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
  const int needed =
      std::min(minMatchedDataPages, static_cast<int>(std::min<std::size_t>(
                                        program.dataPages(), platform::FileSample::sampledPages)));
  return matched > differing && (matched >= needed || differing == 0);
}

} // namespace qm::AppKillEnforcer
