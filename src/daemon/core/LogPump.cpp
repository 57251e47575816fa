#include "daemon/core/LogPump.h"

#include "base/text/Utf8.h"
#include "base/time/TimeFormat.h"
#include "daemon/core/StandardDescriptors.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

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

void LogPump::emit(std::string_view line) {
  const std::string text = utf8::withReplacements(line);
  if (journal_) {
    journal_->write(text);
  }
  std::string record = "[";
  record += timefmt::formatLogStamp(clocks_->wallNs());
  record += "] ";
  record += text;
  record += '\n';
  rotateIfNeeded(record.size());
  if (fd_ < 0) {
    fd_ = openLogFile(path_, access_);
    if (fd_ < 0) {
      return;
    }
  }
  writeAll(fd_, record);
  bytesWritten_ += record.size();
  carryOver_.wrote(record, text);
}

void LogPump::rotateIfNeeded(std::uint64_t adding) {
  if (path_.empty() || bytesWritten_ + adding <= rotationThreshold) {
    return;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const std::string rotated = path_ + ".1";
  ::unlink(rotated.c_str());
  std::rename(path_.c_str(), rotated.c_str());
  fd_ = openLogFile(path_, access_);
  bytesWritten_ = 0;
  const std::string carried = carryOver_.carried();
  if (fd_ < 0 || carried.empty()) {
    return;
  }
  const std::string marker =
      "[" + timefmt::formatLogStamp(clocks_->wallNs()) + "] " + std::string(rotationMarker) + "\n";
  writeAll(fd_, marker + carried);
  bytesWritten_ = marker.size() + carried.size();
}

} // namespace qm
