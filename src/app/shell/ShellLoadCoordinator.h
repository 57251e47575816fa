#pragma once

#include "app/shell/ShellLoadReducer.h"
#include "app/shell/ShellPlaceholder.h"
#include "app/shell/ShellWebView.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/LogLine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// Feeds the load reducer the happenings of the web view, the launch and the
// user, logs each transition and carries out its commands on the view, the
// placeholder and two timers: the retry timer and our own load time-out (the
// web engine has no per-request time-out). Everything runs on `mainQueue`.
class ShellLoadCoordinator : public std::enable_shared_from_this<ShellLoadCoordinator> {
public:
  using AppURLSource = std::function<std::optional<std::string>()>;

  // The placeholder shows "Loading Corvanta…" from the start. A step that
  // went wrong (a failed or timed-out load, a lost web process) is logged to
  // `log`; the others are a trace of the coordinator's own steps, logged to
  // `trace` when one is given (a debug-level log), else to `log`.
  static std::shared_ptr<ShellLoadCoordinator>
  create(ShellWebView &webView, ShellPlaceholder &placeholder, AppURLSource appURL,
         std::shared_ptr<dispatch::SerialQueue> mainQueue, log::Sink log,
         std::optional<log::Sink> trace = std::nullopt);

  std::vector<ShellLoadCommand> handle(const ShellLoadReducer::Event &event,
                                       const std::string &reason);
  void userRetry();
  // True exactly when the page was reloaded from its origin.
  bool recover(RecoverSource source);

  // Reports of the web view about its main-frame navigations.
  void didStartNavigation(ShellNavigationId navigation);
  void didCommit(ShellNavigationId navigation);
  void didFinish(ShellNavigationId navigation);
  void didFail(ShellNavigationId navigation, const std::string &domain, std::int64_t code);
  void contentProcessTerminated(double uptimeSeconds);

  std::optional<std::int64_t> generation(ShellNavigationId navigation) const;
  const ShellLoadReducer &state() const { return reducer_; }

  // The timers' handlers, named so tests can call them.
  void retryTimerFired(std::int64_t generation, std::uint64_t armedTicket);
  void loadTimeoutFired(std::int64_t generation);

private:
  ShellLoadCoordinator(ShellWebView &webView, ShellPlaceholder &placeholder, AppURLSource appURL,
                       std::shared_ptr<dispatch::SerialQueue> mainQueue, log::Sink log,
                       log::Sink trace);
  void carryOut(const ShellLoadCommand &command);
  void track(std::int64_t generation, std::optional<ShellNavigationId> navigation,
             const char *whenNone);
  void forget(std::int64_t generation);
  void reportSyntheticFailure(std::int64_t generation, const std::string &text);
  void armLoadTimeout(std::int64_t generation, double seconds);

  ShellWebView &webView_;
  ShellPlaceholder &placeholder_;
  AppURLSource appURL_;
  std::shared_ptr<dispatch::SerialQueue> mainQueue_;
  log::Sink log_;
  log::Sink trace_;
  ShellLoadReducer reducer_;
  std::vector<std::pair<std::int64_t, ShellNavigationId>> navigations_;
  std::optional<ShellNavigationId> adopting_;
  // The armed retry; a fired timer whose ticket moved on does nothing.
  std::optional<std::uint64_t> retryTicket_;
  std::uint64_t nextRetryTicket_ = 1;
};

} // namespace qm
