#pragma once

#include "app/device-setup/BlockingStatus.h"
#include "app/notifications/MacAppStrings.h"
#include "app/notifications/NotificationHelper.h"
#include "app/notifications/StopToastArbiter.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Turns the daemon's running auto-track sessions into "started" notices
// for sessions new since the last status, and "stopped" notices for app
// sessions that ended without another notice explaining why.
class AppTracker {
public:
  using DisplayName = std::function<std::optional<std::string>(const std::string &bundleId)>;

  struct StartInputs {
    const std::vector<BlockingStatus::AutoTrackSessionInfo> &appSessions;
    const std::vector<BlockingStatus::WebAutoTrackSessionInfo> &webSessions;
    bool startNoticesOn = true;
    bool stopNoticesOn = true;
    MacAppStrings::Locale locale = MacAppStrings::Locale::en;
    std::int64_t pollGeneration = 0;   // read when the poll was sent
    std::int64_t storedGeneration = 0; // read now
    bool signedOut = false;
    double pollStartMono = 0;
    double nowMono = 0;
  };

  AppTracker(std::shared_ptr<NotificationHelper> helper, DisplayName displayName)
      : helper_(std::move(helper)), displayName_(std::move(displayName)) {}

  void notifyStarted(const StartInputs &inputs, platform::UserDefaults &defaults);
  void notifyStopped(MacAppStrings::Locale locale, platform::UserDefaults &defaults,
                     double nowMono);

  StopToastArbiter &stopArbiter() { return stopArbiter_; }
  const StopToastArbiter &stopArbiter() const { return stopArbiter_; }

  // Ascending by code point (UTF-8 byte order), so "Z" sorts before "a".
  static std::vector<std::string> sortedLabels(std::vector<std::string> labels);

private:
  void post(const std::string &kind, const std::string &title, const std::string &body,
            std::int64_t generation, platform::UserDefaults &defaults);

  std::shared_ptr<NotificationHelper> helper_;
  DisplayName displayName_;
  StopToastArbiter stopArbiter_;
};

} // namespace qm
