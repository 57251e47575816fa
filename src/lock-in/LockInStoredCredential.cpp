/*
 * Converts the stored credential to a JSON object and back. Both directions use the same four
 * keys, so a renamed key must change in both functions, and items already stored under the old
 * name would no longer decode.
 */
#include "lock-in/LockInStoredCredential.h"

namespace qm {

json::Json LockInStoredCredential::toJson() const {
  json::Json object = json::Json::object();
  object["schema"] = schema;
  object["token"] = token;
  object["deviceId"] = deviceId;
  if (backend) {
    object["backend"] = *backend;
  }
  return object;
}

// The struct is filled locally and returned only when complete, so a half-read credential never
// gets out. The schema number is read but not compared with anything here.
std::optional<LockInStoredCredential> LockInStoredCredential::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "stored credential");
    LockInStoredCredential credential;
    credential.schema = json::requireInt64(object, "schema");
    credential.token = json::requireString(object, "token");
    credential.deviceId = json::requireString(object, "deviceId");
    credential.backend = json::optionalString(object, "backend");
    return credential;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

} // namespace qm
