// A client that connects to the control socket, sends its request and then
// execs another program, racing the daemon's check of who sent it: a child
// keeps the connection and writes the reply to OUT.
//
//   qm-exec-race SOCKET REQUEST OUT PROGRAM [ARGUMENT...]
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char **argv) {
  if (argc < 5 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fputs("usage: qm-exec-race SOCKET REQUEST OUT PROGRAM [ARGUMENT...]\n", stderr);
    return 64;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, argv[1]);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  // The reader is forked first, so nothing stands between the write and
  // the exec.
  if (::fork() == 0) {
    const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      [[maybe_unused]] const ssize_t ignored = ::write(out, buffer, static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  const std::string line = std::string(argv[2]) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return 1;
  }
  ::execv(argv[4], argv + 4);
  std::perror("execv");
  return 1;
}
