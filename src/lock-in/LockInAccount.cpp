/*
 * Turns an account into JSON and back, and derives the fingerprint that names it.
 */
#include "lock-in/LockInAccount.h"

#include "base/crypto/Sha256.h"

#include <string_view>

namespace qm {

std::string LockInAccount::fingerprint(std::string_view token) {
  return crypto::tokenFingerprint(token);
}

json::Json LockInAccount::toJson() const {
  json::Json object = json::Json::object();
  object["tokenFingerprint"] = tokenFingerprint;
  if (userId) {
    object["userId"] = *userId;
  }
  return object;
}

std::optional<LockInAccount> LockInAccount::fromJson(const json::Json &value) {
  // A value that is no object, lacks the fingerprint or holds one of the wrong type ends in one of
  // the catches, so callers see nullopt instead of an exception.
  try {
    const json::Json &object = json::requireObject(value, "account");
    LockInAccount account;
    account.tokenFingerprint = json::requireString(object, "tokenFingerprint");
    account.userId = json::optionalString(object, "userId");
    return account;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

} // namespace qm
