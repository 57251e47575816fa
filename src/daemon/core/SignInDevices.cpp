/*
 * Remembers a bounded list of device credentials under the SHA-256 of their sign-in token, and
 * converts it to and from JSON. Both signedOut and fromJson add through keep, which holds the
 * list's rules, so a loaded list obeys the same ones as a live list; signedIn takes an entry out
 * again.
 */
#include "daemon/core/SignInDevices.h"

#include "base/crypto/Sha256.h"

#include <algorithm>

namespace qm {

namespace {

constexpr const char *digestKey = "tokenSha256";

std::string keyOf(const std::string &token) { return crypto::sha256Hex(token); }

} // namespace

void SignInDevices::keep(std::string key, Device device) {
  // Erasing comes before the check for an empty device, so signing out without one also forgets
  // what the key had earlier. Otherwise the key moves to the end as the newest.
  std::erase_if(devices_, [&](const auto &entry) { return entry.first == key; });
  if (!device.deviceId && !device.deviceApiToken) {
    return;
  }
  devices_.emplace_back(std::move(key), std::move(device));
  // Each call adds at most one entry, so dropping one is enough to restore the bound.
  if (devices_.size() > kept) {
    devices_.erase(devices_.begin());
  }
}

void SignInDevices::signedOut(const std::string &token, Device device) {
  keep(keyOf(token), std::move(device));
}

std::optional<SignInDevices::Device> SignInDevices::signedIn(const std::string &token) {
  const std::string key = keyOf(token);
  const auto found =
      std::find_if(devices_.begin(), devices_.end(), [&](const auto &e) { return e.first == key; });
  if (found == devices_.end()) {
    return std::nullopt;
  }
  // Moved out first, because the erase invalidates `found`.
  Device device = std::move(found->second);
  devices_.erase(found);
  return device;
}

json::Json SignInDevices::toJson() const {
  json::Json out = json::Json::array();
  for (const auto &[key, device] : devices_) {
    json::Json entry = {{digestKey, key}};
    if (device.deviceId) {
      entry["deviceId"] = *device.deviceId;
    }
    if (device.deviceApiToken) {
      entry["deviceApiToken"] = *device.deviceApiToken;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

SignInDevices SignInDevices::fromJson(const json::Json &value) {
  if (!value.is_array()) {
    throw json::DecodeError("\"signInDevices\": expected an array");
  }
  SignInDevices out;
  for (const auto &entry : value) {
    const json::Json &object = json::requireObject(entry, "signInDevices");
    out.keep(
        json::requireString(object, digestKey),
        {json::optionalString(object, "deviceId"), json::optionalString(object, "deviceApiToken")});
  }
  return out;
}

} // namespace qm
