#pragma once

#include "base/files/Descriptor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qm::testing {

// A message bus of our own ("session" or "system" type) with no service
// files at all, so only what a test starts on it answers and nothing can be
// started for a name.
class PrivateBus {
public:
  explicit PrivateBus(const std::string &type) {
    folder_ = ::testing::TempDir() + "bus-XXXXXX";
    if (::mkdtemp(folder_.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      return;
    }
    ::mkdir((folder_ + "/services").c_str(), 0700);
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>"
        << type
        << "</type>"
           "<listen>unix:path="
        << folder_
        << "/bus</listen>"
           "<servicedir>"
        << folder_
        << "/services</servicedir>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    // Not closed on exec: the daemon prints into the writing end.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    files::Descriptor readEnd(pipeFds[0]);
    files::Descriptor writeEnd(pipeFds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipeFds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM); // gone with the test, even when it dies
      const std::string config = "--config-file=" + folder_ + "/bus.conf";
      const std::string print = "--print-address=" + std::to_string(pipeFds[1]);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", print.c_str(),
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
    // The daemon's copy alone is left, so a daemon that never starts ends
    // the read.
    writeEnd.reset();
    // The daemon prints its address once it listens.
    char buffer[512] = {};
    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer - 1);
    address_.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!address_.empty() && address_.back() == '\n') {
      address_.pop_back();
    }
    EXPECT_FALSE(address_.empty()) << "dbus-daemon did not start";
  }

  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove((folder_ + "/bus.conf").c_str());
    ::rmdir((folder_ + "/services").c_str());
    ::rmdir(folder_.c_str());
  }

  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  const std::string &address() const { return address_; }

private:
  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
};

// A private session bus that this process's session-bus users reach.
class PrivateSessionBus : public PrivateBus {
public:
  PrivateSessionBus() : PrivateBus("session") {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
  }
};

} // namespace qm::testing
