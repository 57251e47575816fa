/*
 * Turns load events into new state and a list of commands, with no clock or web view of its own.
 * reduce is the entry: the handler for the event drops it if it is stale, or changes the state in
 * place and answers the commands in the order to carry them out. inFlight names the navigation
 * whose reports count and retryArmed the timer that may fire; at most one is set, and code that
 * sets one must see that the other is empty. Failures meet in failed, which restores the page
 * shown before, arms a retry or gives up.
 */
#include "app/shell/ShellLoadReducer.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace qm {

namespace {

using namespace ShellLoadCommands;
using namespace ShellLoadEvents;

// Seconds to wait, at index attempt - 1; later attempts stay at 30.
constexpr std::array<double, 6> kRetryDelays = {1, 2, 4, 8, 16, 30};
// Indexed by attempt itself. A retry fires with attempt at least 1, so it starts from 30; slot 0
// equals the first load's time-out.
constexpr std::array<double, 4> kRetryTimeouts = {20, 30, 45, 60};

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%gs", value);
  return text;
}

// Joins the lambdas into one visitor. Without a catch-all handler, a new command or event type
// fails to compile until it is handled in the visits below.
template <class... Handlers> struct Overloaded : Handlers... { using Handlers::operator()...; };
// Spelt out for compilers without aggregate deduction (clang before 17).
template <class... Handlers> Overloaded(Handlers...) -> Overloaded<Handlers...>;

} // namespace

std::string_view caseName(ShellLoadPhase phase) {
  switch (phase) {
  case ShellLoadPhase::blank:
    return "blank";
  case ShellLoadPhase::provisional:
    return "provisional";
  case ShellLoadPhase::committed:
    return "committed";
  case ShellLoadPhase::usable:
    return "usable";
  }
  return "blank";
}

std::string_view caseName(ShellPlaceholderState state) {
  switch (state) {
  case ShellPlaceholderState::loading:
    return "loading";
  case ShellPlaceholderState::retrying:
    return "retrying";
  case ShellPlaceholderState::unreachable:
    return "unreachable";
  }
  return "loading";
}

std::string_view placeholderText(ShellPlaceholderState state) {
  switch (state) {
  case ShellPlaceholderState::loading:
    return "Loading Corvanta…";
  case ShellPlaceholderState::retrying:
    return "Corvanta can't be reached right now. Retrying…";
  case ShellPlaceholderState::unreachable:
    return "Corvanta can't be reached right now.";
  }
  return "Loading Corvanta…";
}

bool placeholderShowsTryAgain(ShellPlaceholderState state) {
  return state != ShellPlaceholderState::loading;
}

// Both parts must match: -1009 is retried in the URL-loading domain and not in another. timedOut
// has to stay in the list, because our own time-out goes through failed with that code and would
// otherwise end as unreachable.
bool ShellLoadErrors::isRetried(std::string_view domain, std::int64_t code) {
  constexpr std::array<std::int64_t, 8> retried = {-1001, -1003, -1004, -1005,
                                                   -1006, -1009, -1011, -1017};
  return domain == urlDomain && std::find(retried.begin(), retried.end(), code) != retried.end();
}

std::string describe(const std::vector<ShellLoadCommand> &commands) {
  std::string text = "[";
  for (const ShellLoadCommand &command : commands) {
    if (text.size() > 1) {
      text += ", ";
    }
    text += std::visit(
        Overloaded{
            [](const Load &c) {
              return "load(" + std::to_string(c.generation) + ", " + seconds(c.timeout) + ")";
            },
            [](const ReloadFromOrigin &c) {
              return "reloadFromOrigin(" + std::to_string(c.generation) + ")";
            },
            [](const Adopt &c) { return "adopt(" + std::to_string(c.generation) + ")"; },
            [](const ScheduleRetry &c) {
              return "scheduleRetry(" + std::to_string(c.generation) + ", " + seconds(c.after) +
                     ")";
            },
            [](const ShowPlaceholder &c) {
              return "showPlaceholder(" + std::string(caseName(c.state)) + ")";
            },
            [](const CancelRetry &) { return std::string("cancelRetry"); },
            [](const HidePlaceholder &) { return std::string("hidePlaceholder"); },
            [](const StopLoading &) { return std::string("stopLoading"); },
        },
        command);
  }
  return text + "]";
}

// Attempts count from 1: attempt 1 waits 1 s, attempt 5 waits 16 s, attempt 7 is clamped to the
// last slot, 30 s.
double ShellLoadReducer::retryDelay(std::int64_t attempt) {
  const auto index = std::clamp<std::int64_t>(attempt - 1, 0, kRetryDelays.size() - 1);
  return kRetryDelays[static_cast<std::size_t>(index)];
}

