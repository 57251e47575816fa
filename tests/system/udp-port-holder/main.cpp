// What an ordinary user can run to take every free ephemeral UDP port of the
// machine's network, and with --tcp-too every TCP one as well: IPv4 sockets
// bound to port 0 until the kernel has no port left, in as many processes
// as the limit of open files asks, each holding its sockets until the
// program is killed (the helpers die with it), and any port freed meanwhile
// taken too, every 50 ms. Once a bind first fails for want of a port it
// writes "full N" (N ports held) to REPORT.
//
//   qm-udp-port-holder REPORT [--tcp-too]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

enum class Ended { noPortLeft, noDescriptorLeft };

// Binds sockets of `type` until one fails; how many were bound and why it
// ended.
Ended bindUntilRefused(int type, long &held) {
  for (;;) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return Ended::noDescriptorLeft;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
      ::close(fd);
      return Ended::noPortLeft;
    }
    ++held;
  }
}

// UDP ports, then TCP ones when asked: it has ended for want of a port only
// once each kind it takes has.
Ended bindEveryKind(bool tcpToo, long &held) {
  const Ended udp = bindUntilRefused(SOCK_DGRAM, held);
  if (udp != Ended::noPortLeft || !tcpToo) {
    return udp;
  }
  return bindUntilRefused(SOCK_STREAM, held);
}

} // namespace

int main(int argc, char **argv) {
  const bool tcpToo = argc == 3 && std::strcmp(argv[2], "--tcp-too") == 0;
  if (argc != 2 && !tcpToo) {
    std::fputs("usage: qm-udp-port-holder REPORT [--tcp-too]\n", stderr);
    return 64;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Each helper reports its count through the pipe and holds on.
  int counts[2];
  if (::pipe(counts) != 0) {
    return 1;
  }
  long held = 0;
  for (;;) {
    const pid_t helper = ::fork();
    if (helper < 0) {
      return 1;
    }
    if (helper == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) {
        ::_exit(0);
      }
      long mine = 0;
      const Ended ended = bindEveryKind(tcpToo, mine);
      const long message[2] = {mine, ended == Ended::noPortLeft ? 1L : 0L};
      if (::write(counts[1], message, sizeof message) != sizeof message) {
        ::_exit(1);
      }
      for (;;) {
        ::usleep(50'000);
        if (ended == Ended::noPortLeft) {
          bindEveryKind(tcpToo, mine);
        }
      }
    }
    long message[2];
    if (::read(counts[0], message, sizeof message) != sizeof message) {
      return 1;
    }
    held += message[0];
    if (message[1] == 1 || message[0] == 0) {
      break;
    }
  }
  if (FILE *report = std::fopen(argv[1], "w")) {
    std::fprintf(report, "full %ld\n", held);
    std::fclose(report);
  }
  for (;;) {
    ::pause();
  }
}
