// The tunnel registry's operations on real sockets.
#include "daemon/proxy/TunnelRegistry.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace qm {

namespace {

void logFailure(const log::Sink &log, const char *what, int fd, int error) {
  log(std::string("TunnelRegistry: ") + what + " failed on fd " + std::to_string(fd) + ": " +
      std::strerror(error));
}

} // namespace

TunnelRegistry::SocketOps TunnelRegistry::SocketOps::real(log::Sink log) {
  SocketOps ops;
  ops.armAbortive = [log](int fd) {
    if (fd < 0) {
      return;
    }
    // Linger on with a zero time makes the later close drop unsent data and reset the connection,
    // so this must be set before the descriptor is closed.
    const linger abortive{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
      logFailure(log, "SO_LINGER arm", fd, errno);
    }
  };
  ops.shutdownRDWR = [log](int fd) {
    if (fd < 0) {
      return;
    }
    if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      logFailure(log, "shutdown", fd, errno);
    }
  };
  ops.close = [log](files::Descriptor fd) {
    if (!fd) {
      return;
    }
    // The number is read first, for the log line, since the descriptor gives it up on closing.
    // Closing explicitly returns the error.
    const int number = fd.get();
    if (const int error = fd.close(); error != 0) {
      logFailure(log, "close", number, error);
    }
  };
  return ops;
}

TunnelRegistry::SocketOps TunnelRegistry::SocketOps::inert() {
  // The descriptor passed by value is still closed, by its own destructor as the call ends.
  return {[](int) {}, [](int) {}, [](files::Descriptor) {}};
}

} // namespace qm
