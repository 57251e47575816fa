#pragma once

#include "app/shell/AlertView.h"
#include "base/dispatch/SerialQueue.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The app's one gate for its own alerts: at most one on screen, repeated
// requests for the same alert collapse into one, an alert no longer relevant
// is withdrawn even while shown, and nothing new appears once the app is
// really terminating. Alerts never block the main loop: each is shown
// without a nested loop and completes on its response. Main thread only.
class AppAlertPresenter : public std::enable_shared_from_this<AppAlertPresenter> {
public:
  struct Slot {
    std::string name;
    bool operator==(const Slot &) const = default;
  };
  static inline const Slot kFilterApproval{"filterApproval"};
  static inline const Slot kDaemonUpgrade{"daemonUpgrade"};
  static inline const Slot kSettingsOpenFailed{"settingsOpenFailed"};

  struct Request {
    enum class State { queued, scheduled, running, finishing, done };
    AlertContent alert;
    std::optional<Slot> slot;
    std::function<bool()> shouldPresent;
    std::function<void()> onPresented;
    std::function<void(int response)> then;
    State state = State::queued;
    bool dismissPending = false;
    std::unique_ptr<AlertView> view;
  };
  using RequestPtr = std::shared_ptr<Request>;

  // Deferred steps run on `main`; alerts appear through `port`.
  static std::shared_ptr<AppAlertPresenter> create(std::shared_ptr<dispatch::SerialQueue> main,
                                                   std::shared_ptr<AlertViewPort> port);

  // Queues the alert unless the presenter is shut down or a live request
  // holds the same slot.
  void present(AlertContent alert, std::optional<Slot> slot = std::nullopt,
               std::function<bool()> shouldPresent = {}, std::function<void()> onPresented = {},
               std::function<void(int)> then = {});
  // The live request of the slot: a scheduled or running current one (not
  // one finishing, so its `then` may ask again), else the first queued.
  RequestPtr existingRequest(const Slot &slot) const;
  // Withdraws a queued or scheduled request unseen, closes a running one
  // (its `then` gets kAlertAbortResponse).
  void finish(const RequestPtr &request);
  // For the rest of the process nothing more is shown.
  void shutDown();
  // Runs `work` once nothing is queued or on screen: at once when idle.
  // A held quit waits here so an alert it raised is seen first.
  void whenIdle(std::function<void()> work);

  bool isShutDown() const { return isShutDown_; }
  const RequestPtr &current() const { return current_; }
  std::size_t queuedCount() const { return queue_.size(); }

private:
  AppAlertPresenter(std::shared_ptr<dispatch::SerialQueue> main,
                    std::shared_ptr<AlertViewPort> port)
      : main_(std::move(main)), port_(std::move(port)) {}
  void presentNextIfIdle();
  void run(const RequestPtr &request);
  void complete(const RequestPtr &request, int response);
  bool isIdle() const { return !current_ && queue_.empty(); }
  void runIdleWork();

  std::shared_ptr<dispatch::SerialQueue> main_;
  std::shared_ptr<AlertViewPort> port_;
  std::deque<RequestPtr> queue_;
  RequestPtr current_;
  bool isShutDown_ = false;
  std::vector<std::function<void()>> idleWork_;
};

} // namespace qm
