/*
 * Picks the daemon's mode and backend URL from the environment and builds the mode's file and
 * socket paths. Each path is a fixed base plus the mode's suffix, and in most cases an ending, so
 * the two modes differ only by ".dev". The mode is read once per process, the URL at each call.
 */
#include "daemon/core/DaemonMode.h"

#include "daemon/core/BuildSettings.h"

#include <cstdlib>

namespace qm {

namespace {
constexpr std::string_view stateDirectoryBase = "/Library/Application Support/Quillmarch";
constexpr std::string_view logPathBase = "/var/log/quillmarch-daemon";
// Shared by both sockets, the lock and the lost-lines file: only their endings keep them apart, so
// each ending must stay unique.
constexpr std::string_view socketPathBase = "/var/run/com.corvanta.daemon";
} // namespace

std::optional<DaemonMode> DaemonMode::fromRawValue(std::string_view text) {
  if (text == "prod") {
    return DaemonMode(prod);
  }
  if (text == "dev") {
    return DaemonMode(dev);
  }
  return std::nullopt;
}

DaemonMode DaemonMode::fromEnvironmentValue(const char *value) {
  // The null test comes first because a string_view must not be built from a null pointer.
  return value != nullptr && std::string_view(value) == "dev" ? DaemonMode(dev) : DaemonMode(prod);
}

DaemonMode DaemonMode::current() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static const DaemonMode mode = fromEnvironmentValue(std::getenv(environmentVariable));
  return mode;
}

std::string DaemonMode::defaultBaseURL() {
  const char *value = std::getenv(apiURLVariable);
  if (value != nullptr && *value != '\0') {
    return value;
  }
  return std::string(BuildSettings::productionAPIBaseURL);
}

std::string_view DaemonMode::rawValue() const { return value_ == dev ? "dev" : "prod"; }

std::string_view DaemonMode::suffix() const { return value_ == dev ? ".dev" : ""; }

std::string DaemonMode::stateDirectory() const {
  // The suffix lands on the directory's name, so state.json keeps its name in both modes.
  return std::string(stateDirectoryBase).append(suffix());
}

std::string DaemonMode::statePath() const { return stateDirectory() + "/state.json"; }

std::string DaemonMode::logPath() const {
  return std::string(logPathBase).append(suffix()).append(".log");
}

std::string DaemonMode::livenessSocketPath() const {
  return std::string(socketPathBase).append(suffix()).append(".liveness");
}

std::string DaemonMode::socketPath() const {
  return std::string(socketPathBase).append(suffix()).append(".sock");
}

std::string DaemonMode::lostLinesPath() const {
  return std::string(socketPathBase).append(suffix()).append(".log-lost");
}

std::string DaemonMode::lockPath() const {
  return std::string(socketPathBase).append(suffix()).append(".lock");
}

} // namespace qm
