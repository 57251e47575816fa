#include "daemon/core/LogPump.h"

#include "base/text/Utf8.h"
#include "base/time/TimeFormat.h"
#include "daemon/core/StandardDescriptors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm {

namespace {

// Never on fds 0-2: stdout and stderr are redirected into the pump's own
// pipe, and a log file there would feed the log back into itself. Created
// for root alone, then opened to the access the log has.
int openLogFile(const std::string &path, const LogFileAccess::Access &access) {
  const int fd = StandardDescriptors::movedAbove(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LogFileAccess::rootOnlyMode));
  if (fd >= 0) {
    LogFileAccess::apply(fd, access);
  }
  return fd;
}

// Every byte, or none: a write cut short (the disk full) is taken back, so the
// file never ends inside a line. Keeps errno of the failure.
bool writeWhole(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      if (written > 0) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= written) {
          (void)!::ftruncate(fd, info.st_size - static_cast<off_t>(written));
        }
      }
      errno = error;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool outOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

} // namespace

std::unique_ptr<LogPump> LogPump::open(std::string path,
                                       std::shared_ptr<const platform::Clocks> clocks) {
  const auto access = LogFileAccess::forThisMachine();
  const int fd = openLogFile(path, access);
  if (fd < 0) {
    return nullptr;
  }
  // An earlier run's rotated file may have been written wider.
  LogFileAccess::applyToPath(path + ".1", access);
  return std::unique_ptr<LogPump>(new LogPump(std::move(path), std::move(clocks), access, fd));
}

LogPump::LogPump(std::string path, std::shared_ptr<const platform::Clocks> clocks,
                 LogFileAccess::Access access, int fd)
    : path_(std::move(path)), clocks_(std::move(clocks)), access_(access), fd_(fd),
      bytesWritten_(currentSize(fd)) {}

LogPump::~LogPump() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::uint64_t LogPump::currentSize(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

void LogPump::pump(int readFD) {
  std::string pending;
  std::vector<char> chunk(readSize);
  for (;;) {
    const ssize_t n = ::read(readFD, chunk.data(), chunk.size());
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // The bytes pending before this read hold no newline; search only the new ones.
    std::size_t searchFrom = pending.size();
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t lineStart = 0;
    for (std::size_t newline = pending.find('\n', searchFrom); newline != std::string::npos;
         newline = pending.find('\n', lineStart)) {
      emit(std::string_view(pending).substr(lineStart, newline - lineStart));
      lineStart = newline + 1;
    }
    pending.erase(0, lineStart);
    if (pending.size() > lineLimit) {
      emit(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) {
    emit(pending);
  }
  ::close(readFD);
}

std::string LogPump::stamped(std::string_view text) const {
  std::string record = "[";
  record += timefmt::formatLogStamp(clocks_->wallNs());
  record += "] ";
  record += text;
  record += '\n';
  return record;
}

void LogPump::emit(std::string_view line) {
  const std::string text = utf8::withReplacements(line);
  if (journal_) {
    journal_->write(text);
  }
  const std::string record = stamped(text);
  // Lines that could not be written are told before the next one that can.
  std::string notice;
  if (linesLost_ > 0) {
    notice = stamped("daemon log: " + std::to_string(linesLost_) + " lines could not be written (" +
                     std::strerror(lostError_) + ")");
  }
  rotateIfNeeded(notice.size() + record.size());
  if (!notice.empty() && writeWhole(fd_, notice)) {
    bytesWritten_ += notice.size();
    linesLost_ = 0;
  }
  if (writeWhole(fd_, record)) {
    bytesWritten_ += record.size();
  } else {
    ++linesLost_;
    lostError_ = errno;
  }
  // Even a line the disk refused is carried into the next file.
  carryOver_.wrote(record, text);
}

void LogPump::rotateIfNeeded(std::uint64_t adding) {
  if (path_.empty() || bytesWritten_ + adding <= rotationThreshold) {
    return;
  }
  // Until the new file is made, the old one is written on.
  beginNewFile();
}

bool LogPump::beginNewFile() {
  const std::string next = path_ + ".next";
  const std::string rotated = path_ + ".1";
  ::unlink(next.c_str());
  const auto makeNext = [&next] {
    return StandardDescriptors::movedAbove(
        ::open(next.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               LogFileAccess::rootOnlyMode));
  };
  int fd = makeNext();
  // Every inode held by others: the generation a rotation drops anyway gives
  // up its own, so the log keeps to its bound rather than grow until the
  // blocks run out.
  if (fd < 0 && outOfRoom(errno) && ::unlink(rotated.c_str()) == 0) {
    fd = makeNext();
  }
  if (fd < 0) {
    return false;
  }
  LogFileAccess::apply(fd, access_);
  const std::string carried = carryOver_.carried();
  const std::string head = carried.empty() ? std::string() : stamped(rotationMarker) + carried;
  bool headWritten = writeWhole(fd, head);
  // The generation a rotation drops anyway makes the room for the head.
  if (!headWritten && outOfRoom(errno) && ::unlink(rotated.c_str()) == 0) {
    headWritten = writeWhole(fd, head);
  }
  if (!headWritten || std::rename(path_.c_str(), rotated.c_str()) != 0) {
    ::close(fd);
    ::unlink(next.c_str());
    return false;
  }
  if (std::rename(next.c_str(), path_.c_str()) != 0) {
    std::rename(rotated.c_str(), path_.c_str());
    ::close(fd);
    ::unlink(next.c_str());
    return false;
  }
  ::close(fd_);
  fd_ = fd;
  bytesWritten_ = head.size();
  return true;
}

} // namespace qm
