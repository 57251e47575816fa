/*
 * Opens, writes, reads, renames and removes log files with plain system calls. LinuxLogFiles::open
 * turns the wanted way of opening into flags, moves the descriptor clear of 0-2, and hands it to
 * an OpenLogFile, which does the rest of the work on that file. Interrupted calls are retried
 * throughout the read and write loops, and failures come back as errno values, false or nullopt.
 */
#include "platform/linux/LinuxLogFiles.h"

#include "base/files/Descriptor.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// `fd` itself when it is above 2, else a close-on-exec copy above 2 (the
// number on 0-2 let go); keeps the errno of a failed open.
files::Descriptor aboveStandardOutputs(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return files::Descriptor(fd);
  }
  // `low` lets go of its number on return, after fcntl has taken the lowest free one from 3 up.
  const files::Descriptor low(fd);
  return files::Descriptor(::fcntl(low.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

class OpenLogFile : public LogFiles::File {
public:
  explicit OpenLogFile(files::Descriptor fd) : fd_(std::move(fd)) {}

  std::uint64_t size() const override {
    struct stat info {};
    // A failed fstat gives 0, the same answer as an empty file.
    if (::fstat(fd_.get(), &info) != 0 || info.st_size < 0) {
      return 0;
    }
    return static_cast<std::uint64_t>(info.st_size);
  }

  // Returns 0 once all bytes are written, continuing after short writes; otherwise the error,
  // after trying to cut off the part already added.
  int appendWhole(std::string_view bytes) override {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        // Taken before takeBack, whose own calls can overwrite errno. A write of 0 bytes sets no
        // errno, so it is reported as a full disk.
        const int error = n < 0 ? errno : ENOSPC;
        takeBack(written);
        return error;
      }
      written += static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Bytes written before a failure stay in place, unlike in appendWhole. The descriptor must be
  // without O_APPEND, as `records` opens it: Linux's pwrite appends whatever the offset when that
  // flag is set.
  int writeAt(std::uint64_t offset, std::string_view bytes) override {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::pwrite(fd_.get(), bytes.data() + written, bytes.size() - written,
                                 static_cast<off_t>(offset + written));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return n < 0 ? errno : ENOSPC;
      }
      written += static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Gives the whole range or nothing: 10 bytes asked at offset 95 of a 100-byte file get 5, then
  // end of file, and so nullopt.
  std::optional<std::string> readAt(std::uint64_t offset, std::size_t count) const override {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n =
          ::pread(fd_.get(), bytes.data() + got, count - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return std::nullopt;
      }
      got += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  bool isRegular() const override {
    struct stat info {};
    return ::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode);
  }
  bool changeMode(mode_t mode) override { return ::fchmod(fd_.get(), mode) == 0; }
  bool changeOwner(gid_t group) override { return ::fchown(fd_.get(), 0, group) == 0; }

private:
  // Counts on the bytes being the last in the file: with 30 of them in a file now 130 long, it
  // truncates to 100. A failed truncation is ignored, as the caller already reports the write's
  // error.
  void takeBack(std::size_t written) {
    if (written == 0) {
      return;
    }
    struct stat info {};
    if (::fstat(fd_.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= written) {
      (void)!::ftruncate(fd_.get(), info.st_size - static_cast<off_t>(written));
    }
  }

  files::Descriptor fd_;
};

int openFlags(LogFiles::Open how) {
  switch (how) {
  case LogFiles::Open::appending:
    return O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  case LogFiles::Open::fresh:
    // O_EXCL makes the open fail if the name is already there, even as a link.
    return O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  case LogFiles::Open::existing:
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    return O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  case LogFiles::Open::records:
    return O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
}

} // namespace

LogFiles::Opened LinuxLogFiles::open(const std::string &path, Open how, mode_t mode) {
  files::Descriptor fd = aboveStandardOutputs(::open(path.c_str(), openFlags(how), mode));
  // errno still belongs to the failed open or copy, so no other call may come in between.
  if (!fd) {
    return {nullptr, errno};
  }
  return {std::make_unique<OpenLogFile>(std::move(fd)), 0};
}

int LinuxLogFiles::remove(const std::string &path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

bool LinuxLogFiles::rename(const std::string &from, const std::string &to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// Zero means end of input, or an empty `into`; nullopt is an error other than an interruption.
std::optional<std::size_t> LinuxLogFiles::read(int input, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(input, into.data(), into.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

} // namespace qm::platform
