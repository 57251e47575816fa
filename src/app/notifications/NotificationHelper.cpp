/*
 * Decides whether a notice goes to the notification centre now, waits or is dropped, and hands it
 * over in its final form. post and deliverLater end in deliver, which reads the authorization
 * status and acts on it. Held posts leave through flushPendingPosts, either when a permission
 * request finishes or when a later call finds the status settled. Direct and held posts both pass
 * through postNow, which fetches late text and escapes the body. The remaining functions report
 * the status to the web page and list settings programs.
 */
#include "app/notifications/NotificationHelper.h"

#include "app/notifications/NotificationSoundGesture.h"
#include "base/crypto/Random.h"

#include <algorithm>
#include <cctype>

namespace qm {

using platform::NotificationRequest;

// The constructor is private, so make_shared cannot reach it. A shared_ptr has to own the object,
// because weak_from_this would otherwise yield an empty pointer and the later callbacks would do
// nothing.
std::shared_ptr<NotificationHelper> NotificationHelper::make(Env env) {
  return std::shared_ptr<NotificationHelper>(new NotificationHelper(std::move(env)));
}

bool NotificationHelper::allowsPosting(Status status) {
  return status == Status::authorized || status == Status::provisional;
}

void NotificationHelper::post(const std::string &title, const std::string &body,
                              const std::string &kind) {
  NotificationRequest request;
  request.identifier = kind + "-" + crypto::uuidV4();
  request.title = title;
  request.body = body;
  request.soundName = NotificationSoundGestures::soundNameForKey(request.identifier);
  deliverLater(std::move(request), monotonicNow(), [] { return true; });
}

void NotificationHelper::deliverLater(NotificationRequest request, double createdAtMono,
                                      ShouldStillPost shouldStillPost, TextAtPost textAtPost) {
  if (!env_.runOnMain) {
    deliver(std::move(request), createdAtMono, std::move(shouldStillPost), std::move(textAtPost));
    return;
  }
  // The weak pointer lets the helper be destroyed before the task runs; the notice is then
  // dropped. mutable is needed so that the captures can be moved on.
  env_.runOnMain([weak = weak_from_this(), request = std::move(request), createdAtMono,
                  shouldStillPost = std::move(shouldStillPost),
                  textAtPost = std::move(textAtPost)]() mutable {
    if (auto self = weak.lock()) {
      self->deliver(std::move(request), createdAtMono, std::move(shouldStillPost),
                    std::move(textAtPost));
    }
  });
}

void NotificationHelper::deliver(NotificationRequest request, double createdAtMono,
                                 ShouldStillPost shouldStillPost, TextAtPost textAtPost) {
  Status status = env_.client->authorizationStatus();
  if (allowsPosting(status)) {
    // Older held posts go first, so notices keep their order. During a request the queue is left
    // to finishAuthorizationRequest.
    if (!requestInFlight_ && !pendingPosts_.empty()) {
      flushPendingPosts(status);
    }
    // A post exactly 120 s old still goes, one 121 s old does not.
    if (monotonicNow() - createdAtMono > maxPostAgeSeconds || !shouldStillPost()) {
      return;
    }
    postNow(request, textAtPost);
    return;
  }
  if (status != Status::notDetermined) {
    // Denied, or a status this app does not post under: the post and any
    // held ones go, silently.
    if (!requestInFlight_ && !pendingPosts_.empty()) {
      flushPendingPosts(status);
    }
    return;
  }
  // Makes room before adding: with 8 held, the range to erase stops 7 before the end, so the
  // oldest goes and the new post becomes the eighth.
  if (pendingPosts_.size() >= maxPendingPosts) {
    pendingPosts_.erase(pendingPosts_.begin(),
                        pendingPosts_.end() - static_cast<std::ptrdiff_t>(maxPendingPosts - 1));
  }
  pendingPosts_.push_back(
      {std::move(request), createdAtMono, std::move(shouldStillPost), std::move(textAtPost)});
  if (requestInFlight_) {
    return;
  }
  // Read a second time now that the post is queued: if the status was settled since the first
  // read, the post goes out or is dropped here rather than waiting for another call.
  status = env_.client->authorizationStatus();
  if (!requestInFlight_ && !pendingPosts_.empty() && status != Status::notDetermined) {
    flushPendingPosts(status);
  }
}

void NotificationHelper::flushPendingPosts(Status status) {
  // The posts are taken out first, since the callbacks below may call deliver and grow the queue
  // during the loop. clear() gives the moved-from vector a defined, empty state. Whatever the
  // status, no taken post is put back.
  std::vector<PendingPost> taken = std::move(pendingPosts_);
  pendingPosts_.clear();
  if (!allowsPosting(status)) {
    return;
  }
  const double now = monotonicNow();
  for (const auto &post : taken) {
    if (now - post.createdAtMono > maxPostAgeSeconds || !post.shouldStillPost()) {
      continue;
    }
    postNow(post.request, post.textAtPost);
  }
}

void NotificationHelper::postNow(const NotificationRequest &request, const TextAtPost &textAtPost) {
  NotificationRequest finished = request;
  if (textAtPost) {
    auto text = textAtPost();
    if (!text) {
      return;
    }
    finished.title = std::move(text->first);
    finished.body = std::move(text->second);
  }
  // Comes after the late text, so that is escaped as well; the title is left as it is.
  if (env_.client->bodyReadsMarkup()) {
    finished.body = escapeNotificationMarkup(finished.body);
  }
  // The callback holds a copy of the log sink and not the helper, so it does not depend on the
  // helper still existing.
  env_.client->add(finished, [log = env_.log](std::optional<std::string> error) {
    if (error && log) {
      log("[NotificationHelper] add failed: " + log::escapeOutside(*error));
    }
  });
}

void NotificationHelper::requestAuthorization(std::function<void(Status)> done) {
  const Status status = env_.client->authorizationStatus();
  if (status != Status::notDetermined) {
    if (!requestInFlight_ && !pendingPosts_.empty()) {
      flushPendingPosts(status);
    }
    done(status);
    return;
  }
  awaiters_.push_back(std::move(done));
  if (!requestInFlight_) {
    startAuthorizationRequest();
  }
}

void NotificationHelper::startAuthorizationRequest() {
  // Set before the call, because a client that answers within it would otherwise have its reset of
  // the flag overwritten.
  requestInFlight_ = true;
  env_.client->requestAuthorization([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->finishAuthorizationRequest();
    }
  });
}

