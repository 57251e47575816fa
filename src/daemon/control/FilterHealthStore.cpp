/*
 * Keeps the latest accepted filter report and turns it into a state and an age on request. A
 * report is parsed first; if it says "on" and there is an observer, the daemon's own look is
 * renewed where needed, and only then is the report judged and stored. Serving combines the stored
 * report with the last look. `observeLock_` is taken before `lock_` and lets one look run at a
 * time, while `lock_` guards the stored report and look and is not held during the observer call.
 */
#include "daemon/control/FilterHealthStore.h"

#include <array>
#include <limits>
#include <utility>

namespace qm {

namespace {

// The parser accepts only states listed here, so a new enumerator must be added both here and in
// `rawValue`.
constexpr std::array allStates{FilterHealthStore::State::on, FilterHealthStore::State::off,
                               FilterHealthStore::State::awaitingApproval,
                               FilterHealthStore::State::cantCheck,
                               FilterHealthStore::State::checking};

// The pointer refers into `object` and is valid only as long as that value is. A non-object gives
// null, so such a report fails at its first key.
const json::Json *member(const json::Json &object, const char *key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

} // namespace

FilterHealthStore::FilterHealthStore(Clock monotonicNanos, Observer observer)
    : monotonicNanos_(std::move(monotonicNanos)), observer_(std::move(observer)) {}

void FilterHealthStore::observe(bool afresh) {
  // A second caller waits here, then finds the look just made and returns without another, unless
  // it asked for a fresh one.
  std::lock_guard looking(observeLock_);
  if (!afresh) {
    std::lock_guard guard(lock_);
    const std::uint64_t now = monotonicNanos_();
    // The order test comes first because the unsigned subtraction would wrap if the clock read
    // earlier than the look. A look made at 1000 s is reused at 1002 s and repeated from 1005 s
    // on.
    if (seen_ && now >= seen_->atNanos && now - seen_->atNanos < lookStandsForNanos) {
      return;
    }
  }
  const bool on = observer_();
  std::lock_guard guard(lock_);
  seen_ = Seen{on, monotonicNanos_()};
}

void FilterHealthStore::observeNow() {
  if (!observer_) {
    return;
  }
  {
    // The guard ends with this block because `observe` locks the same non-recursive mutex.
    std::lock_guard guard(lock_);
    if (!report_ || report_->state != State::on) {
      return;
    }
  }
  observe(true);
}

const char *FilterHealthStore::rawValue(State state) {
  switch (state) {
  case State::on:
    return "on";
  case State::off:
    return "off";
  case State::awaitingApproval:
    return "awaitingApproval";
  case State::cantCheck:
    return "cantCheck";
  case State::checking:
    return "checking";
  }
  return "on";
}

std::optional<std::int64_t> FilterHealthStore::integer(const json::Json *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  // Unsigned numbers also count as integers in the JSON library, so they are tested first;
  // otherwise 2^63 would be converted to a negative value.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  return std::nullopt;
}

FilterHealthStore::Parsed FilterHealthStore::parse(const json::Json &report) {
  // An empty optional never equals 1, so a missing or non-integer schema is refused here too.
  if (integer(member(report, "schema")) != 1) {
    return std::string("schema");
  }
  const json::Json *stateValue = member(report, "state");
  std::optional<State> state;
  if (stateValue != nullptr && stateValue->is_string()) {
    for (const State candidate : allStates) {
      if (stateValue->get_ref<const std::string &>() == rawValue(candidate)) {
        state = candidate;
      }
    }
  }
  if (!state) {
    return std::string("state");
  }
  const auto observed = integer(member(report, "observed_at_ns"));
  if (!observed || *observed < 0) {
    return std::string("observed_at_ns");
  }
  const auto sent = integer(member(report, "sent_at_ns"));
  if (!sent || *sent < 0) {
    return std::string("sent_at_ns");
  }
  return Report{*state, static_cast<std::uint64_t>(*observed), static_cast<std::uint64_t>(*sent)};
}

FilterHealthStore::Outcome FilterHealthStore::apply(const json::Json &report) {
  Parsed parsed = parse(report);
  if (const auto *incoming = std::get_if<Report>(&parsed);
      incoming && incoming->state == State::on && observer_) {
    // Must run before `lock_` is taken, since `observe` takes it as well.
    observe(false);
  }
  std::lock_guard guard(lock_);
  if (const auto *field = std::get_if<std::string>(&parsed)) {
    report_.reset();
    return Rejected{*field};
  }
  const Report &incoming = std::get<Report>(parsed);
  const std::uint64_t now = monotonicNanos_();
  // Written as a subtraction so that a clock near its top cannot wrap.
  if (incoming.sentAtNanos > now && incoming.sentAtNanos - now > futureToleranceNanos) {
    report_.reset();
    return Rejected{"sent_at_ns is in the future"};
  }
  if (incoming.observedAtNanos > now && incoming.observedAtNanos - now > futureToleranceNanos) {
    report_.reset();
    return Rejected{"observed_at_ns is in the future"};
  }
  // Only a strictly later send time replaces the report: with 996 s stored, another sent at 996 s
  // is ignored even if observed later.
  if (!report_ || report_->sentAtNanos < incoming.sentAtNanos) {
    report_ = incoming;
    return Accepted{};
  }
  return IgnoredOlder{};
}

std::optional<json::Json> FilterHealthStore::served() const {
  std::optional<Report> held;
  std::optional<Seen> seen;
  {
    // Both values are copied under one lock so that they belong together; the clock is read
    // afterwards.
    std::lock_guard guard(lock_);
    held = report_;
    seen = seen_;
  }
  if (!held) {
    return std::nullopt;
  }
  const std::uint64_t now = monotonicNanos_();
  const bool seenOn =
      seen && seen->on && now >= seen->atNanos && now - seen->atNanos <= agreeingLookNanos;
  if (held->observedAtNanos > now && held->observedAtNanos - now > futureToleranceNanos) {
    return std::nullopt;
  }
  // An observation slightly ahead of the clock counts as age 0 instead of wrapping to a huge
  // number.
  const std::uint64_t age = held->observedAtNanos > now ? 0 : now - held->observedAtNanos;
  if (age > servedForNanos) {
    return std::nullopt;
  }
  const State state = held->state == State::on && observer_ && !seenOn ? State::off : held->state;
  return json::Json{{"state", rawValue(state)},
                    {"observed_ago_ms", static_cast<std::int64_t>(age / 1'000'000)}};
}

} // namespace qm
