#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qm::platform {

// Whether the user lets the app show notices.
enum class NotificationAuthorizationStatus {
  notDetermined,
  denied,
  authorized,
  provisional,
  ephemeral,
};

// One immediate notice.
struct NotificationRequest {
  std::string identifier;
  std::string title;
  // Plain text: a client whose server reads markup in bodies is told so by
  // bodyReadsMarkup(), and the sender escapes the body first.
  std::string body;
  // Attached only when not empty.
  std::map<std::string, std::map<std::string, std::string>> userInfo;
  // A sound file in the user's sounds folder; none plays the default sound.
  std::optional<std::string> soundName;

  bool operator==(const NotificationRequest &) const = default;
};

// The desktop's notification centre as the app's notice sender reaches it.
// Called on the main thread; every completion runs on the main thread too,
// once.
class NotificationCenterClient {
public:
  virtual ~NotificationCenterClient() = default;

  // The current settings, read anew on every call.
  virtual NotificationAuthorizationStatus authorizationStatus() = 0;
  // Asks the user (alert and sound, no badge). Failures are not reported:
  // the status read afterwards tells the outcome.
  virtual void requestAuthorization(std::function<void()> done) = 0;
  // `done` gets the failure's description, or none.
  virtual void add(const NotificationRequest &request,
                   std::function<void(std::optional<std::string> error)> done) = 0;
  // True when the server reads markup in notice bodies ("<b>", "&amp;").
  virtual bool bodyReadsMarkup() const = 0;
};

} // namespace qm::platform