void NotificationHelper::finishAuthorizationRequest() {
  const Status status = env_.client->authorizationStatus();
  requestInFlight_ = false;
  flushPendingPosts(status);
  // Taken out before the loop, so an awaiter that asks again joins a new list and does not disturb
  // the iteration.
  auto awaiters = std::move(awaiters_);
  awaiters_.clear();
  for (auto &awaiter : awaiters) {
    awaiter(status);
  }
}

std::string_view NotificationHelper::rawValue(NotificationAuthorizationState state) {
  switch (state) {
  case NotificationAuthorizationState::authorized:
    return "authorized";
  case NotificationAuthorizationState::denied:
    return "denied";
  case NotificationAuthorizationState::notDetermined:
    return "notDetermined";
  case NotificationAuthorizationState::provisional:
    return "provisional";
  }
  return "denied";
}

NotificationAuthorizationState NotificationHelper::pageState(Status status) {
  switch (status) {
  case Status::notDetermined:
    return NotificationAuthorizationState::notDetermined;
  case Status::authorized:
    return NotificationAuthorizationState::authorized;
  case Status::provisional:
    return NotificationAuthorizationState::provisional;
  case Status::denied:
  case Status::ephemeral:
    break;
  }
  return NotificationAuthorizationState::denied;
}

std::string NotificationHelper::authorizationStatusScript(NotificationAuthorizationState state) {
  // rawValue returns one of four plain words without quotes, so the state fits the single-quoted
  // script literal unescaped.
  return "window.dispatchEvent(new CustomEvent('quillmarch_notification_status', "
         "{ detail: { authorization: '" +
         std::string(rawValue(state)) + "' } }));";
}

std::vector<std::vector<std::string>>
NotificationHelper::settingsCommands(const std::optional<std::string> &currentDesktop) {
  struct Desktop {
    std::vector<std::string_view> names; // as XDG_CURRENT_DESKTOP spells them, lower case
    std::vector<std::string> command;
  };
  static const std::vector<Desktop> desktops = {
      {{"gnome", "unity", "budgie", "pantheon", "ubuntu"},
       {"gnome-control-center", "notifications"}},
      {{"kde"}, {"systemsettings", "kcm_notifications"}},
      {{"xfce"}, {"xfce4-notifyd-config"}},
      {{"x-cinnamon", "cinnamon"}, {"cinnamon-settings", "notifications"}},
      {{"mate"}, {"mate-notification-properties"}},
      {{"lxqt"}, {"lxqt-config-notificationd"}},
  };
  std::vector<std::vector<std::string>> commands;
  const auto add = [&](const std::vector<std::string> &command) {
    if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
      commands.push_back(command);
    }
  };
  std::string names = currentDesktop.value_or("");
  std::transform(names.begin(), names.end(), names.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t start = 0;
  // An empty string still makes one pass and matches no desktop. For "ubuntu:GNOME" the passes see
  // "ubuntu" and "gnome", which share a command, and add keeps it once.
  while (start <= names.size()) {
    const auto end = std::min(names.find(':', start), names.size());
    const std::string_view name = std::string_view(names).substr(start, end - start);
    for (const Desktop &desktop : desktops) {
      if (std::find(desktop.names.begin(), desktop.names.end(), name) != desktop.names.end()) {
        add(desktop.command);
      }
    }
    start = end + 1;
  }
  for (const Desktop &desktop : desktops) {
    add(desktop.command);
  }
  return commands;
}

// Each character is handled once, so the ampersand of an inserted entity is not escaped again:
// "a<b" becomes "a&lt;b".
std::string escapeNotificationMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace qm
