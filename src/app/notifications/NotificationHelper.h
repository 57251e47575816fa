#pragma once

#include "base/dispatch/Task.h"
#include "base/log/LogLine.h"
#include "platform/NotificationCenterClient.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// The authorization state the web page is told about.
enum class NotificationAuthorizationState { authorized, denied, notDetermined, provisional };

// The one way the app's notices reach the notification centre: it holds
// posts back while permission is undetermined (at most 8, none older than
// 120 s), shares one permission request among all who ask, and asks each
// post's `shouldStillPost` once more right before adding it, so a sign-out
// between building and posting drops the notice. Main thread only.
class NotificationHelper : public std::enable_shared_from_this<NotificationHelper> {
public:
  using Status = platform::NotificationAuthorizationStatus;
  using ShouldStillPost = std::function<bool()>;
  // A late title and body; none drops the post.
  using TextAtPost = std::function<std::optional<std::pair<std::string, std::string>>()>;

  static constexpr std::size_t maxPendingPosts = 8;
  static constexpr double maxPostAgeSeconds = 120;

  struct Env {
    std::shared_ptr<platform::NotificationCenterClient> client;
    // The app clock, seconds.
    std::function<double()> monotonicNow;
    // Runs work later on the main thread.
    std::function<void(dispatch::Task)> runOnMain;
    log::Sink log;
  };

  struct PendingPost {
    platform::NotificationRequest request;
    double createdAtMono = 0;
    ShouldStillPost shouldStillPost;
    TextAtPost textAtPost;
  };

  static std::shared_ptr<NotificationHelper> make(Env env);

  double monotonicNow() const { return env_.monotonicNow(); }

  // A notice tied to nothing: kind + "-" + a new UUID, its kind's sound.
  // Returns at once; the delivery runs later on the main thread.
  void post(const std::string &title, const std::string &body, const std::string &kind);

  // Hands a finished request over now.
  void deliver(platform::NotificationRequest request, double createdAtMono,
               ShouldStillPost shouldStillPost, TextAtPost textAtPost = {});
  // The same, started later on the main thread; the caller does not wait.
  void deliverLater(platform::NotificationRequest request, double createdAtMono,
                    ShouldStillPost shouldStillPost, TextAtPost textAtPost = {});

  // The status once any permission request that was needed has finished;
  // callers that ask while one runs share it.
  void requestAuthorization(std::function<void(Status)> done);

  void flushPendingPosts(Status status);
  void postNow(const platform::NotificationRequest &request, const TextAtPost &textAtPost);

  bool authorizationRequestInFlight() const { return requestInFlight_; }
  std::size_t authorizationAwaiters() const { return awaiters_.size(); }
  const std::vector<PendingPost> &pendingPosts() const { return pendingPosts_; }

  // The page event that reports the state.
  static std::string authorizationStatusScript(NotificationAuthorizationState state);
  static std::string_view rawValue(NotificationAuthorizationState state);
  // Any status other than the four named ones reads as denied.
  static NotificationAuthorizationState pageState(Status status);
  // The desktop's notification settings, as programs to try in order: the
  // settings program of the desktop `currentDesktop` names (XDG_CURRENT_DESKTOP,
  // desktops separated by ":"), then those of the other desktops. The desktop
  // portal has no call that opens them.
  static std::vector<std::vector<std::string>>
  settingsCommands(const std::optional<std::string> &currentDesktop);

private:
  explicit NotificationHelper(Env env) : env_(std::move(env)) {}

  static bool allowsPosting(Status status);
  void startAuthorizationRequest();
  void finishAuthorizationRequest();

  Env env_;
  bool requestInFlight_ = false;
  std::vector<PendingPost> pendingPosts_;
  std::vector<std::function<void(Status)>> awaiters_;
};

// Text made safe for a notice body that a server reads as markup.
std::string escapeNotificationMarkup(std::string_view text);

} // namespace qm
