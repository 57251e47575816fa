#include "daemon/core/StandardDescriptors.h"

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
    // The lowest free number is taken, so this lands on `fd` itself.
    const int opened = openNull();
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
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
  const int null = movedAbove(openNull());
  if (null < 0) {
    return;
  }
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

} // namespace qm::StandardDescriptors
