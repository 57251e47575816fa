/*
 * Keeps the lease-missing marker on disk as a small JSON object. save writes what toJson builds,
 * and load reads it back through fromJson, so the key names in those two must match. Loading
 * reports every failure as nullopt, leaving callers one case to handle.
 */
#include "daemon/backend/LeaseMissingMarker.h"

#include "base/files/AtomicFile.h"

#include <cstdio>

namespace qm {

json::Json LeaseMissingMarker::toJson() const {
  json::Json object = json::Json::object();
  object["bootSessionUUID"] = bootSessionUUID;
  object["account"] = account.toJson();
  return object;
}

std::optional<LeaseMissingMarker> LeaseMissingMarker::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "lease-missing marker");
    LeaseMissingMarker marker;
    marker.bootSessionUUID = json::requireString(object, "bootSessionUUID");
    std::optional<LockInAccount> account =
        LockInAccount::fromJson(json::requireMember(object, "account"));
    // The account decoder can also refuse by returning nothing, without throwing.
    if (!account) {
      return std::nullopt;
    }
    marker.account = std::move(*account);
    return marker;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

bool LeaseMissingMarker::save(const std::optional<std::string> &path) const {
  if (!path) {
    // True means nothing failed, not that a file exists.
    return true;
  }
  return files::atomicWriteDurable(*path, json::compact(toJson()), 0600).isOk();
}

std::optional<LeaseMissingMarker> LeaseMissingMarker::load(const std::optional<std::string> &path) {
  if (!path) {
    return std::nullopt;
  }
  // The size limit and the refusal of links apply before any parsing.
  const std::optional<std::string> text =
      files::readFile(*path, maxFileBytes, files::Links::refuse);
  if (!text) {
    return std::nullopt;
  }
  const std::optional<json::Json> parsed = json::parse(*text);
  return parsed ? fromJson(*parsed) : std::nullopt;
}

void LeaseMissingMarker::deleteFile(const std::optional<std::string> &path) {
  if (path) {
    std::remove(path->c_str());
  }
}

} // namespace qm
