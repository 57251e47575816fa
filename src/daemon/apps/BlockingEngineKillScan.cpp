// Fenced kill scans of hard-blocked apps.
#include "daemon/core/BlockingEngine.h"

namespace qm {

// Kills nothing yet: process enumeration and identity checks come with app
// blocking.
void BlockingEngine::dispatchFencedKillScan(const std::vector<std::string> &, const std::string &,
                                            std::int64_t, std::int64_t) {}

} // namespace qm
