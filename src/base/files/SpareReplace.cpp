#include "base/files/SpareReplace.h"
#include "base/files/RoomReserve.h"
#include "base/files/WriteSteps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files {
namespace {

using steps::directoryOf;
using steps::errnoText;
using steps::fsyncDirectory;

// The writers of one path in this process take turns. No flock on the spare:
// a spare others may read is one they could lock too, and stall every write.
std::mutex &turnFor(const std::string &path) {
  static std::mutex registryLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> turns;
  std::lock_guard guard(registryLock);
  auto &turn = turns[path];
  if (!turn) {
    turn = std::make_unique<std::mutex>();
  }
  return *turn;
}

// Writes what `produce` hands on over the spare, in the blocks it already
// holds, and cuts it to its length: a renewal of the same size asks the disk
// for nothing. `error` gets the errno of a failed write.
std::string fillSpare(int fd, const std::string &spare, const Producer &produce, mode_t mode,
                      std::uint64_t &written, int &error) {
  const auto failedWith = [&](const char *what) {
    error = errno;
    return errnoText(what, spare, error);
  };
  if (::fchmod(fd, mode) != 0) {
    return failedWith("cannot set mode of");
  }
  try {
    error = steps::overwrite(fd, produce, written);
  } catch (...) {
    // The live file is untouched; an empty spare keeps no half text.
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    throw;
  }
  if (error != 0) {
    // A disk without room keeps the blocks the spare holds for the next
    // write; any other failure leaves it empty.
    if (!steps::noRoom(error)) {
      [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    }
    return errnoText("cannot write", spare, error);
  }
  if (::ftruncate(fd, static_cast<off_t>(written)) != 0) {
    return failedWith("cannot cut");
  }
  if (::fsync(fd) != 0) {
    return failedWith("cannot flush");
  }
  return {};
}

// Swaps the written spare with the live file; the old live file becomes the
// next spare, or one is made when there was none to swap.
Status place(const std::string &spare, const std::string &path, mode_t mode) {
  bool swapped = false;
  const Status placed = steps::swapIntoPlace(spare, path, &swapped);
  if (placed && !swapped) {
    prepareSpare(path, mode);
  }
  return placed;
}

} // namespace

std::string spareOf(const std::string &path) {
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return prefix + "." + base + ".spare";
}

void prepareSpare(const std::string &path, mode_t mode) {
  const Descriptor spare(::open(
      spareOf(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (spare) {
    ::fchmod(spare.get(), mode & 07777);
  }
}

Status replaceThroughSpare(const std::string &path, const Producer &produce, mode_t mode,
                           Stage *failedAt, std::uint64_t roomBytes) {
  const auto failed = [failedAt](Stage stage, std::string text) {
    if (failedAt != nullptr) {
      *failedAt = stage;
    }
    return Status::error(std::move(text));
  };
  mode &= 07777;
  const std::string spare = spareOf(path);
  std::lock_guard turn(turnFor(path));
  std::string failure;
  int error = 0;
  std::uint64_t written = 0;
  Descriptor file = steps::openOwnFile(spare, mode, true, failure, &error);
  if (file) {
    failure = fillSpare(file.get(), spare, produce, mode, written, error);
  }
  if (!failure.empty()) {
    if (roomBytes == 0 || !steps::noRoom(error)) {
      return failed(Stage::writing, failure);
    }
    // The disk has no room to give: the text goes into the room kept for it.
    // The room its cut frees is taken back at once: first by the spare, to
    // the new file's length, so the next renewal asks for none; the rest by
    // the reserve, for the next growth.
    const auto retake = [&] {
      if (file.get() >= 0) {
        reserve::growTo(file.get(), written);
      }
      reserve::keep(path, written, roomBytes);
    };
    if (const Status swapped = reserve::swapIn(path, produce, mode, written, retake); !swapped) {
      return failed(Stage::writing, failure + "; " + swapped.message());
    }
  } else if (Status placed = place(spare, path, mode); !placed) {
    return failed(Stage::placing, placed.message());
  }
  const Status flushed = fsyncDirectory(directoryOf(path));
  if (roomBytes != 0) {
    reserve::keep(path, written, roomBytes);
  }
  return flushed;
}

} // namespace qm::files
