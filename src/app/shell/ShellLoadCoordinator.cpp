/*
 * Turns web view reports, timer firings and user retries into reducer events, then carries out the
 * commands that come back. Reports arrive with a navigation id, commands with a generation number,
 * and navigations_ links the two: loads and adoptions add pairs, a finish or failure removes its
 * pair, a lost process clears them all. Commit, finish and failure reports whose id has no pair
 * end before the reducer. Queued timers are not cancelled: a retry compares its ticket, while a
 * stale time-out is left to the reducer. Nothing here locks, so calls have to come on the main
 * queue.
 */
#include "app/shell/ShellLoadCoordinator.h"

#include <algorithm>
#include <type_traits>

namespace qm {

using namespace ShellLoadCommands;
using namespace ShellLoadEvents;

std::shared_ptr<ShellLoadCoordinator>
ShellLoadCoordinator::create(ShellWebView &webView, ShellPlaceholder &placeholder,
                             AppURLSource appURL, std::shared_ptr<dispatch::SerialQueue> mainQueue,
                             log::Sink log, std::optional<log::Sink> trace) {
  // Copied before log is moved below; afterwards the fallback would copy a moved-from sink.
  log::Sink traceSink = trace ? std::move(*trace) : log;
  std::shared_ptr<ShellLoadCoordinator> coordinator(
      new ShellLoadCoordinator(webView, placeholder, std::move(appURL), std::move(mainQueue),
                               std::move(log), std::move(traceSink)));
  placeholder.apply(ShellPlaceholderState::loading);
  placeholder.setVisible(true);
  // The constructor cannot do this wiring, as no shared_ptr owns the object yet. The weak pointer
  // keeps the placeholder from holding the coordinator alive, and a press after it is gone does
  // nothing.
  placeholder.setOnTryAgain([weak = std::weak_ptr<ShellLoadCoordinator>(coordinator)] {
    if (auto self = weak.lock()) {
      self->userRetry();
    }
  });
  return coordinator;
}

ShellLoadCoordinator::ShellLoadCoordinator(ShellWebView &webView, ShellPlaceholder &placeholder,
                                           AppURLSource appURL,
                                           std::shared_ptr<dispatch::SerialQueue> mainQueue,
                                           log::Sink log, log::Sink trace)
    : webView_(webView), placeholder_(placeholder), appURL_(std::move(appURL)),
      mainQueue_(std::move(mainQueue)), log_(std::move(log)), trace_(std::move(trace)) {}

// An event the reducer answers with no commands leaves no log line. Otherwise the line is written
// first and shows the phase the reducer has already moved to, and then the commands run in the
// order given.
std::vector<ShellLoadCommand> ShellLoadCoordinator::handle(const ShellLoadReducer::Event &event,
                                                           const std::string &reason) {
  std::vector<ShellLoadCommand> commands = reducer_.reduce(event);
  if (commands.empty()) {
    return commands;
  }
  const std::string inFlight =
      reducer_.inFlight ? std::to_string(*reducer_.inFlight) : std::string("nil");
  // What went wrong is the person's to read; the rest traces our own steps.
  const bool wentWrong = std::holds_alternative<DidFail>(event) ||
                         std::holds_alternative<LoadTimedOut>(event) ||
                         std::holds_alternative<ContentProcessTerminated>(event);
  if (const log::Sink &sink = wentWrong ? log_ : trace_) {
    sink("[ShellLoad] " + reason + " \u2192 phase=" + std::string(caseName(reducer_.phase)) +
         " attempt=" + std::to_string(reducer_.attempt) + " inFlight=" + inFlight +
         " commands=" + describe(commands));
  }
  for (const ShellLoadCommand &command : commands) {
    carryOut(command);
  }
  return commands;
}

void ShellLoadCoordinator::userRetry() { handle(UserRetry{}, "user retry"); }

bool ShellLoadCoordinator::recover(RecoverSource source) {
  const char *name = source == RecoverSource::authWatchdog ? "authWatchdog" : "unknown";
  const auto commands = handle(Recover{source}, std::string("recover(") + name + ")");
  // Read from the reducer's answer, so an event it ignores gives false.
  return std::any_of(commands.begin(), commands.end(), [](const ShellLoadCommand &command) {
    return std::holds_alternative<ReloadFromOrigin>(command);
  });
}

std::optional<std::int64_t> ShellLoadCoordinator::generation(ShellNavigationId navigation) const {
  for (const auto &[generation, tracked] : navigations_) {
    if (tracked == navigation) {
      return generation;
    }
  }
  return std::nullopt;
}

// A navigation already paired with a generation needs no event. Any other is held in adopting_
// just while the event is handled, so that an Adopt command can pair it; without one it stays
// unknown, and its later commit, finish or failure is dropped.
void ShellLoadCoordinator::didStartNavigation(ShellNavigationId navigation) {
  if (generation(navigation)) {
    return;
  }
  adopting_ = navigation;
  handle(ForeignNavigationStarted{}, "foreign navigation started");
  adopting_.reset();
}

// The pair stays, because a finish or failure for the same navigation may still come.
void ShellLoadCoordinator::didCommit(ShellNavigationId navigation) {
  if (const auto g = generation(navigation)) {
    handle(DidCommit{*g}, "didCommit gen " + std::to_string(*g));
  }
}

void ShellLoadCoordinator::didFinish(ShellNavigationId navigation) {
  if (const auto g = generation(navigation)) {
    // Forgotten first, so a repeated report for this navigation finds no generation and is
    // dropped.
    forget(*g);
    handle(DidFinish{*g}, "didFinish gen " + std::to_string(*g));
  }
}

void ShellLoadCoordinator::didFail(ShellNavigationId navigation, const std::string &domain,
                                   std::int64_t code) {
  if (const auto g = generation(navigation)) {
    forget(*g);
    handle(DidFail{*g, domain, code},
           "didFail gen " + std::to_string(*g) + " " + domain + " " + std::to_string(code));
  }
}

void ShellLoadCoordinator::contentProcessTerminated(double uptimeSeconds) {
  // A late report about a navigation of the lost process must not reach the reducer under an old
  // generation.
  navigations_.clear();
  handle(ContentProcessTerminated{uptimeSeconds}, "content process terminated");
}

void ShellLoadCoordinator::retryTimerFired(std::int64_t generation, std::uint64_t armedTicket) {
  // If ticket 1 is armed and a second retry then takes ticket 2, the timer carrying 1 finds a
  // mismatch and stops; the one carrying 2 goes on.
  if (retryTicket_ != armedTicket) {
    return;
  }
  // Cleared before handling, since the reducer may schedule another retry within this call, and
  // clearing afterwards would wipe its new ticket.
  retryTicket_.reset();
  handle(RetryFired{generation}, "retry timer gen " + std::to_string(generation));
}

void ShellLoadCoordinator::loadTimeoutFired(std::int64_t generation) {
  handle(LoadTimedOut{generation}, "load timed out gen " + std::to_string(generation));
}

void ShellLoadCoordinator::carryOut(const ShellLoadCommand &command) {
  std::visit(
      [this](const auto &c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Load>) {
          // Asked anew for each load, so a retry picks up an address that has become available
          // since.
          const auto url = appURL_ ? appURL_() : std::nullopt;
          if (!url) {
            reportSyntheticFailure(c.generation, "no app URL");
            return;
          }
          track(c.generation, webView_.load(*url, c.timeout), "load returned nil");
          armLoadTimeout(c.generation, c.timeout);
        } else if constexpr (std::is_same_v<C, ReloadFromOrigin>) {
          track(c.generation, webView_.reloadFromOrigin(), "reloadFromOrigin returned nil");
          armLoadTimeout(c.generation, ShellLoadReducer::kFirstLoadTimeout);
        } else if constexpr (std::is_same_v<C, Adopt>) {
          if (adopting_) {
            navigations_.emplace_back(c.generation, *adopting_);
          }
        } else if constexpr (std::is_same_v<C, ScheduleRetry>) {
          const std::uint64_t ticket = nextRetryTicket_++;
          retryTicket_ = ticket;
          mainQueue_->asyncAfter(c.after, [weak = weak_from_this(), g = c.generation, ticket] {
            if (auto self = weak.lock()) {
              self->retryTimerFired(g, ticket);
            }
          });
        } else if constexpr (std::is_same_v<C, ShowPlaceholder>) {
          placeholder_.apply(c.state);
          placeholder_.setVisible(true);
        } else if constexpr (std::is_same_v<C, HidePlaceholder>) {
          placeholder_.setVisible(false);
        } else if constexpr (std::is_same_v<C, CancelRetry>) {
          // The queued timer still fires, but its ticket no longer matches.
          retryTicket_.reset();
        } else if constexpr (std::is_same_v<C, StopLoading>) {
          // The cancel the view reports for this load belongs to a generation
          // no longer in flight, so the reducer swallows it.
          webView_.stopLoading();
        }
      },
      command);
}

