/*
 * Keeps a short list of devices keyed by token hash: signedOut appends an entry and signedIn moves
 * it out, so an entry is handed back at most once.
 */
#include "daemon/backend/SignInDevices.h"

#include "base/crypto/Sha256.h"

#include <algorithm>

namespace qm {

namespace {

std::string keyOf(const std::string &token) { return crypto::sha256Hex(token); }

} // namespace

void SignInDevices::signedOut(const std::string &token, Device device) {
  const std::string key = keyOf(token);
  // Removing the old entry first keeps one entry per key and puts a repeated sign-out at the
  // newest end.
  std::erase_if(devices_, [&](const auto &entry) { return entry.first == key; });
  if (!device.deviceId && !device.deviceApiToken) {
    return;
  }
  devices_.emplace_back(key, std::move(device));
  if (devices_.size() > kept) {
    devices_.erase(devices_.begin());
  }
}

std::optional<SignInDevices::Device> SignInDevices::signedIn(const std::string &token) {
  const std::string key = keyOf(token);
  const auto found =
      std::find_if(devices_.begin(), devices_.end(), [&](const auto &e) { return e.first == key; });
  if (found == devices_.end()) {
    return std::nullopt;
  }
  Device device = std::move(found->second);
  devices_.erase(found);
  return device;
}

} // namespace qm
