#include "base/files/AtomicFile.h"
#include "base/files/WriteSteps.h"

#include "base/crypto/Random.h"
#include "base/crypto/Sha256.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files {

namespace {

using steps::directoryOf;
using steps::errnoText;
using steps::fsyncDirectory;
using steps::writeAll;

std::string baseNameOf(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes what `produce` hands on to the new file `file` at `path`: 0, or the
// errno of the first write that failed (the runs after it are dropped). When
// `produce` throws, the file is closed and removed before the exception goes
// on.
int produceInto(Descriptor &file, const std::string &path, const Producer &produce) {
  int error = 0;
  try {
    produce([fd = file.get(), &error](std::string_view run) {
      if (error == 0 && !writeAll(fd, run)) {
        error = errno != 0 ? errno : EIO;
      }
    });
  } catch (...) {
    file.reset();
    ::unlink(path.c_str());
    throw;
  }
  return error;
}

Producer bytesOf(std::string_view bytes) {
  return [bytes](const WriteRun &write) { write(bytes); };
}

// Creates `path` exclusively and reports whether it existed already, so the
// caller can pick another temporary name.
Status createAndWrite(const std::string &path, const Producer &produce, mode_t mode,
                      bool &alreadyExisted) {
  alreadyExisted = false;
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) {
    alreadyExisted = errno == EEXIST;
    return Status::error(errnoText("cannot create", path, errno));
  }
  std::string failure;
  // The umask may have narrowed the mode given to open(); fchmod makes it
  // exact. The file was created with at most that mode, so it never was
  // wider than asked for.
  if (::fchmod(file.get(), mode) != 0) {
    failure = errnoText("cannot set mode of", path, errno);
  } else if (const int error = produceInto(file, path, produce); error != 0) {
    failure = errnoText("cannot write", path, error);
  } else if (::fsync(file.get()) != 0) {
    failure = errnoText("cannot flush", path, errno);
  }
  if (const int error = file.close(); error != 0 && failure.empty()) {
    failure = errnoText("cannot close", path, error);
  }
  if (!failure.empty()) {
    ::unlink(path.c_str());
    return Status::error(failure);
  }
  return Status::ok();
}

Status replace(const std::string &path, const Producer &produce, mode_t mode, bool durable) {
  mode &= 07777;
  const std::string directory = directoryOf(path);
  const std::string prefix = directory + "/." + baseNameOf(path) + ".tmp.";
  // A random suffix makes the name unique per call, so concurrent writers
  // never meet; a taken name (even a planted symlink) is simply skipped.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string temporary = prefix + crypto::toHex(crypto::randomBytes(8));
    bool alreadyExisted = false;
    Status created = createAndWrite(temporary, produce, mode, alreadyExisted);
    if (alreadyExisted) {
      continue;
    }
    if (!created) {
      return created;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      int error = errno;
      ::unlink(temporary.c_str());
      return Status::error(errnoText("cannot rename into", path, error));
    }
    return durable ? fsyncDirectory(directory) : Status::ok();
  }
  return Status::error("cannot create a temporary file beside " + path);
}

} // namespace

Status writeNewFile(const std::string &path, std::string_view bytes, mode_t mode) {
  bool alreadyExisted = false;
  return createAndWrite(path, bytesOf(bytes), mode & 07777, alreadyExisted);
}

Status atomicWrite(const std::string &path, std::string_view bytes, mode_t mode) {
  return replace(path, bytesOf(bytes), mode, false);
}

Status atomicWriteDurable(const std::string &path, std::string_view bytes, mode_t mode) {
  return replace(path, bytesOf(bytes), mode, true);
}

Status atomicWriteDurable(const std::string &path, const Producer &produce, mode_t mode) {
  return replace(path, produce, mode, true);
}

std::string producedBytes(const Producer &produce) {
  std::string bytes;
  produce([&bytes](std::string_view run) { bytes += run; });
  return bytes;
}

std::optional<std::string> readOpenFile(int fd, std::size_t maxBytes, int *error,
                                        std::optional<uid_t> owner) {
  auto fail = [error](int code) -> std::optional<std::string> {
    if (error != nullptr) {
      *error = code;
    }
    return std::nullopt;
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(EINVAL);
  }
  if (owner && info.st_uid != *owner) {
    return fail(EPERM);
  }
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    return fail(EFBIG);
  }
  // Read to the end rather than trusting st_size: the file may grow, and
  // kernel files report size 0. One byte past the bound shows it is larger.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    if (got == 0) {
      return bytes;
    }
    if (static_cast<std::size_t>(got) > maxBytes - bytes.size()) {
      return fail(EFBIG);
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> readFile(const std::string &path, std::size_t maxBytes, Links links,
                                    int *error, std::optional<uid_t> owner) {
  // O_NONBLOCK keeps a FIFO planted at `path` from blocking the open; it has
  // no effect on regular files.
  const int noFollow = links == Links::refuse ? O_NOFOLLOW : 0;
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow));
  if (!file) {
    if (error != nullptr) {
      *error = errno;
    }
    return std::nullopt;
  }
  return readOpenFile(file.get(), maxBytes, error, owner);
}

bool exists(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

} // namespace qm::files