double ShellLoadReducer::retryTimeout(std::int64_t attempt) {
  const auto index = std::clamp<std::int64_t>(attempt, 0, kRetryTimeouts.size() - 1);
  return kRetryTimeouts[static_cast<std::size_t>(index)];
}

// False while a reload is provisional, even though the old page is still up; priorPhase remembers
// it then.
bool ShellLoadReducer::shown() const {
  return phase == ShellLoadPhase::committed || phase == ShellLoadPhase::usable;
}

// Leaves attempt and retryArmed alone, so callers must have no retry armed. The blank priorPhase
// makes a failure of this load show the placeholder.
void ShellLoadReducer::initialLoad(std::vector<ShellLoadCommand> &commands) {
  const std::int64_t g = newGeneration();
  priorPhase = ShellLoadPhase::blank;
  inFlight = g;
  phase = ShellLoadPhase::provisional;
  commands.push_back(Load{g, kFirstLoadTimeout});
}

void ShellLoadReducer::reload(std::vector<ShellLoadCommand> &commands) {
  // Taken before phase changes below. Callers check shown() first, so this is committed or usable
  // and a failed reload can go back to it.
  priorPhase = phase;
  const std::int64_t g = newGeneration();
  inFlight = g;
  phase = ShellLoadPhase::provisional;
  retryArmed.reset();
  attempt = 0;
  commands.push_back(CancelRetry{});
  commands.push_back(ReloadFromOrigin{g});
}

// Counts first, so the first failure asks for retryDelay(1). The generation is taken now and
// reused by the load the timer starts: arming 2 leads to Load{2, 30}.
void ShellLoadReducer::retryLater(std::vector<ShellLoadCommand> &commands) {
  ++attempt;
  const std::int64_t g = newGeneration();
  retryArmed = g;
  commands.push_back(ShowPlaceholder{ShellPlaceholderState::retrying});
  commands.push_back(ScheduleRetry{g, retryDelay(attempt)});
}

std::vector<ShellLoadCommand> ShellLoadReducer::launchGateOpened() {
  std::vector<ShellLoadCommand> commands;
  // Prepare and Release may come in either order and more than once; the phase, inFlight and
  // retryArmed checks keep a repeat from starting a second load beside one shown, under way or
  // due.
  if (prepared && released && phase == ShellLoadPhase::blank && !inFlight && !retryArmed) {
    initialLoad(commands);
  }
  return commands;
}

// The navigation in flight failed; inFlight is already cleared.
std::vector<ShellLoadCommand> ShellLoadReducer::failed(std::string_view domain, std::int64_t code) {
  std::vector<ShellLoadCommand> commands;
  const bool priorShown =
      priorPhase == ShellLoadPhase::committed || priorPhase == ShellLoadPhase::usable;
  if (domain == ShellLoadErrors::urlDomain && code == ShellLoadErrors::cancelled) {
    if (phase == ShellLoadPhase::provisional) {
      phase = priorShown ? *priorPhase : ShellLoadPhase::blank;
    }
    priorPhase.reset();
    // A cancel that leaves nothing shown, loading or armed would strand the
    // placeholder at "Loading…" without a button: keep retrying instead.
    if (phase == ShellLoadPhase::blank && !retryArmed) {
      retryLater(commands);
    }
    return commands;
  }
  // A commit clears priorPhase, so this holds only until the new page replaces the old. No command
  // is needed: the old page's commit hid the placeholder and a reload does not show it.
  if (phase == ShellLoadPhase::provisional && priorShown) {
    phase = *priorPhase; // the page shown before stays
    priorPhase.reset();
    return commands;
  }
  priorPhase.reset();
  phase = ShellLoadPhase::blank;
  if (ShellLoadErrors::isRetried(domain, code)) {
    retryLater(commands);
  } else {
    commands.push_back(ShowPlaceholder{ShellPlaceholderState::unreachable});
  }
  return commands;
}

