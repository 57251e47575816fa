#pragma once

#include "base/files/Descriptor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform::procfs {

// The file `path` names when the process `pid` opens it, looked up as that
// process would: a relative path from its working folder, an absolute one
// from its root (which ".." never leaves), and every name that means "the
// opener" (/proc/self, /proc/thread-self, and so /dev/fd/N and /dev/stdin,
// which lead there) as that process's own, never the caller's. A descriptor
// of a folder leads into the folder it holds. `procFolder` is /proc held
// open. An O_PATH descriptor; an empty one when the path leads nowhere.
// With `linkOwners`, the owner of every link the path passes through is
// added to it, in order, for the caller to judge whose links it follows.
files::Descriptor openInProcess(int procFolder, std::int32_t pid, std::string_view path,
                                std::vector<std::uint32_t> *linkOwners = nullptr);

// The text of the path the open file `handle` is reached by, as the caller
// sees it; nullopt when it has none (deleted, or not a file of a path).
std::optional<std::string> pathOf(const files::Descriptor &handle);

} // namespace qm::platform::procfs
