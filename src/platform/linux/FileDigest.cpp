#include "platform/linux/FileDigest.h"

#include "base/crypto/Sha256.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace qm::platform {

std::optional<std::string> sha256OfOpenFile(int fd) {
  crypto::Sha256Stream hash;
  std::string buffer(1024 * 1024, '\0');
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      return hash.finishHex();
    }
    hash.add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    at += got;
  }
}

} // namespace qm::platform
