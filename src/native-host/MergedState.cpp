/*
 * Reads the app's block state file and merges it with the cached daemon view into the frame sent
 * as JSON. BlockState::decode is strict and gives up on the whole file, while StoppedDomain::parse
 * is lenient and skips bad elements. mergeState combines the two sources, and toJson leaves out
 * the optionals that are not set, so an absent list and an empty one stay distinct.
 */
#include "native-host/MergedState.h"

#include "base/files/AtomicFile.h"
#include "extension-support/LenientJson.h"

#include <algorithm>
#include <tuple>

namespace qm::nativehost {

// Unknown keys are ignored, but a known key of the wrong type fails the whole decode, so a
// half-read state does not get out. Both exception types end as nullopt.
std::optional<BlockState> BlockState::decode(std::string_view bytes) {
  const auto value = json::parse(bytes);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  try {
    BlockState state;
    state.shouldBlock = json::requireBool(*value, "shouldBlock");
    state.blockedDomains = json::requireStringList(*value, "blockedDomains");
    state.blockedIPs = json::optionalStringList(*value, "blockedIPs");
    state.autoTrackDomains = json::optionalStringList(*value, "autoTrackDomains");
    state.apiBaseUrl = json::optionalString(*value, "apiBaseUrl");
    state.authToken = json::optionalString(*value, "authToken");
    state.blockReason = json::optionalString(*value, "blockReason");
    return state;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

// A missing directory, an unreadable file and a failed decode all give the default state, which
// does not block. Callers cannot tell these cases from a file that says so itself.
BlockState BlockState::readFile(std::string_view name,
                                const std::optional<std::string> &directory) {
  if (!directory || directory->empty()) {
    return {};
  }
  const auto bytes =
      files::readFile(*directory + "/" + std::string(name), LenientJson::maxFileBytes);
  if (!bytes) {
    return {};
  }
  return decode(*bytes).value_or(BlockState{});
}

// The match is exact and case-sensitive: "Depletion", 5 and a missing cause all become "stop".
std::string StoppedDomain::normalizedCause(const json::Json *cause) {
  return cause != nullptr && cause->is_string() && cause->get<std::string>() == "depletion"
             ? "depletion"
             : "stop";
}

std::vector<StoppedDomain> StoppedDomain::parse(const json::Json *value) {
  std::vector<StoppedDomain> result;
  if (value == nullptr || !value->is_array()) {
    return result;
  }
  for (const auto &element : *value) {
    if (!element.is_object()) {
      continue;
    }
    const auto domain = json::lenientString(element, "domain");
    const auto hold = json::lenientString(element, "hold");
    if (!domain || domain->empty() || !hold || hold->empty()) {
      continue;
    }
    const auto cause = element.find("cause");
    result.push_back({*domain, *hold, normalizedCause(cause == element.end() ? nullptr : &*cause)});
  }
  // Sorting makes equal sets compare equal whatever order the daemon listed them in. Duplicates
  // are kept.
  std::stable_sort(result.begin(), result.end(), [](const auto &a, const auto &b) {
    return std::tie(a.domain, a.hold, a.cause) < std::tie(b.domain, b.hold, b.cause);
  });
  return result;
}

json::Json MergedState::toJson() const {
  json::Json object = json::Json::object();
  object["shouldBlock"] = shouldBlock;
  object["blockedDomains"] = blockedDomains;
  object["autoTrackDomains"] = autoTrackDomains;
  // Starts as an explicit array because a default Json value is null, and an empty list must be
  // written as [].
  json::Json endpointList = json::Json::array();
  for (const auto &endpoint : endpoints) {
    endpointList.push_back({{"apiBaseUrl", endpoint.apiBaseUrl},
                            {"authToken", endpoint.authToken},
                            {"autoTrackDomains", endpoint.autoTrackDomains}});
  }
  object["endpoints"] = std::move(endpointList);
  if (blockReason) {
    object["blockReason"] = *blockReason;
  }
  if (meteredProxyPort) {
    object["meteredProxyPort"] = *meteredProxyPort;
  }
  if (webMeteringOwner) {
    object["webMeteringOwner"] = *webMeteringOwner;
  }
  object["webConfigAvailable"] = webConfigAvailable;
  // A set but empty list is written as []; an unset one drops the key. The daemon-off and
  // unreachable cases differ in just this way.
  if (stoppedDomains) {
    json::Json list = json::Json::array();
    for (const auto &stopped : *stoppedDomains) {
      list.push_back(
          {{"domain", stopped.domain}, {"hold", stopped.hold}, {"cause", stopped.cause}});
    }
    object["stoppedDomains"] = std::move(list);
  }
  object["daemonUnavailable"] = daemonUnavailable;
  return object;
}

// The sort must come first, as std::unique removes adjacent repeats only: b, a, b becomes a, b, b
// and then a, b.
std::vector<std::string> normalizedDomains(std::vector<std::string> domains) {
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  return domains;
}

// The endpoint, tracked domains, port and owner are filled in before the daemonOff check, so they
// survive when the daemon is off.
MergedState mergeState(const BlockState &file, const CachedDaemonView &daemon, bool daemonOff) {
  MergedState state;
  if (file.apiBaseUrl && file.authToken && file.autoTrackDomains &&
      !file.autoTrackDomains->empty()) {
    // When the daemon meters web use itself the extension must not report to
    // the backend on its own, so it gets no token.
    const bool daemonMeters = daemon.webMeteringOwner == "daemon";
    state.endpoints.push_back({*file.apiBaseUrl, daemonMeters ? "" : *file.authToken,
                               normalizedDomains(*file.autoTrackDomains)});
  }
  state.autoTrackDomains =
      normalizedDomains(file.autoTrackDomains.value_or(std::vector<std::string>{}));
  state.meteredProxyPort = daemon.meteredPort;
  state.webMeteringOwner = daemon.webMeteringOwner;
  // Leaves shouldBlock false and the blocked domains and reason empty, even if the file asks to
  // block. The stopped list is set to empty, not left unset, so that the frame carries [].
  if (daemonOff) {
    state.stoppedDomains = std::vector<StoppedDomain>{};
    state.daemonUnavailable = true;
    return state;
  }
  state.shouldBlock = file.shouldBlock;
  // Domains listed in a file that is not blocking are left out of the frame.
  if (file.shouldBlock) {
    state.blockedDomains = normalizedDomains(file.blockedDomains);
    state.blockReason = file.blockReason;
  }
  state.webConfigAvailable = daemon.daemonReachable;
  // When the daemon is not reachable the cached list is held back and the key is omitted.
  if (daemon.daemonReachable) {
    state.stoppedDomains = daemon.stoppedDomains;
  }
  return state;
}

} // namespace qm::nativehost
