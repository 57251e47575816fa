#pragma once

#include "base/json/Json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// The device credential (device id and device API token) each recent sign-in
// had. A changed token clears the device's credential, for it belongs to the
// account signed out; a token set back finds its own again, so the device
// meters as before without a new device setup, after a restart too: it is
// kept in state.json under "signInDevices". Tokens are held as their SHA-256
// only. Used on the engine queue.
class SignInDevices {
public:
  struct Device {
    std::optional<std::string> deviceId;
    std::optional<std::string> deviceApiToken;
    bool operator==(const Device &) const = default;
  };

  // Sign-ins remembered; the oldest is forgotten beyond it.
  static constexpr std::size_t kept = 16;

  // The device `token` leaves behind as another token takes its place; a
  // sign-in that had none is forgotten.
  void signedOut(const std::string &token, Device device);
  // The device `token` had when it was last signed out, forgotten here; none
  // when it had none or is not remembered.
  std::optional<Device> signedIn(const std::string &token);

  bool empty() const { return devices_.empty(); }
  bool operator==(const SignInDevices &) const = default;

  // Oldest first: [{"tokenSha256", "deviceId"?, "deviceApiToken"?}].
  json::Json toJson() const;
  // Strict: json::DecodeError for a value that is not such a list. Beyond
  // the bound the oldest are forgotten, and a token listed twice keeps its
  // newest device.
  static SignInDevices fromJson(const json::Json &value);

private:
  void keep(std::string key, Device device);

  std::vector<std::pair<std::string, Device>> devices_; // oldest first
};

} // namespace qm
