// A control-socket client for the system tests: sends one request line and
// prints the reply. Copied to an install path, it stands for an installed
// program of the system; run from the build tree, for any other program.
//
//   qm-control-client SOCKET REQUEST
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Installed set-group-ID, or run under a tracer, the process cannot be
// inspected by the leak checker of a sanitized build, which would then end it.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char **argv) {
  if (argc != 3 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fputs("usage: qm-control-client SOCKET REQUEST\n", stderr);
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
  const std::string line = std::string(argv[2]) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return 1;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
  }
  return 0;
}
