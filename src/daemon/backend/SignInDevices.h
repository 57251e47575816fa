#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// The device credential (device id and device API token) each recent sign-in
// had. A changed token clears the device's credential, for it belongs to the
// account signed out; a token set back finds its own again, so the device
// meters as before without a new device setup. Tokens are held as their
// SHA-256 only. Memory only; used on the engine queue.
class SignInDevices {
public:
  struct Device {
    std::optional<std::string> deviceId;
    std::optional<std::string> deviceApiToken;
    bool operator==(const Device &) const = default;
  };

  // Sign-ins remembered; the oldest is forgotten beyond it.
  static constexpr std::size_t kept = 8;

  // The device `token` leaves behind as another token takes its place; a
  // sign-in that had none is forgotten.
  void signedOut(const std::string &token, Device device);
  // The device `token` had when it was last signed out, forgotten here; none
  // when it had none or is not remembered.
  std::optional<Device> signedIn(const std::string &token);

private:
  std::vector<std::pair<std::string, Device>> devices_; // oldest first
};

} // namespace qm
