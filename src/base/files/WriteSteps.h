#pragma once

#include "base/Status.h"
#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"

#include <cstdint>

#include <string>
#include <string_view>
#include <sys/types.h>

// The steps every durable writer of this folder takes: writing a whole run,
// flushing the folder that holds a renamed file, and naming what failed.
namespace qm::files::steps {

// "what path: reason" for the errno `error`.
std::string errnoText(const std::string &what, const std::string &path, int error);
// The folder holding `path` ("." for a bare name).
std::string directoryOf(const std::string &path);
// Writes all of `bytes`, again after an interruption; false with errno set
// when a write failed.
bool writeAll(int fd, std::string_view bytes);
// Opens `path` for writing when it is a plain file of this program's alone,
// and with `create` makes it (exactly `mode`) when there is none. Anything
// else in its place (a link to another name, a FIFO, another owner's file)
// is never written through: it is removed, and made again with `create`.
// An empty owner with `failure` saying why otherwise; `error`, when given,
// gets the errno.
Descriptor openOwnFile(const std::string &path, mode_t mode, bool create, std::string &failure,
                       int *error = nullptr);
// Writes what `produce` hands on over the file `fd` from its start, reusing
// the blocks it holds, and counts the bytes in `written`: 0, or the errno of
// the first write that failed (the runs after it are dropped). The caller
// cuts the file to its length.
int overwrite(int fd, const Producer &produce, std::uint64_t &written);
// Whether a write failed for want of blocks or inodes.
bool noRoom(int error);
// Puts the written file `from` in the place of `path`. A plain file there is
// swapped out and takes `from`'s name, to be written over next time; anything
// else in its place must not take that name, so it meets a plain rename, as
// a missing file and a file system that cannot swap do. `swapped`, when
// given, says which: after a rename, nothing stands at `from`.
Status swapIntoPlace(const std::string &from, const std::string &path, bool *swapped = nullptr);
// Flushes the folder itself, so a rename in it lasts.
Status fsyncDirectory(const std::string &directory);

} // namespace qm::files::steps
