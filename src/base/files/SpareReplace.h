#pragma once

#include "base/Status.h"
#include "base/files/AtomicFile.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace qm::files {

// Durable replace of a file that is renewed for as long as the program runs,
// needing no new inode once the first write is done: a user who takes every
// free inode must not stop a renewal. The next file is kept beside `path` as
// a hidden spare; a write truncates the spare, writes, fsyncs it and swaps it
// with the live file in one step, so the old live file becomes the next spare.
// A reader sees the old file or the new one, never a partial one, and a
// failed or interrupted write leaves the live file as it was. Writers of one
// path in this process take turns; writers in several processes must hold a
// lock of their own around the call. Where the file system cannot
// swap two names, the spare is renamed over `path` and the next write makes a
// new spare.
// `failedAt`, when given, says whether a failure came while the spare was
// written or while it was put in place.
// With `roomBytes`, room for the file to grow by that much is kept beside it
// (files/RoomReserve.h): a write the disk has no room for lands in that room.
enum class Stage { writing, placing };
Status replaceThroughSpare(const std::string &path, const Producer &produce, mode_t mode,
                           Stage *failedAt = nullptr, std::uint64_t roomBytes = 0);

// The spare kept beside `path`.
std::string spareOf(const std::string &path);

// Makes the spare now when there is none, so that the first renewal after a
// start needs no inode either. Best effort: a later write makes it otherwise.
void prepareSpare(const std::string &path, mode_t mode);

} // namespace qm::files
