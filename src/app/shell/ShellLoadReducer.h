#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// What the web view shows of the web app.
enum class ShellLoadPhase {
  blank,       // nothing usable; no navigation of ours committed
  provisional, // a navigation of ours is under way
  committed,   // its page is shown, not finished loading
  usable,      // the page finished loading
};

// The native view lying over the web view while the page is not usable.
enum class ShellPlaceholderState { loading, retrying, unreachable };

std::string_view caseName(ShellLoadPhase phase);
std::string_view caseName(ShellPlaceholderState state);
// The placeholder's text, and whether it offers "Try Again".
std::string_view placeholderText(ShellPlaceholderState state);
bool placeholderShowsTryAgain(ShellPlaceholderState state);

// Failures are (domain, code) pairs in the URL-loading vocabulary; the
// coordinator maps the web engine's network errors onto these codes.
namespace ShellLoadErrors {
inline constexpr std::string_view urlDomain = "NSURLErrorDomain";
inline constexpr std::int64_t cancelled = -999;
inline constexpr std::int64_t timedOut = -1001;
// Reported for work of our own that produced no navigation.
inline constexpr std::string_view syntheticDomain = "ShellLoadCoordinator";
inline constexpr std::int64_t syntheticCode = 1;
bool isRetried(std::string_view domain, std::int64_t code);
} // namespace ShellLoadErrors

// The commands the coordinator carries out, in order.
namespace ShellLoadCommands {
struct Load { // load the web app address with this request time-out
  std::int64_t generation;
  double timeout;
  bool operator==(const Load &) const = default;
};
struct ReloadFromOrigin {
  std::int64_t generation;
  bool operator==(const ReloadFromOrigin &) const = default;
};
struct Adopt { // take over the navigation the page started itself
  std::int64_t generation;
  bool operator==(const Adopt &) const = default;
};
struct ScheduleRetry {
  std::int64_t generation;
  double after;
  bool operator==(const ScheduleRetry &) const = default;
};
struct ShowPlaceholder {
  ShellPlaceholderState state;
  bool operator==(const ShowPlaceholder &) const = default;
};
struct CancelRetry {
  bool operator==(const CancelRetry &) const = default;
};
struct HidePlaceholder {
  bool operator==(const HidePlaceholder &) const = default;
};
// Stop the web view's navigation that our own time-out gave up on.
struct StopLoading {
  bool operator==(const StopLoading &) const = default;
};
} // namespace ShellLoadCommands

using ShellLoadCommand =
    std::variant<ShellLoadCommands::Load, ShellLoadCommands::ReloadFromOrigin,
                 ShellLoadCommands::Adopt, ShellLoadCommands::ScheduleRetry,
                 ShellLoadCommands::ShowPlaceholder, ShellLoadCommands::CancelRetry,
                 ShellLoadCommands::HidePlaceholder, ShellLoadCommands::StopLoading>;

// "[load(1, 20s), hidePlaceholder]", for the transition log line.
std::string describe(const std::vector<ShellLoadCommand> &commands);

enum class RecoverSource { authWatchdog };

namespace ShellLoadEvents {
struct DidCommit {
  std::int64_t generation;
};
struct DidFinish {
  std::int64_t generation;
};
struct DidFail {
  std::int64_t generation;
  std::string domain;
  std::int64_t code;
};
struct RetryFired {
  std::int64_t generation;
};
// Sent by the coordinator's own timer `timeout` seconds after a load
// command, so that a load the web view never answers still ends.
struct LoadTimedOut {
  std::int64_t generation;
};
struct ContentProcessTerminated {
  double uptimeSeconds;
};
struct Prepare {};
struct Release {};
struct ForeignNavigationStarted {};
struct UserRetry {};
struct Recover {
  RecoverSource source;
};
} // namespace ShellLoadEvents

// When the web view loads the web app, what covers it meanwhile, and how
// network failures, failed reloads and content-process crashes recover.
// Every navigation we start gets a new generation; reports about older
// generations are ignored. Pure: times come in with the events.
struct ShellLoadReducer {
  using Event =
      std::variant<ShellLoadEvents::DidCommit, ShellLoadEvents::DidFinish, ShellLoadEvents::DidFail,
                   ShellLoadEvents::RetryFired, ShellLoadEvents::LoadTimedOut,
                   ShellLoadEvents::ContentProcessTerminated, ShellLoadEvents::Prepare,
                   ShellLoadEvents::Release, ShellLoadEvents::ForeignNavigationStarted,
                   ShellLoadEvents::UserRetry, ShellLoadEvents::Recover>;

  static constexpr double kFirstLoadTimeout = 20;
  // Two crashes closer than this (system uptime) count as repeated.
  static constexpr double kRepeatedCrashWindow = 10;
  static double retryDelay(std::int64_t attempt);   // after the attempt-th failure
  static double retryTimeout(std::int64_t attempt); // of the load that retry starts

  bool prepared = false;
  bool released = false;
  ShellLoadPhase phase = ShellLoadPhase::blank;
  std::optional<std::int64_t> inFlight;
  std::optional<std::int64_t> retryArmed;
  std::int64_t attempt = 0; // automatic retries since the last finish or user retry
  std::int64_t nextGeneration = 1;
  std::optional<double> lastTermination;
  std::optional<ShellLoadPhase> priorPhase; // restored when the navigation fails softly

  // Applies the event and answers the commands to carry out.
  std::vector<ShellLoadCommand> reduce(const Event &event);

  bool operator==(const ShellLoadReducer &) const = default;

private:
  std::int64_t newGeneration() { return nextGeneration++; }
  void initialLoad(std::vector<ShellLoadCommand> &commands);
  void reload(std::vector<ShellLoadCommand> &commands);
  void retryLater(std::vector<ShellLoadCommand> &commands);
  bool shown() const;
  std::vector<ShellLoadCommand> launchGateOpened();
  std::vector<ShellLoadCommand> failed(std::string_view domain, std::int64_t code);
};

} // namespace qm
