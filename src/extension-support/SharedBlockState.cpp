/*
 * Converts the block state to and from JSON and keeps it in a file in the container folder.
 * Reading goes from the file through `decode` to `fromJson`, and a failure at any step ends in the
 * default state, which blocks nothing. Reading does not look at the lease, so a caller has to pass
 * the result through `leaseGated` before acting on its rules.
 */
#include "extension-support/SharedBlockState.h"

#include "base/files/AtomicFile.h"
#include "extension-support/DaemonLeasePolicy.h"
#include "extension-support/LenientJson.h"

namespace qm {

namespace {

// An empty value leaves the key out instead of writing null.
void putOptional(json::Json &object, const char *key, const std::optional<std::string> &value) {
  if (value) {
    object[key] = *value;
  }
}

} // namespace

json::Json SharedBlockState::toJson() const {
  json::Json object = json::Json::object();
  object["shouldBlock"] = shouldBlock;
  object["blockedDomains"] = blockedDomains;
  object["blockedIPs"] = blockedIPs;
  object["autoTrackDomains"] = autoTrackDomains;
  object["meteredIPPrefixes"] = meteredIPPrefixes;
  object["meteredDomains"] = meteredDomains;
  putOptional(object, "apiBaseUrl", apiBaseUrl);
  putOptional(object, "authToken", authToken);
  putOptional(object, "blockReason", blockReason);
  LenientJson::putLease(object, leaseBootSessionUUID, leaseUntilUptimeNs);
  return object;
}

std::string SharedBlockState::encode() const { return json::compact(toJson()); }

std::optional<SharedBlockState> SharedBlockState::fromJson(const json::Json &value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  try {
    // The state is returned only after the last key has been read, so an error never exposes a
    // half-filled one: {"shouldBlock":true,"authToken":5} gives nullopt, not a state that blocks.
    SharedBlockState state;
    state.shouldBlock = json::optionalBool(value, "shouldBlock").value_or(false);
    state.blockedDomains = LenientJson::stringList(value, "blockedDomains");
    state.blockedIPs = LenientJson::stringList(value, "blockedIPs");
    state.autoTrackDomains = LenientJson::stringList(value, "autoTrackDomains");
    state.meteredIPPrefixes = LenientJson::stringList(value, "meteredIPPrefixes");
    state.meteredDomains = LenientJson::stringList(value, "meteredDomains");
    state.apiBaseUrl = json::optionalString(value, "apiBaseUrl");
    state.authToken = json::optionalString(value, "authToken");
    state.blockReason = json::optionalString(value, "blockReason");
    auto lease = LenientJson::lease(value);
    state.leaseBootSessionUUID = std::move(lease.bootSessionUUID);
    state.leaseUntilUptimeNs = lease.untilUptimeNs;
    return state;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

std::optional<SharedBlockState> SharedBlockState::decode(std::string_view bytes) {
  auto value = LenientJson::parseObject(bytes);
  if (!value) {
    return std::nullopt;
  }
  return fromJson(*value);
}

std::optional<std::string>
SharedBlockState::fileURL(std::string_view mode, const std::optional<std::string> &containerDir) {
  // An empty folder is refused like a missing one; it would otherwise put the file in the root
  // directory, and `back()` below needs at least one character.
  if (!containerDir || containerDir->empty()) {
    return std::nullopt;
  }
  std::string path = *containerDir;
  // "/c" and "/c/" both lead to "/c/block_state.json".
  if (path.back() != '/') {
    path += '/';
  }
  path += mode == "dev" ? devFileName : prodFileName;
  return path;
}

SharedBlockState SharedBlockState::read(const std::optional<std::string> &containerDir) {
  // `read` and `write` both fix the mode to "prod", so they meet at the same file; the dev file's
  // path is available only through `fileURL`.
  auto path = fileURL("prod", containerDir);
  if (!path) {
    return {};
  }
  auto bytes = files::readFile(*path, LenientJson::maxFileBytes);
  if (!bytes) {
    return {};
  }
  // A damaged file therefore looks the same to the caller as a valid file with nothing to block.
  return decode(*bytes).value_or(SharedBlockState{});
}

void SharedBlockState::write(const SharedBlockState &state,
                             const std::optional<std::string> &containerDir) {
  auto path = fileURL("prod", containerDir);
  if (!path) {
    return;
  }
  // Failure leaves the previous file whole; this writer reports nothing.
  (void)files::atomicWrite(*path, state.encode(), 0600);
}

// Works on a copy and leaves this object unchanged, so one state can be gated again at a later
// clock. A lapsed state loses its lease fields along with the rest.
SharedBlockState SharedBlockState::leaseGated(const DaemonLeaseClock &clock) const {
  if (DaemonLeasePolicy::isLive(leaseBootSessionUUID, leaseUntilUptimeNs, clock)) {
    return *this;
  }
  return {};
}

} // namespace qm
