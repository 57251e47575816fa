/*
 * Sets up a Unix stream socket at a path and takes connections from it. open removes the old path
 * entry first, since bind fails on an existing one, then creates, binds and listens. A step that
 * fails returns its name and errno, and the descriptor owner closes the socket on the way out.
 */
#include "base/net/UnixStreamListener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qm::net {

std::variant<UnixStreamListener, UnixStreamListener::Refused>
UnixStreamListener::open(const std::string &path, int backlog, mode_t mode) {
  using Step = Refused::Step;
  ::unlink(path.c_str());
  files::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    return Refused{Step::create, errno};
  }
  const int fd = socket.get();
  // Accepted sockets inherit it, so each request carries its writer's
  // credentials.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() > maxPathBytes - 1 || path.find('\0') != std::string::npos) {
    return Refused{Step::bind, ENAMETOOLONG};
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    return Refused{Step::bind, errno};
  }
  ::chmod(path.c_str(), mode);
  // Clients cannot connect before listen, so the chmod comes ahead of it.
  if (::listen(fd, backlog) != 0) {
    return Refused{Step::listen, errno};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return UnixStreamListener(std::move(socket));
}

UnixStreamListener::Accepted UnixStreamListener::accept() const {
  // On Linux the accepted socket does not inherit O_NONBLOCK, so it blocks unless asked otherwise
  // here.
  files::Descriptor connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // errno is saved before another call can change it.
  const int error = connection ? 0 : errno;
  return {std::move(connection), error};
}

} // namespace qm::net