void ShellLoadCoordinator::track(std::int64_t generation,
                                 std::optional<ShellNavigationId> navigation,
                                 const char *whenNone) {
  if (navigation) {
    navigations_.emplace_back(generation, *navigation);
  } else {
    reportSyntheticFailure(generation, whenNone);
  }
}

void ShellLoadCoordinator::forget(std::int64_t generation) {
  std::erase_if(navigations_,
                [generation](const auto &entry) { return entry.first == generation; });
}

// Gives a load that never started the same kind of event as a real failure, so the reducer can
// answer both through DidFail.
void ShellLoadCoordinator::reportSyntheticFailure(std::int64_t generation,
                                                  const std::string &text) {
  // Delivered later, so it never re-enters the coordinator mid-command.
  mainQueue_->async([weak = weak_from_this(), generation, text] {
    if (auto self = weak.lock()) {
      self->handle(DidFail{generation, std::string(ShellLoadErrors::syntheticDomain),
                           ShellLoadErrors::syntheticCode},
                   "synthetic failure: " + text);
    }
  });
}

void ShellLoadCoordinator::armLoadTimeout(std::int64_t generation, double seconds) {
  // The reducer ignores it once that generation is no longer in flight.
  mainQueue_->asyncAfter(seconds, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) {
      self->loadTimeoutFired(generation);
    }
  });
}

} // namespace qm
