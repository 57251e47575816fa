#pragma once

// A virtual X display for tests of the app's window: Xvfb picks a free
// display number and tells it through -displayfd; DISPLAY is set for the
// test and the programs it starts. Stopped with the test.

#include "base/files/Descriptor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::testing {

class XvfbDisplay {
public:
  XvfbDisplay() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    // The write end has no close-on-exec: Xvfb writes its display number to it.
    files::Descriptor readEnd(pipeFds[0]);
    files::Descriptor writeEnd(pipeFds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      readEnd.reset();
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string fd = std::to_string(writeEnd.get());
      if (::geteuid() == 0) {
        // Its lock file and socket folder on a /tmp of its own: the host's
        // /tmp is shared with the sandbox and gains nothing. Clients reach
        // it through its abstract socket, private to the network namespace.
        ::execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "/bin/sh",
                "-c", "mount -t tmpfs -o mode=1777 qm-x11 /tmp && exec /usr/bin/Xvfb \"$@\"",
                "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-nolisten", "tcp",
                "-noreset", static_cast<char *>(nullptr));
      }
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24",
              "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
      ::_exit(127);
    }
    writeEnd.reset();
    pollfd ready{readEnd.get(), POLLIN, 0};
    std::string number;
    char buffer[32] = {};
    // The number arrives once the server accepts clients.
    while (::poll(&ready, 1, 20000) == 1) {
      const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      number.append(buffer, static_cast<std::size_t>(got));
      if (number.find('\n') != std::string::npos) {
        break;
      }
    }
    readEnd.reset();
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) {
      number.pop_back();
    }
    if (number.empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return;
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
  }
  ~XvfbDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  XvfbDisplay(const XvfbDisplay &) = delete;
  XvfbDisplay &operator=(const XvfbDisplay &) = delete;

  const std::string &name() const { return name_; }
  bool ok() const { return !name_.empty(); }

private:
  pid_t pid_ = -1;
  std::string name_;
};

} // namespace qm::testing
