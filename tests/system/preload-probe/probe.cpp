// Code a user would load into a program with LD_PRELOAD: as the program
// starts, it sends QM_PROBE_REQUEST (a request line without its newline) to
// the control socket QM_PROBE_SOCKET, and writes the reply to QM_PROBE_OUT. Built without the
// sanitizers, so any program can load it. With QM_PROBE_WAIT_FOR, the program
// waits (at most a minute) until that file exists before it asks, so that a
// test can change the program's file while it runs; QM_PROBE_OUT is made
// before the wait.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void askAsTheProgram() {
  const char *socketPath = std::getenv("QM_PROBE_SOCKET");
  const char *outPath = std::getenv("QM_PROBE_OUT");
  const char *request = std::getenv("QM_PROBE_REQUEST");
  if (socketPath == nullptr || outPath == nullptr || request == nullptr ||
      std::strlen(socketPath) >= sizeof(sockaddr_un{}.sun_path) || std::strlen(request) > 4000) {
    return;
  }
  // Made before the wait: once it is there, the program runs.
  const int out = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (const char *waitFor = std::getenv("QM_PROBE_WAIT_FOR")) {
    for (int polls = 0; polls < 1200 && ::access(waitFor, F_OK) != 0; ++polls) {
      ::usleep(50'000);
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath);
  if (out >= 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
    // One write, so the server's single read takes the whole line.
    char line[4096];
    const std::size_t length = std::strlen(request);
    std::memcpy(line, request, length);
    line[length] = '\n';
    ::send(fd, line, length + 1, MSG_NOSIGNAL);
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      [[maybe_unused]] const ssize_t ignored = ::write(out, buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (out >= 0) {
    ::close(out);
  }
}

} // namespace
