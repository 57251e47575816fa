#include "extension-support/FilterEnforcementReader.h"

#include "base/files/Descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qm {

FilterStateRead FilterStateRead::ok(FilterEnforcementState state) {
  FilterStateRead read;
  read.kind = Kind::ok;
  read.state = std::move(state);
  return read;
}

FilterStateRead FilterStateRead::untrusted(std::string reason) {
  FilterStateRead read;
  read.kind = Kind::untrusted;
  read.reason = std::move(reason);
  return read;
}

FilterStateRead FilterStateRead::missing() { return FilterStateRead{}; }

FilterStateRead FilterStateRead::corrupt() {
  FilterStateRead read;
  read.kind = Kind::corrupt;
  return read;
}

namespace FilterEnforcementReader {

namespace {

// Reads to the end, refusing more than maxBytes even if the file grew after
// it was checked.
std::optional<std::string> readBounded(int fd, std::size_t maxBytes) {
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (got == 0) {
      return bytes;
    }
    if (static_cast<std::size_t>(got) > maxBytes - bytes.size()) {
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Why an open failed, in the order the checks run: a path that is not there is
// missing, one that fails the trust checks is untrusted, anything else (a file
// that cannot be opened) corrupt.
FilterStateRead classifyOpenFailure(const std::string &path, const Options &options) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return FilterStateRead::missing();
  }
  if (auto reason = untrustedReason(static_cast<std::uint16_t>(info.st_mode), info.st_uid,
                                    options.expectedOwnerUid)) {
    return FilterStateRead::untrusted(std::move(*reason));
  }
  return FilterStateRead::corrupt();
}

} // namespace

std::optional<std::string> untrustedReason(std::uint16_t fileMode, std::uint32_t fileUID,
                                           std::uint32_t expectedOwnerUid) {
  if ((fileMode & S_IFMT) != S_IFREG) {
    return "not a regular file (symlink/other)";
  }
  if (fileUID != expectedOwnerUid) {
    return "file not root-owned";
  }
  if ((fileMode & (S_IWGRP | S_IWOTH)) != 0) {
    return "file group/other-writable";
  }
  return std::nullopt;
}

FilterStateRead read(const std::string &path, const Options &options) {
  return *readIfChanged(path, std::nullopt, options).read;
}

namespace {

FileIdentity identityOf(const struct stat &info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_ctim.tv_sec),
          static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

} // namespace

Probe probe(const std::string &path, const Options &options) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return {std::nullopt, FilterStateRead::missing()};
  }
  if (auto reason = untrustedReason(static_cast<std::uint16_t>(info.st_mode), info.st_uid,
                                    options.expectedOwnerUid)) {
    return {std::nullopt, FilterStateRead::untrusted(std::move(*reason))};
  }
  return {identityOf(info), std::nullopt};
}

namespace {

TrustedBytes readTrustedBytesOnce(const std::string &path, const Options &options) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; the
  // file-type check below refuses it.
  const files::Descriptor file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    return {std::nullopt, classifyOpenFailure(path, options), {}};
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return {std::nullopt, FilterStateRead::corrupt(), {}};
  }
  if (auto reason = untrustedReason(static_cast<std::uint16_t>(info.st_mode), info.st_uid,
                                    options.expectedOwnerUid)) {
    return {std::nullopt, FilterStateRead::untrusted(std::move(*reason)), {}};
  }
  const FileIdentity identity = identityOf(info);
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > options.maxBytes) {
    return {identity, FilterStateRead::corrupt(), {}};
  }
  auto bytes = readBounded(file.get(), options.maxBytes);
  if (!bytes) {
    return {identity, FilterStateRead::corrupt(), {}};
  }
  // The writer reuses the file a swap took out of place: one that changed
  // while it was read may hold two writes' bytes, and is read again.
  struct stat after {};
  if (::fstat(file.get(), &after) != 0 || identityOf(after) != identity) {
    return {std::nullopt, std::nullopt, {}};
  }
  return {identity, std::nullopt, std::move(*bytes)};
}

} // namespace

TrustedBytes readTrustedBytes(const std::string &path, const Options &options) {
  constexpr int kAttempts = 4;
  TrustedBytes read;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    read = readTrustedBytesOnce(path, options);
    if (read.identity || read.failure) {
      return read;
    }
  }
  return {std::nullopt, FilterStateRead::corrupt(), {}};
}

IdentifiedRead readIfChanged(const std::string &path, const std::optional<FileIdentity> &known,
                             const Options &options) {
  // The common case costs one lstat: the path still names the very file
  // decoded last time (same inode, size and change time), and that file
  // still passes the checks. Anything else is opened and checked through
  // its descriptor.
  if (known) {
    const Probe probed = probe(path, options);
    if (probed.identity == known) {
      return {*known, std::nullopt};
    }
  }
  TrustedBytes read = readTrustedBytes(path, options);
  if (read.failure) {
    return {read.identity, std::move(read.failure)};
  }
  if (known && *known == read.identity) {
    return {read.identity, std::nullopt};
  }
  auto state = FilterEnforcementState::decodeTrusted(read.bytes);
  if (!state) {
    return {read.identity, FilterStateRead::corrupt()};
  }
  return {read.identity, FilterStateRead::ok(std::move(*state))};
}

} // namespace FilterEnforcementReader
} // namespace qm
