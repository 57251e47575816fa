#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm::platform {

// The file-system side of a log fed by a stream of lines: its input read,
// its files opened for appending, written a record at a time, given their
// owner and mode, and moved by name at rotation. What a record holds, when
// the log rotates and who may read it are the caller's decisions.
class LogFiles {
public:
  // One open file of the log. None is ever on fds 0-2: a log is where a
  // program's standard output goes, and a file there would feed itself.
  class File {
  public:
    virtual ~File() = default;
    // Its size now; 0 when it cannot be read.
    virtual std::uint64_t size() const = 0;
    // Appends every byte of `bytes` or none: a write cut short (the disk
    // full) is taken back, so the file never ends inside a record. 0, or
    // the errno of the failure.
    virtual int appendWhole(std::string_view bytes) = 0;
    // Writes every byte of `bytes` at `offset`, past the end too. 0, or the
    // errno of the failure.
    virtual int writeAt(std::uint64_t offset, std::string_view bytes) = 0;
    // `count` bytes at `offset`; none when the file holds fewer there.
    virtual std::optional<std::string> readAt(std::uint64_t offset, std::size_t count) const = 0;
    virtual bool isRegular() const = 0;
    virtual bool changeMode(mode_t mode) = 0;
    // Gives the file to root and `group`.
    virtual bool changeOwner(gid_t group) = 0;
  };

  enum class Open {
    // For appending; created with the mode given when missing.
    appending,
    // For appending, made anew with the mode given: fails when anything is
    // at the path, a link included.
    fresh,
    // Whatever is at the path, no link followed and without waiting on it,
    // only to look at it and change its access.
    existing,
    // For reading and writing in place; created with the mode given when
    // missing; no link followed.
    records,
  };
  struct Opened {
    std::unique_ptr<File> file;
    // The errno of a failed open; 0 when `file` is there.
    int error = 0;
  };

  virtual ~LogFiles() = default;
  virtual Opened open(const std::string &path, Open how, mode_t mode) = 0;
  // 0, or the errno of the failure (ENOENT when nothing was there).
  virtual int remove(const std::string &path) = 0;
  virtual bool rename(const std::string &from, const std::string &to) = 0;
  // Reads what `input` holds next into `into`: the count of bytes, 0 at its
  // end, none on a failure (an interrupted read is tried again).
  virtual std::optional<std::size_t> read(int input, std::span<char> into) = 0;
};

} // namespace qm::platform
