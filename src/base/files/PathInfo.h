#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace qm::files {

// The absolute path with symbolic links resolved and "." and ".." removed,
// without a trailing "/". Of a path that does not exist, the longest part
// that does is resolved and the rest normalised as written.
std::string canonicalPath(const std::string &path);

// Whether the file system holding `path` is mounted read-only; nullopt when
// that cannot be read.
std::optional<bool> isOnReadOnlyMount(const std::string &path);

// Whether nobody but `owner` can have changed `path` or moved it: the path
// itself and every folder above it up to "/" are owned by `owner` (folders
// may also be root's) and not writable by group or others, and none of them
// is a symbolic link.
bool onlyOwnerCanChange(const std::string &path, uid_t owner);

} // namespace qm::files
