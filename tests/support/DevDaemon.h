#pragma once

// The files of the daemon in dev mode, as a system test inside the sandbox
// seeds and reads them: its state, its log and its control socket.

#include "daemon/core/BlockingState.h"
#include "support/SandboxedTest.h"
#include "support/WaitFor.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::testing::devDaemon {

inline const std::filesystem::path stateDir = "/Library/Application Support/Quillmarch.dev";
inline const std::filesystem::path statePath = stateDir / "state.json";
inline const std::filesystem::path logPath = "/var/log/quillmarch-daemon.dev.log";
inline constexpr const char *socketPath = "/var/run/com.corvanta.daemon.dev.sock";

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

inline std::size_t logCount(const std::string &text) {
  const std::string all = log();
  std::size_t count = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// The control socket is open for requests.
inline bool listening() { return logHas(std::string("Listening on ") + socketPath); }

} // namespace qm::testing::devDaemon
