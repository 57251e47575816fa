#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace qm {

// The newest trustworthy content-filter health report from the menu-bar app.
// The status reply serves a short summary of it back, and the lock-in
// reporter reads that summary before it reports the filter as on. Reports
// are stamped on the shared continuous clock; one from the future, or not
// sent later than the stored one, is never kept. Memory only; any thread.
//
// Where the app's own user can speak for the app, its word that the filter
// is on proves nothing: given an observer, the store serves a report of "on"
// only while the daemon's own look at the filter agrees, and serves "off"
// otherwise. Every other state is served as reported.
class FilterHealthStore {
public:
  enum class State { on, off, awaitingApproval, cantCheck, checking };

  struct Report {
    State state = State::on;
    std::uint64_t observedAtNanos = 0;
    std::uint64_t sentAtNanos = 0;
    bool operator==(const Report &) const = default;
  };

  struct Accepted {
    bool operator==(const Accepted &) const = default;
  };
  struct IgnoredOlder {
    bool operator==(const IgnoredOlder &) const = default;
  };
  struct Rejected {
    std::string reason;
    bool operator==(const Rejected &) const = default;
  };
  using Outcome = std::variant<Accepted, IgnoredOlder, Rejected>;

  using Clock = std::function<std::uint64_t()>;
  // Whether the daemon itself sees the filter on. Slow (it may ask the
  // service manager): called with no lock held, never in a tight loop.
  using Observer = std::function<bool()>;

  static constexpr std::uint64_t futureToleranceNanos = 1'000'000'000;
  static constexpr std::uint64_t servedForNanos = 30'000'000'000;
  // A report of "on" is served as on only while a look no older than
  // `agreeingLookNanos` saw the filter on, so a filter that stops is served
  // off within that time of its last look. A report of "on" looks again
  // once the last look is `lookStandsForNanos` old, however often the app
  // sends one.
  static constexpr std::uint64_t agreeingLookNanos = 30'000'000'000;
  static constexpr std::uint64_t lookStandsForNanos = 5'000'000'000;

  // `monotonicNanos` must be the clock the app stamps its reports with.
  explicit FilterHealthStore(Clock monotonicNanos, Observer observer = nullptr);

  // A malformed or future report also drops the stored one.
  Outcome apply(const json::Json &report);
  // {"state", "observed_ago_ms"}, or none when no report is held, it was
  // observed more than 1 s ahead or more than 30 s ago.
  std::optional<json::Json> served() const;
  // Looks at the filter afresh while a report of "on" is held; the lock-in
  // reporter calls it before it reads what is served.
  void observeNow();

  static const char *rawValue(State state);
  // A JSON integer number (never a boolean or a floating-point number) that
  // fits a signed 64-bit value.
  static std::optional<std::int64_t> integer(const json::Json *value);

private:
  using Parsed = std::variant<Report, std::string>;
  static Parsed parse(const json::Json &report);

  struct Seen {
    bool on = false;
    std::uint64_t atNanos = 0;
  };
  // Looks unless the last look still stands (or always, when `afresh`).
  void observe(bool afresh);

  Clock monotonicNanos_;
  Observer observer_;
  // One look at a time; a report arriving meanwhile takes the look's result.
  std::mutex observeLock_;
  mutable std::mutex lock_;
  std::optional<Report> report_;
  std::optional<Seen> seen_;
};

} // namespace qm
