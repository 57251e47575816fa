/*
 * Hashes an open file, whole or up to several lengths, and lets a shape reader pick through its
 * bytes. Reads name their own offset through pread, so the descriptor's position is neither used
 * nor moved, and the caller still has to close it. An interrupted read is tried again at the same
 * offset; another error gives up the whole result. For a content shape the file is first streamed
 * once for its digest and size, then read again wherever shapeRead asks.
 */
#include "platform/linux/FileDigest.h"

#include "base/crypto/Sha256.h"

#include <algorithm>
#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// Reads all of `length` bytes at `at` unless the file ends first.
std::optional<std::string> readAt(int fd, std::int64_t at, std::int64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t one = ::pread(fd, bytes.data() + got, bytes.size() - got,
                                static_cast<off_t>(at + static_cast<std::int64_t>(got)));
    if (one < 0 && errno == EINTR) {
      continue;
    }
    if (one < 0) {
      return std::nullopt;
    }
    if (one == 0) {
      break;
    }
    got += static_cast<std::size_t>(one);
  }
  // A file that ends early gives fewer bytes than asked, so the caller tells it by the size;
  // nullopt is kept for errors.
  bytes.resize(got);
  return bytes;
}

// Calls `chunk` with the file's bytes in order, from its start to its end.
template <class Chunk> bool readWhole(int fd, const Chunk &chunk) {
  std::string buffer(1024 * 1024, '\0');
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    chunk(std::string_view(buffer.data(), static_cast<std::size_t>(got)), at);
    at += got;
  }
}

} // namespace

ReadAt readerOf(int fd) {
  // The reader holds just the descriptor's number: use it only while the caller keeps `fd` open.
  return [fd](std::int64_t at, std::int64_t length) { return readAt(fd, at, length); };
}

std::optional<std::string> sha256OfOpenFile(int fd) {
  crypto::Sha256Stream hash;
  if (!readWhole(fd, [&](std::string_view bytes, off_t) { hash.add(bytes); })) {
    return std::nullopt;
  }
  return hash.finishHex();
}

std::optional<std::map<std::int64_t, std::string>>
prefixSha256sOfOpenFile(int fd, const std::vector<std::int64_t> &lengths) {
  std::map<std::int64_t, std::unique_ptr<crypto::Sha256Stream>> hashes;
  for (const std::int64_t length : lengths) {
    if (length > 0) {
      // A length given twice shares one hash, and the map's order puts the longest last.
      hashes.try_emplace(length, std::make_unique<crypto::Sha256Stream>());
    }
  }
  std::map<std::int64_t, std::string> digests;
  if (hashes.empty()) {
    return digests;
  }
  const std::int64_t longest = hashes.rbegin()->first;
  std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(longest, 1024 * 1024)), '\0');
  std::int64_t at = 0;
  while (at < longest) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(longest - at, static_cast<std::int64_t>(buffer.size())));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    for (auto &[length, hash] : hashes) {
      // With lengths 1 and 4096 and a first read of 4096 bytes, the hash for 1 takes min(4096, 1 -
      // 0) = 1 byte and is passed over from then on.
      if (length > at) {
        hash->add(std::string_view(buffer.data(),
                                   static_cast<std::size_t>(std::min<std::int64_t>(got, length - at))));
      }
    }
    at += got;
  }
  for (auto &[length, hash] : hashes) {
    // A hash whose length lies past the file's end has seen too few bytes, so its length is left
    // out.
    if (length <= at) {
      digests.emplace(length, hash->finishHex());
    }
  }
  return digests;
}

std::optional<ContentShape> contentShapeOfOpenFile(int fd, const ShapeRead &shapeRead) {
  crypto::Sha256Stream hash;
  std::int64_t size = 0;
  const bool read = readWhole(fd, [&](std::string_view bytes, off_t at) {
    hash.add(bytes);
    // Counted from the bytes hashed, so size and digest agree even if the file grows meanwhile.
    size = static_cast<std::int64_t>(at) + static_cast<std::int64_t>(bytes.size());
  });
  if (!read) {
    return std::nullopt;
  }
  return shapeRead(readerOf(fd), size, hash.finishHex());
}

} // namespace qm::platform
