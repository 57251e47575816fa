#include "daemon/core/StandardDescriptors.h"

#include "base/files/Descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qm::StandardDescriptors {

namespace {

int openNull() { return ::open("/dev/null", O_RDWR | O_NOCTTY); }

} // namespace

void openNullOnClosed() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is taken, so this lands on `fd` itself, which
    // then stays open for the process's life.
    files::Descriptor opened(openNull());
    if (opened.get() == fd) {
      opened.release();
    } else if (opened.valid()) {
      ::dup2(opened.get(), fd);
    }
  }
}

int movedAbove(int fd) {
  if (fd > STDERR_FILENO || fd < 0) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

void nullOverOutputs() {
  const files::Descriptor null(movedAbove(openNull()));
  if (!null.valid()) {
    return;
  }
  ::dup2(null.get(), STDOUT_FILENO);
  ::dup2(null.get(), STDERR_FILENO);
}

} // namespace qm::StandardDescriptors
