/*
 * Picks one device's strict-mode state out of the backend's answer and converts that state to and
 * from its stored JSON. parse takes outside bytes, so it insists on the outer shape alone and lets
 * bad inner members fall back to defaults. fromJson is stricter: it wants the keys toJson writes,
 * apart from the optional one, and otherwise gives nullopt. The token itself is not kept, just its
 * fingerprint.
 */
#include "app/lock-in/LockInStrictCoverage.h"

#include "lock-in/LockInAccount.h"

#include <algorithm>
#include <vector>

namespace qm {
namespace {

// Maps A to Z by hand, so the process locale has no say and the bytes of non-ASCII UTF-8
// characters stay as they are.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

bool LockInStrictCoverage::sameDevice(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads b for as long as a lasts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

std::optional<LockInStrictCoverage> LockInStrictCoverage::parse(std::string_view body,
                                                                std::string_view token,
                                                                const std::string &deviceId) {
  if (body.size() > maxAnswerBytes) {
    return std::nullopt;
  }
  const std::optional<json::Json> answer = json::parse(body);
  if (!answer || !answer->is_object()) {
    return std::nullopt;
  }
  const auto devices = answer->find("devices");
  // One element that is not an object refuses the whole answer, even when this device's own entry
  // is well formed.
  if (devices == answer->end() || !devices->is_array() ||
      !std::all_of(devices->begin(), devices->end(),
                   [](const json::Json &device) { return device.is_object(); })) {
    return std::nullopt;
  }
  LockInStrictCoverage coverage;
  coverage.tokenFingerprint = LockInAccount::fingerprint(token);
  // The caller's spelling is kept: asked for "dev-abc", an entry "dev-ABC" matches but "dev-abc"
  // is stored.
  coverage.deviceId = deviceId;
  for (const json::Json &device : *devices) {
    const std::optional<std::string> id = json::lenientString(device, "device_id");
    if (!id || !sameDevice(*id, deviceId)) {
      continue;
    }
    const auto strictMode = device.find("strict_mode");
    if (strictMode != device.end() && strictMode->is_object()) {
      coverage.strictOn = json::lenientBool(*strictMode, "on").value_or(false);
      const auto covered = strictMode->find("covered_controls");
      // All or nothing: ["content_filter", 3] leaves the set empty instead of keeping the one
      // string.
      if (covered != strictMode->end() && covered->is_array() &&
          std::all_of(covered->begin(), covered->end(),
                      [](const json::Json &control) { return control.is_string(); })) {
        for (const json::Json &control : *covered) {
          coverage.coveredControls.insert(control.get<std::string>());
        }
      }
    }
    // The first matching entry ends the search even if its strict_mode was unusable, so a later
    // duplicate cannot turn strict mode on.
    break;
  }
  // Sits at the top level of the answer, so it counts even when no device matched. A parsed result
  // therefore holds true or false here, not nullopt.
  coverage.strictBrokenNow = json::lenientBool(*answer, "strict_broken_now").value_or(false);
  return coverage;
}

json::Json LockInStrictCoverage::toJson() const {
  json::Json object = json::Json::object();
  object["tokenFingerprint"] = tokenFingerprint;
  object["deviceId"] = deviceId;
  object["strictOn"] = strictOn;
  object["coveredControls"] =
      std::vector<std::string>(coveredControls.begin(), coveredControls.end());
  // Leaving the key out keeps "not known" distinct from false after a save and load.
  if (strictBrokenNow) {
    object["strictBrokenNow"] = *strictBrokenNow;
  }
  return object;
}

std::optional<LockInStrictCoverage> LockInStrictCoverage::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "strict coverage");
    LockInStrictCoverage coverage;
    coverage.tokenFingerprint = json::requireString(object, "tokenFingerprint");
    coverage.deviceId = json::requireString(object, "deviceId");
    coverage.strictOn = json::requireBool(object, "strictOn");
    const std::vector<std::string> covered = json::requireStringList(object, "coveredControls");
    coverage.coveredControls = std::set<std::string>(covered.begin(), covered.end());
    coverage.strictBrokenNow = json::optionalBool(object, "strictBrokenNow");
    return coverage;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

} // namespace qm
