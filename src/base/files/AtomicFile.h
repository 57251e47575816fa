#pragma once

#include "base/Status.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm::files {

// Durable replace: a temporary file in the same directory, created with its
// final mode (O_CREAT|O_EXCL|O_NOFOLLOW, so it is never readable by others,
// not even for an instant), written, fsynced, then renamed over `path`.
// The temporary name is unique per call, so writers never remove each
// other's temporaries. On failure the temporary is removed and `path` is
// untouched.
Status atomicWrite(const std::string &path, std::string_view bytes, mode_t mode);

// Also fsyncs the directory after the rename.
Status atomicWriteDurable(const std::string &path, std::string_view bytes, mode_t mode);

// Takes a file's bytes a run at a time.
using WriteRun = std::function<void(std::string_view)>;
// Hands a file's bytes, in order, to the WriteRun it is given.
using Producer = std::function<void(const WriteRun &)>;

// atomicWriteDurable() of the bytes `produce` hands on, written as they come:
// a long text is never built whole first. When `produce` throws, the
// temporary is removed and `path` is untouched.
Status atomicWriteDurable(const std::string &path, const Producer &produce, mode_t mode);

// The bytes `produce` hands on, joined, for a reader that needs them whole.
std::string producedBytes(const Producer &produce);

// Creates `path` exclusively with exactly `mode` (O_CREAT|O_EXCL|O_NOFOLLOW,
// so an existing file or symlink is never touched), writes and fsyncs it.
// On failure after creation the partial file is removed.
Status writeNewFile(const std::string &path, std::string_view bytes, mode_t mode);

// Reads a whole regular file of at most maxBytes; nullopt when it cannot be
// read, is not a regular file (a FIFO or device is refused without blocking)
// or is larger. With an owner, a file of any other owner is refused too. On
// failure `error`, when given, receives why: the errno of the failing call
// (ENOENT for no file, ELOOP for a refused link), EFBIG for a larger file,
// EINVAL for one that is not regular, EPERM for one of another owner.
enum class Links { follow, refuse };
std::optional<std::string> readFile(const std::string &path, std::size_t maxBytes,
                                    Links links = Links::follow, int *error = nullptr,
                                    std::optional<uid_t> owner = std::nullopt);
// The same over a descriptor open for reading, which stays open.
std::optional<std::string> readOpenFile(int fd, std::size_t maxBytes, int *error = nullptr,
                                        std::optional<uid_t> owner = std::nullopt);

bool exists(const std::string &path);

} // namespace qm::files