std::vector<ShellLoadCommand> ShellLoadReducer::reduce(const Event &event) {
  return std::visit(Overloaded{
                        [this](const Prepare &) {
                          prepared = true;
                          return launchGateOpened();
                        },
                        [this](const Release &) {
                          released = true;
                          return launchGateOpened();
                        },
                        [this](const DidCommit &e) -> std::vector<ShellLoadCommand> {
                          // An empty inFlight differs from every generation, so reports with
                          // nothing under way are dropped as well.
                          if (inFlight != e.generation) {
                            return {};
                          }
                          // inFlight stays set, as the finish or a failure is still to come. With
                          // priorPhase gone, a failure other than a cancel now ends in blank.
                          phase = ShellLoadPhase::committed;
                          priorPhase.reset();
                          return {HidePlaceholder{}};
                        },
                        [this](const DidFinish &e) -> std::vector<ShellLoadCommand> {
                          if (inFlight != e.generation) {
                            return {};
                          }
                          phase = ShellLoadPhase::usable;
                          inFlight.reset();
                          priorPhase.reset();
                          // Reset by a finish, not by a commit: a page that commits and then
                          // breaks on attempt 1 waits 2 s next, not 1 s again.
                          attempt = 0;
                          retryArmed.reset();
                          return {CancelRetry{}, HidePlaceholder{}};
                        },
                        [this](const DidFail &e) -> std::vector<ShellLoadCommand> {
                          if (inFlight != e.generation) {
                            return {};
                          }
                          inFlight.reset();
                          return failed(e.domain, e.code);
                        },
                        [this](const LoadTimedOut &e) -> std::vector<ShellLoadCommand> {
                          if (inFlight != e.generation || phase != ShellLoadPhase::provisional) {
                            return {};
                          }
                          // Cleared before the stop is carried out, so the cancel the web view
                          // reports for it no longer matches.
                          inFlight.reset();
                          std::vector<ShellLoadCommand> commands = {StopLoading{}};
                          for (ShellLoadCommand &command :
                               failed(ShellLoadErrors::urlDomain, ShellLoadErrors::timedOut)) {
                            commands.push_back(std::move(command));
                          }
                          return commands;
                        },
                        [this](const RetryFired &e) -> std::vector<ShellLoadCommand> {
                          // The timer of a disarmed or older retry may still fire; it must not
                          // start a load.
                          if (retryArmed != e.generation || inFlight) {
                            return {};
                          }
                          retryArmed.reset();
                          priorPhase = phase;
                          inFlight = e.generation;
                          phase = ShellLoadPhase::provisional;
                          return {Load{e.generation, retryTimeout(attempt)}};
                        },
                        [this](const ContentProcessTerminated &e) {
                          // Compared before lastTermination is overwritten: 109 after 100 is 9 s
                          // and repeated, 110 is 10 s and not.
                          const bool repeated =
                              lastTermination &&
                              e.uptimeSeconds - *lastTermination < kRepeatedCrashWindow;
                          lastTermination = e.uptimeSeconds;
                          priorPhase.reset();
                          phase = ShellLoadPhase::blank;
                          inFlight.reset();
                          retryArmed.reset();
                          std::vector<ShellLoadCommand> commands = {
                              CancelRetry{}, ShowPlaceholder{ShellPlaceholderState::loading}};
                          if (prepared && released) {
                            if (repeated) {
                              // Adds showPlaceholder(retrying) after the loading one; commands run
                              // in order, so retrying is what stays.
                              retryLater(commands);
                            } else {
                              initialLoad(commands);
                            }
                          }
                          return commands;
                        },
                        [this](const ForeignNavigationStarted &) -> std::vector<ShellLoadCommand> {
                          // If a navigation replaces one still provisional, the phase from before
                          // the first is kept: usable, then two page navigations, then a failure
                          // ends in usable again.
                          priorPhase = phase == ShellLoadPhase::provisional
                                           ? priorPhase.value_or(ShellLoadPhase::blank)
                                           : phase;
                          const std::int64_t g = newGeneration();
                          inFlight = g;
                          phase = ShellLoadPhase::provisional;
                          retryArmed.reset();
                          return {CancelRetry{}, Adopt{g}};
                        },
                        [this](const UserRetry &) -> std::vector<ShellLoadCommand> {
                          if (!prepared || !released) {
                            return {};
                          }
                          std::vector<ShellLoadCommand> commands;
                          // Tested before inFlight: a committed page that is still loading has one
                          // set and is reloaded all the same.
                          if (shown()) {
                            reload(commands);
                            return commands;
                          }
                          if (inFlight) {
                            return {};
                          }
                          attempt = 0;
                          retryArmed.reset();
                          const std::int64_t g = newGeneration();
                          priorPhase = phase;
                          inFlight = g;
                          phase = ShellLoadPhase::provisional;
                          return {CancelRetry{}, ShowPlaceholder{ShellPlaceholderState::loading},
                                  Load{g, kFirstLoadTimeout}};
                        },
                        [this](const Recover &) {
                          std::vector<ShellLoadCommand> commands;
                          // Acts on a shown page only; a load under way or an armed retry is left
                          // alone.
                          if (shown()) {
                            reload(commands);
                          }
                          return commands;
                        },
                    },
                    event);
}

} // namespace qm
