#pragma once

#include "platform/NotificationCenterClient.h"
#include "platform/linux/desktop/GioRef.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::platform {

// Notices through the desktop's notification server (the freedesktop
// "org.freedesktop.Notifications" service on the session bus). The server
// has no permission of its own: a present (or startable) server counts as
// authorized, none as denied, and "not determined" lasts only until the bus
// has answered. Every call is asynchronous; replies run on the main context
// that was the thread's default when the client was made.
class FdoNotificationCenterClient final : public NotificationCenterClient {
public:
  struct Config {
    // The name the server shows the notices under.
    std::string appName = "Corvanta";
    // The app's desktop-file id, for the server's icon and settings.
    std::string desktopEntry = "com.corvanta.QuillmarchMac";
    // Where the notice sounds are installed.
    std::string soundsFolder;
  };

  // The standard name of the desktop's notice sound.
  static constexpr const char *defaultSoundName = "message-new-instant";

  // `sessionBus` may be null (no session bus): every status reads denied.
  FdoNotificationCenterClient(gio::Ref<GDBusConnection> sessionBus, Config config);
  ~FdoNotificationCenterClient() override;
  FdoNotificationCenterClient(const FdoNotificationCenterClient &) = delete;
  FdoNotificationCenterClient &operator=(const FdoNotificationCenterClient &) = delete;

  NotificationAuthorizationStatus authorizationStatus() override;
  // Completes once the bus has said whether a server is there.
  void requestAuthorization(std::function<void()> done) override;
  void add(const NotificationRequest &request,
           std::function<void(std::optional<std::string> error)> done) override;
  // Until the server's capabilities are known, bodies are escaped.
  bool bodyReadsMarkup() const override;

  // The sound theme's name standing in for one of the app's sound files
  // where that file is not installed; the default sound for any other.
  static std::string themeSoundName(const std::string &soundFile);

  // The hints of a notice: the app's desktop entry and its sound (a file in
  // the sounds folder when `soundFileExists`, else a sound of the desktop's
  // theme by name).
  static std::vector<std::pair<std::string, std::string>>
  hints(const NotificationRequest &request, const Config &config,
        const std::function<bool(const std::string &)> &soundFileExists);

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace qm::platform
