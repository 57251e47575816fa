#include "base/files/Descriptor.h"

#include <cerrno>

#include <unistd.h>

namespace qm::files {

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

Descriptor::~Descriptor() { reset(); }

void Descriptor::reset(int fd) noexcept {
  const int held = fd_;
  fd_ = fd < 0 ? -1 : fd;
  if (held >= 0 && held != fd_) {
    // A caller may still read the errno of the failure that made it let go.
    const int saved = errno;
    ::close(held);
    errno = saved;
  }
}

int Descriptor::close() noexcept {
  const int held = release();
  if (held < 0) {
    return 0;
  }
  // Never retried: Linux frees the number even when close is interrupted.
  return ::close(held) == 0 ? 0 : errno;
}

} // namespace qm::files
