#pragma once

#include "app/device-setup/RemovalSnapshot.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qm {

// Why a request to the daemon failed. `connectionFailed` and `sendFailed`
// mean nobody is listening; the rest mean the daemon answered badly.
struct DaemonError {
  enum class Kind {
    rejected,         // an "error" member, or no "ok" true; `text` is the daemon's error text
    connectionFailed, // no socket, path too long, refused, or a connect that timed out
    sendFailed,       // the request did not go out whole (also a peer already gone)
    invalidResponse,  // valid JSON, but not an object
    unreadableReply,  // no reply, a cut or oversized reply, not JSON, or a status the app cannot
                      // read
  };

  Kind kind = Kind::connectionFailed;
  std::string text;
  // An unreadable status that was the daemon's refusal: its "error" text.
  std::string refusal;
  // The removal status a refused poll was still told (this app moved away
  // while it runs); none when the refusal carried none that reads.
  std::optional<RemovalSnapshot> removal;

  static DaemonError rejected(std::string text) {
    return {Kind::rejected, std::move(text), {}, {}};
  }
  static DaemonError connectionFailed() { return {Kind::connectionFailed, {}, {}, {}}; }
  static DaemonError sendFailed() { return {Kind::sendFailed, {}, {}, {}}; }
  static DaemonError invalidResponse() { return {Kind::invalidResponse, {}, {}, {}}; }
  static DaemonError unreadableReply(std::string why) {
    return {Kind::unreadableReply, std::move(why), {}, {}};
  }

  bool isNotListening() const { return kind == Kind::connectionFailed || kind == Kind::sendFailed; }
  bool operator==(const DaemonError &) const = default;
};

// A value or the reason there is none.
template <class T> class DaemonResult {
public:
  DaemonResult(T value) : state_(std::move(value)) {}
  DaemonResult(DaemonError error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  const T &value() const { return std::get<0>(state_); }
  T &value() { return std::get<0>(state_); }
  const DaemonError &error() const { return std::get<1>(state_); }

private:
  std::variant<T, DaemonError> state_;
};

// The result of a request that answers nothing beyond success.
struct DaemonDone {
  bool operator==(const DaemonDone &) const = default;
};

} // namespace qm
