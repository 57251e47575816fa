#pragma once

#include "base/files/AtomicFile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

// Room kept beside a file that enforcement rewrites, so that the file can
// still grow while another account holds every free block and inode of the
// file system: a plain file of this program's own, ".<name>.reserve", whose
// blocks are taken once, while the disk has room, and kept. A write the disk
// refuses goes into the reserve's own blocks instead, and the reserve is
// swapped in as the new file: it needs no block or inode the disk must give
// at that moment. The reserve is made again once the disk has room.
namespace qm::files::reserve {

// The reserve kept beside `path`.
std::string reserveOf(const std::string &path);

// How large the reserve of a file of `liveBytes` is kept: the room to grow
// by `growthBytes` at least, cut back only once it is twice that.
struct Size {
  std::uint64_t least;
  std::uint64_t most;
  std::uint64_t made;
};
Size sizeFor(std::uint64_t liveBytes, std::uint64_t growthBytes);

// Makes, grows or cuts back the reserve beside `path` to sizeFor(). While it
// is right this costs one lstat: nothing is written at rest. Best effort: a
// disk without room keeps what it gave, and a later call takes the rest.
void keep(const std::string &path, std::uint64_t liveBytes, std::uint64_t growthBytes);

// Writes what `produce` hands on into the reserve beside `path`, flushed and
// cut to its length, and swaps it in as `path`; the old file becomes the
// reserve. `retake` runs at once after the swap, before anything else, to
// take back the room the cut freed. Fails, leaving `path` as it was, when
// there is no reserve of this program's own or the text does not fit in it.
// `written` gets the length.
Status swapIn(const std::string &path, const Producer &produce, mode_t mode, std::uint64_t &written,
              const std::function<void()> &retake = {});

// Gives the open file `fd` blocks of its own for its first `bytes`, keeping
// what it holds and growing it to that size where it is shorter; false once
// the disk gives no more (what it gave is kept). Where the file system
// cannot allocate without writing, zeros are written.
bool growTo(int fd, std::uint64_t bytes);

// Removes the reserve beside `path`, once nothing will grow the file.
void drop(const std::string &path);

} // namespace qm::files::reserve
