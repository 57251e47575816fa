#pragma once

#include <string>
#include <vector>

namespace qm::fakes {

// The folders this process has flushed with fsync(2), in order. A test that
// links this file sees every fsync of the process: the call is wrapped here
// and then passed on to the system's own. Only a flushed folder makes a
// rename survive a crash, and nothing else shows that it happened.
class SyncedFolders {
public:
  static void clear();
  static std::vector<std::string> paths();
};

} // namespace qm::fakes
