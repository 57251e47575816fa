#pragma once

#include "base/Status.h"
#include "platform/UserDefaults.h"

#include <optional>

namespace qm {

// The web view is inspectable only while the user defaults hold an expiry
// date within the next seven days, put there from outside the app for
// diagnosis. The app never writes the value; it only removes a rejected one.
namespace WebInspectorPolicy {

inline constexpr const char *kDefaultsKey = "WebInspectorEnabledUntil";
inline constexpr double kMaxLeadSeconds = 604800;
inline constexpr const char *kRejectedLogLine = "Web Inspector switch value rejected and removed";

struct Decision {
  std::optional<double> onUntil; // seconds since 1970; nullopt: off
  bool deleteKey = false;
  bool operator==(const Decision &) const = default;
};

// Absent: off. Not a date, a date not after now, or one more than seven days
// ahead: off, and the value is to be removed.
Decision decide(const std::optional<platform::DefaultsValue> &stored, double nowSeconds);

struct Refresh {
  Decision decision;
  bool removed = false; // the rejected value was removed (log kRejectedLogLine)
  Status status = Status::ok();
};

// Decides on the value as read under the store's write lock and removes a
// rejected one in the same change, so a valid date another writer stores
// meanwhile is decided on, never deleted unseen.
Refresh refresh(platform::UserDefaults &defaults, double nowSeconds);

} // namespace WebInspectorPolicy
} // namespace qm
