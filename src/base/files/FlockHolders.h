#pragma once

#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qm::files {

// The processes that hold a flock(2) on the file `device`/`inode`, read
// from the kernel's lock table (/proc/locks): the pid that took each lock,
// or 0 where the table names none this process can see. Waiters are left
// out.
std::vector<pid_t> flockHolders(std::string_view procLocks, dev_t device, ino_t inode);

// Whether no holder of a flock on `device`/`inode` is a process of this
// process's effective user: such a hold is no copy of this program, only
// someone standing in the way. False when the table cannot be read, names a
// holder it cannot show, or none holds it.
bool heldOnlyByOtherAccounts(dev_t device, ino_t inode);

} // namespace qm::files
