#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Prod or dev. The mode decides every path that identifies an installation,
// so a dev daemon and a prod daemon never share files.
class DaemonMode {
public:
  enum Value { prod, dev };

  static constexpr const char *environmentVariable = "QUILLMARCH_DAEMON_MODE";
  static constexpr const char *apiURLVariable = "QUILLMARCH_API_URL";

  constexpr DaemonMode(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Exactly "prod" or "dev" (case-sensitive); nullopt for any other text.
  static std::optional<DaemonMode> fromRawValue(std::string_view text);
  // The mode an environment value selects: exactly "dev" is dev, anything
  // else (and an absent variable) is prod.
  static DaemonMode fromEnvironmentValue(const char *value);
  // The process's mode, read from the environment at the first call and fixed
  // for the life of the process.
  static DaemonMode current();

  // "QUILLMARCH_API_URL" when present and not empty, else the built-in
  // production URL. Read from the environment at every call.
  static std::string defaultBaseURL();

  std::string_view rawValue() const;
  // "" in prod, ".dev" in dev.
  std::string_view suffix() const;
  std::string stateDirectory() const;
  std::string statePath() const;
  std::string logPath() const;
  std::string socketPath() const;
  // Where the content filter connects to tell the daemon alive.
  std::string livenessSocketPath() const;
  // Held by the mode's one running daemon, beside its socket.
  std::string lockPath() const;
  // What the log could not write, beside the socket too: on the memory file
  // system only root writes, which a full disk leaves alone.
  std::string lostLinesPath() const;

private:
  Value value_;
};

} // namespace qm

template <> struct std::hash<qm::DaemonMode> {
  std::size_t operator()(qm::DaemonMode mode) const noexcept {
    return std::hash<std::string_view>{}(mode.rawValue());
  }
};
