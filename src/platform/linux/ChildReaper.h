#pragma once

#include <cstddef>
#include <sys/types.h>

namespace qm::platform {

// Reaps the children nobody waits for, so none stays a zombie holding a
// process id.
namespace ChildReaper {

// Waits for `pid` on a thread of its own. When the machine refuses that
// thread, the pid waits in a list instead: the next call here, or sweep(),
// reaps it once it has ended.
void reapInBackground(pid_t pid);

// Reaps the listed pids that have ended; how many still wait.
std::size_t sweep();

} // namespace ChildReaper

} // namespace qm::platform
