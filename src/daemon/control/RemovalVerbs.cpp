/*
 * Checks the arguments of the two removal verbs and turns them into a typed request or an error
 * text. respond refuses when either helper is absent, lets read do the checking, hands a good
 * request to the control and then answers with the published status, stamped by the emitter. The
 * reply confirms the handover, not that the removal or its withdrawal has finished.
 */
#include "daemon/control/RemovalVerbs.h"

#include "daemon/control/DaemonRequest.h"

#include <cmath>

namespace qm::RemovalVerbs {

namespace {

constexpr std::size_t kMaxAccountLength = 32;
// Below this bound a double holds each whole number exactly, so an id means the same whether it
// was written as 5 or 5.0.
constexpr double kActionIdLimit = 9007199254740992.0; // 2^53

std::optional<std::string> account(const json::Json &arguments) {
  const auto found = arguments.find("account");
  if (found == arguments.end() || !found->is_string()) {
    return std::nullopt;
  }
  const auto &text = found->get_ref<const std::string &>();
  if (text.empty() || text.size() > kMaxAccountLength) {
    return std::nullopt;
  }
  for (const char c : text) {
    // Plain ASCII digits. The text is kept as sent, so leading zeros count: "007" and "7" stay
    // different accounts.
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  return text;
}

// A JSON number (never a boolean) whose value is a whole number in [0, 2^53).
std::optional<std::int64_t> actionId(const json::Json &arguments) {
  const auto found = arguments.find("action_id");
  if (found == arguments.end() || found->is_boolean()) {
    return std::nullopt;
  }
  // Tested before is_number_integer, which also holds for unsigned numbers: a value above the
  // signed range would turn negative if it were read as int64 first.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value < static_cast<std::uint64_t>(kActionIdLimit)
               ? std::optional<std::int64_t>(static_cast<std::int64_t>(value))
               : std::nullopt;
  }
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    return value >= 0 && value < static_cast<std::int64_t>(kActionIdLimit)
               ? std::optional<std::int64_t>(value)
               : std::nullopt;
  }
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // 3.0 gives 3 and 2.5 is refused. The range is checked before the cast because converting a
    // double that does not fit is undefined.
    if (std::isfinite(value) && value == std::round(value) && value >= 0 &&
        value < kActionIdLimit) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

} // namespace

std::variant<RemovalAppRequest, std::string>
read(DaemonVerb verb, const json::Json &arguments,
     const std::function<std::optional<std::string>()> &owner) {
  // The account is checked before anything else, so arguments that are not an object are answered
  // with "invalid account" for both verbs.
  const auto who = arguments.is_object() ? account(arguments) : std::nullopt;
  if (!who) {
    return std::string("invalid account");
  }
  if (verb == DaemonVerb::queueRemoval) {
    const auto origin = arguments.find("origin");
    if (origin == arguments.end() || !origin->is_string() ||
        origin->get<std::string>() != "in_app") {
      return std::string("invalid origin");
    }
    return RemovalAppRequest{RemovalQueueRequest{RemovalOrigin::inApp, *who}};
  }
  // Any verb other than queueRemoval is read as a cancel, so callers must pass just these two.
  const auto id = actionId(arguments);
  if (!id) {
    return std::string("invalid action_id");
  }
  // owner is called only once account and id have passed; an empty function leaves the field
  // unset.
  return RemovalAppRequest{RemovalCancelRequest{owner ? owner() : std::nullopt, *id, *who}};
}

json::Json respond(DaemonVerb verb, const json::Json &arguments, RemovalAppControl *control,
                   RemovalStatusEmitter *emitter,
                   const std::function<std::optional<std::string>()> &owner) {
  if (control == nullptr || emitter == nullptr) {
    return DaemonReply::error("removal unavailable");
  }
  auto request = read(verb, arguments, owner);
  if (const auto *refused = std::get_if<std::string>(&request)) {
    return DaemonReply::error(*refused);
  }
  // The handover comes before the status is read, so the reply holds the state as published after
  // it.
  control->enqueue(std::get<RemovalAppRequest>(std::move(request)));
  // The emitter's lock comes before the coordinator's status lock, as in
  // the status reply.
  return json::Json{{"ok", true},
                    {"removal", emitter->stamp([control] { return control->published(); })}};
}

} // namespace qm::RemovalVerbs
