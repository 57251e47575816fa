/*
 * Reads the daemon's removal state from JSON in two stages. State, launch and the two counters are
 * required, and a fault in one of them refuses the whole snapshot. The other members are then read
 * one by one, and an invalid one is left at its default or, for the error code, replaced by a
 * general one. The helpers take a pointer that may be null, so a missing member and one of the
 * wrong type end the same way.
 */
#include "app/device-setup/RemovalSnapshot.h"

#include "base/text/Utf8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace qm {

namespace {

// Below this bound a double holds every whole number exactly. The bound itself is excluded because
// 2^53 + 1 rounds to it, so the two could not be told apart.
constexpr double kTwoPow53 = 9007199254740992.0;

// The pointer refers into `object` and is valid only as long as that value lives unchanged.
const json::Json *member(const json::Json &object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A number that is not a Boolean, as a double.
std::optional<double> number(const json::Json *value) {
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  return value->get<double>();
}

// Infinity equals its own rounding, so the finite test is what keeps it out.
bool isIntegral(double n) { return std::isfinite(n) && std::round(n) == n; }

// A whole number written as 3.0 counts as 3, while 3.5 is refused. `lowest` must not be negative,
// since converting a negative double to an unsigned type is undefined.
std::optional<std::uint64_t> counter(const json::Json *value, double lowest) {
  const auto n = number(value);
  if (!n || !isIntegral(*n) || *n < lowest || *n >= kTwoPow53) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*n);
}

std::optional<double> instant(const json::Json *value) {
  const auto n = number(value);
  return n && std::isfinite(*n) && *n > 0 ? n : std::nullopt;
}

std::optional<std::string> text(const json::Json *value) {
  return value != nullptr && value->is_string() ? std::optional(value->get<std::string>())
                                                : std::nullopt;
}

bool isTrue(const json::Json *value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// An empty optional equals none of the literals, so a missing state falls through to none just as
// an unknown one does.
std::optional<RemovalSnapshot::State> parseState(const std::optional<std::string> &raw) {
  if (raw == "none")
    return RemovalSnapshot::State::none;
  if (raw == "pending")
    return RemovalSnapshot::State::pending;
  if (raw == "committed")
    return RemovalSnapshot::State::committed;
  if (raw == "finishing")
    return RemovalSnapshot::State::finishing;
  return std::nullopt;
}

template <std::size_t N>
bool isOneOf(const std::string &text, const std::array<std::string_view, N> &list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

constexpr std::array<std::string_view, 2> kOrigins = {"in_app", "app_missing"};
constexpr std::array<std::string_view, 10> kQueueErrors = {
    "no_credential", "credential_invalid", "rejected",  "unavailable",      "committed",
    "not_pending",   "credential_changed", "refreshed", "account_mismatch", "account_not_synced"};

} // namespace

std::optional<RemovalSnapshot> RemovalSnapshot::decode(const json::Json *value) {
  if (value == nullptr || !value->is_object() || value->empty()) {
    return std::nullopt;
  }
  const auto &object = *value;
  RemovalSnapshot snapshot;
  const auto known = parseState(text(member(object, "state")));
  const auto launch = text(member(object, "launch"));
  const auto seq = counter(member(object, "seq"), 1);
  const auto launchOrder = counter(member(object, "launch_order"), 1);
  if (!known || !launch || !seq || !launchOrder) {
    return std::nullopt;
  }
  // Parsed JSON text is valid UTF-8, so the prefix counts characters.
  if (launch->empty() || utf8::prefix(*launch, 64) != *launch) {
    return std::nullopt;
  }
  snapshot.state = *known;
  snapshot.launch = *launch;
  snapshot.seq = *seq;
  snapshot.launchOrder = *launchOrder;
  // An unknown origin is left out without refusing the snapshot.
  if (const auto origin = text(member(object, "origin")); origin && isOneOf(*origin, kOrigins)) {
    snapshot.origin = origin;
  }
  snapshot.expiresAt = instant(member(object, "expires_at"));
  // Unlike the sequence counters, an action id may be 0.
  snapshot.actionId = counter(member(object, "action_id"), 0);
  if (const auto error = text(member(object, "queue_error"))) {
    snapshot.queueError = isOneOf(*error, kQueueErrors) ? *error : std::string("unavailable");
  }
  snapshot.requesting = isTrue(member(object, "requesting"));
  // The account stays text, so leading zeros survive: "007" is kept as it is, while "+7" and ""
  // are left out.
  if (const auto account = text(member(object, "account"));
      account && !account->empty() && account->size() <= 32 &&
      std::all_of(account->begin(), account->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    snapshot.account = account;
  }
  // In the other states both fields keep their defaults even when the reply carries them.
  if (snapshot.state == State::committed || snapshot.state == State::finishing) {
    snapshot.finishingBy = instant(member(object, "finishing_by"));
    snapshot.blockingOff = isTrue(member(object, "blocking_off"));
  }
  return snapshot;
}

} // namespace qm
