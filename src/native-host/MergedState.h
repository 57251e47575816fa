#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::nativehost {

// The host's narrow view of the app's "block_state.json": seven keys, and a
// file that breaks any of them counts as the empty state.
struct BlockState {
  bool shouldBlock = false;
  std::vector<std::string> blockedDomains;
  std::optional<std::vector<std::string>> blockedIPs;
  std::optional<std::vector<std::string>> autoTrackDomains;
  std::optional<std::string> apiBaseUrl;
  std::optional<std::string> authToken;
  std::optional<std::string> blockReason;

  bool operator==(const BlockState &) const = default;

  static std::optional<BlockState> decode(std::string_view bytes);
  // The file `name` in `directory`, read bounded; the empty state on any failure.
  static BlockState readFile(std::string_view name, const std::optional<std::string> &directory);
};

struct StoppedDomain {
  std::string domain;
  std::string hold;
  std::string cause = "stop";

  bool operator==(const StoppedDomain &) const = default;

  static std::string normalizedCause(const json::Json *cause);
  // The daemon's "stopped_domains": elements without a non-empty "domain" and
  // "hold" are skipped; sorted by domain, hold, cause.
  static std::vector<StoppedDomain> parse(const json::Json *value);
};

struct AutoTrackEndpoint {
  std::string apiBaseUrl;
  std::string authToken;
  std::vector<std::string> autoTrackDomains;
  bool operator==(const AutoTrackEndpoint &) const = default;
};

// The state frame: what the extension blocks, merged from the app's file and
// the host's last view of the daemon.
struct MergedState {
  bool shouldBlock = false;
  std::vector<std::string> blockedDomains;
  std::vector<std::string> autoTrackDomains;
  std::vector<AutoTrackEndpoint> endpoints;
  std::optional<std::string> blockReason;
  std::optional<std::int64_t> meteredProxyPort;
  std::optional<std::string> webMeteringOwner;
  bool webConfigAvailable = false;
  std::optional<std::vector<StoppedDomain>> stoppedDomains;
  bool daemonUnavailable = false;

  bool operator==(const MergedState &) const = default;

  json::Json toJson() const;
};

// What the host's daemon polls last saw.
struct CachedDaemonView {
  std::optional<std::int64_t> meteredPort;
  std::optional<std::string> webMeteringOwner;
  bool daemonReachable = false;
  std::vector<StoppedDomain> stoppedDomains;
  bool operator==(const CachedDaemonView &) const = default;
};

// Distinct strings in byte order; nothing else changed.
std::vector<std::string> normalizedDomains(std::vector<std::string> domains);

MergedState mergeState(const BlockState &file, const CachedDaemonView &daemon, bool daemonOff);

} // namespace qm::nativehost
