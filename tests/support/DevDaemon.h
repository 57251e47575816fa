#pragma once

// The daemon in dev mode inside the sandbox, as tests of its control socket
// meet it: its socket and log, the fake backend it talks to, and the ways a
// client reaches it (a program some account runs, or a connection of this
// process's own).

#include "base/files/Descriptor.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qm::testing {

inline const std::string devSocketPath = "/var/run/com.corvanta.daemon.dev.sock";
inline const std::filesystem::path devLogPath = "/var/log/quillmarch-daemon.dev.log";
// The native host's install path; its folder is a fresh tmpfs in the sandbox.
inline const std::filesystem::path installedHostPath =
    "/usr/libexec/quillmarch/quillmarch-native-host";

inline std::string devLog() { return readText(devLogPath).value_or("(no log)"); }

inline bool devLogHas(const std::string &text) {
  const auto log = readText(devLogPath);
  return log && log->find(text) != std::string::npos;
}

// The dev daemon `program` and a fake backend of its own, which outlives it.
struct DevDaemon {
  explicit DevDaemon(const std::string &program) : process(program, backend.baseURL()) {}

  // Whether it listens on its socket within `seconds`.
  static bool listening(double seconds = 20) {
    return waitFor(seconds, [] { return devLogHas("Listening on " + devSocketPath); });
  }

  fakes::FakeBackend backend;
  DaemonProcess process;
};

// `request` sent by the client `program` run as `uid` (root as it is, any
// other account with its group the same number and no others); the reply it
// printed.
inline std::string ask(uid_t uid, const std::string &program, const std::string &request) {
  std::vector<std::string> argv{program, devSocketPath, request};
  return runCommand(uid == 0 ? argv : asAccount(uid, argv)).output;
}

enum class WhenQueueFull {
  wait,   // as most clients do
  refuse, // as the native host's own connection does, which never retries
};

// A connection of this process to the daemon's socket; empty when none was
// made.
inline files::Descriptor connectToDaemon(WhenQueueFull full = WhenQueueFull::wait) {
  const int flags = SOCK_CLOEXEC | (full == WhenQueueFull::refuse ? SOCK_NONBLOCK : 0);
  files::Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | flags, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  devSocketPath.copy(address.sun_path, devSocketPath.size());
  if (!connection || ::connect(connection.get(), reinterpret_cast<const sockaddr *>(&address),
                               sizeof address) != 0) {
    return {};
  }
  return connection;
}

// What `fd` gives until its writers are gone.
inline std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

} // namespace qm::testing
