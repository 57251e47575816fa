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

std::optional<std::string> sha256OfOpenFile(int fd) {
  crypto::Sha256Stream hash;
  if (!readWhole(fd, [&](std::string_view bytes, off_t) { hash.add(bytes); })) {
    return std::nullopt;
  }
  return hash.finishHex();
}

std::optional<ContentShape> contentShapeOfOpenFile(int fd) {
  crypto::Sha256Stream hash;
  ContentShape shape;
  std::int64_t size = 0;
  const std::int64_t page = FileSample::pageBytes;
  const bool read = readWhole(fd, [&](std::string_view bytes, off_t at) {
    hash.add(bytes);
    // Chunks start on page boundaries: each page is judged whole, the last
    // one as far as the file goes.
    for (std::size_t from = 0; from < bytes.size(); from += static_cast<std::size_t>(page)) {
      const auto part = bytes.substr(from, static_cast<std::size_t>(page));
      shape.addPage(part.data(), part.size());
    }
    size = static_cast<std::int64_t>(at) + static_cast<std::int64_t>(bytes.size());
  });
  if (!read) {
    return std::nullopt;
  }
  shape.sha256 = hash.finishHex();
  // The sample as the files compared with it are sampled, holes left out:
  // a program's holes tell nothing of another file's.
  auto sample = sampleOfOpenFile(fd, size, 0);
  if (!sample) {
    return std::nullopt;
  }
  // Every page is known: the other file's draw picks which to compare.
  sample->firstHole.reset();
  sample->drawn.clear();
  shape.sample = sample;
  return shape;
}

std::optional<FileSample> sampleOfOpenFile(int fd, std::int64_t size, std::uint64_t fileKey) {
  const std::int64_t page = FileSample::pageBytes;
  const auto head = readAt(fd, 0, std::min(page, size));
  const std::int64_t tailAt = std::max<std::int64_t>(0, size - page);
  const auto tail = readAt(fd, tailAt, size - tailAt);
  if (!head || !tail) {
    return std::nullopt;
  }
  FileSample sample{pageHash(head->data(), head->size()), pageHash(tail->data(), tail->size()),
                    std::nullopt};
  for (const std::int64_t index : drawnPages(size, fileKey)) {
    const auto bytes = readAt(fd, index * page, page);
    if (!bytes) {
      return std::nullopt;
    }
    sample.drawn.emplace_back(index, pageHash(bytes->data(), bytes->size()));
  }
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (hole >= 0 && hole < size) {
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    sample.firstHole = std::pair<std::int64_t, std::int64_t>(hole, data < 0 ? size : data);
  }
  return sample;
}

} // namespace qm::platform
