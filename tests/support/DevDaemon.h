#pragma once

// The daemon in dev mode inside the sandbox, as system tests meet it: the
// files it keeps (its state, its log and its control socket), the state a
// test seeds before it starts, the fake backend it talks to, and the ways a
// client reaches it (a program some account runs, or a connection of this
// process's own).

#include "base/files/Descriptor.h"
#include "daemon/core/BlockingState.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"
#include "support/WaitFor.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qm::testing::devDaemon {

inline const std::filesystem::path stateDir = "/Library/Application Support/Quillmarch.dev";
inline const std::filesystem::path statePath = stateDir / "state.json";
inline const std::filesystem::path logPath = "/var/log/quillmarch-daemon.dev.log";
inline const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";

// What a signed-in device left in the state before the daemon starts.
struct SeededState {
  std::string token = "system-test-token";
  // As the last frame said; the first sync sets it again.
  bool blocking = false;
};

// Writes the state a signed-in device with energy to spend left; false when
// it could not be written.
inline bool seed(const SeededState &seeded = {}) {
  std::filesystem::create_directories(stateDir);
  BlockingState state;
  state.authToken = seeded.token;
  state.deviceId = "system-test-device";
  state.shouldBlock = seeded.blocking;
  state.energy = 10;
  return BlockingState::writeChecked(state, statePath.string());
}

// The state once the daemon has synced it; nullopt before.
inline std::optional<BlockingState> synced() {
  const auto text = readText(statePath);
  auto state = text ? BlockingState::decode(*text) : std::nullopt;
  return state && state->lastSync ? state : std::nullopt;
}

// The whole log, for a failure's message and for searching.
inline std::string log() { return readText(logPath).value_or("(no log)"); }

inline bool logHas(const std::string &text) { return log().find(text) != std::string::npos; }

// A line is written as its event happens and reaches the file through the
// daemon's log pump a moment later: seeing the effect does not mean the
// line is there yet.
inline bool logShows(const std::string &text) {
  return waitFor(5, [&] { return logHas(text); });
}

inline std::size_t logCount(const std::string &text) { return count(log(), text); }

// The control socket is open for requests.
inline bool listening() { return logHas("Listening on " + socketPath); }

} // namespace qm::testing::devDaemon

namespace qm::testing {

// The native host's install path; its folder is a fresh tmpfs in the sandbox.
inline const std::filesystem::path installedHostPath =
    "/usr/libexec/quillmarch/quillmarch-native-host";

// The dev daemon `program` and a fake backend of its own, which outlives it.
struct DevDaemon {
  explicit DevDaemon(const std::string &program) : process(program, backend.baseURL()) {}

  // Whether it listens on its socket within `seconds`.
  static bool listening(double seconds = 20) {
    return waitFor(seconds, [] { return devDaemon::listening(); });
  }

  fakes::FakeBackend backend;
  DaemonProcess process;
};

// `request` sent by the client `program` run as `uid` (root as it is, any
// other account with its group the same number and no others); the reply it
// printed.
inline std::string ask(uid_t uid, const std::string &program, const std::string &request) {
  std::vector<std::string> argv{program, devDaemon::socketPath, request};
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
  devDaemon::socketPath.copy(address.sun_path, devDaemon::socketPath.size());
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
