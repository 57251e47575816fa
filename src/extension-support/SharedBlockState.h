#pragma once

#include "base/json/Json.h"
#include "extension-support/DaemonLeaseClock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The block state the menu-bar app shares with the browser-side programs as
// "block_state.json" in the app-group container. Readers decode it leniently
// and trust its rules only while the daemon lease copied into it is live.
struct SharedBlockState {
  bool shouldBlock = false;
  std::vector<std::string> blockedDomains;
  std::vector<std::string> blockedIPs;
  std::vector<std::string> autoTrackDomains;
  std::vector<std::string> meteredIPPrefixes;
  std::vector<std::string> meteredDomains;
  std::optional<std::string> apiBaseUrl;
  std::optional<std::string> authToken;
  std::optional<std::string> blockReason;
  std::optional<std::string> leaseBootSessionUUID;
  std::optional<std::uint64_t> leaseUntilUptimeNs;

  bool operator==(const SharedBlockState &) const = default;

  static constexpr std::string_view appGroupID = "group.com.corvanta.shared";
  static constexpr std::string_view prodFileName = "block_state.json";
  static constexpr std::string_view devFileName = "block_state.dev.json";

  // The six lists and "shouldBlock" always; the optionals only when present.
  json::Json toJson() const;
  std::string encode() const;

  // Every key may be absent or null. A wrong type fails the whole decode,
  // except for the two lease keys, whose bad values only make the lease absent.
  static std::optional<SharedBlockState> fromJson(const json::Json &value);
  static std::optional<SharedBlockState> decode(std::string_view bytes);

  // The file in the app-group container folder `containerDir` (nullopt when
  // the process has no container): the dev file for the mode "dev" exactly,
  // the production file for every other mode.
  static std::optional<std::string> fileURL(std::string_view mode,
                                            const std::optional<std::string> &containerDir);

  // Reads the production file; the empty state on any failure, never an error.
  static SharedBlockState read(const std::optional<std::string> &containerDir);

  // Replaces the production file atomically, owner-only since it holds the
  // user's token; failures leave the old file and are not reported.
  static void write(const SharedBlockState &state, const std::optional<std::string> &containerDir);

  // This state while its lease is live at `clock`, else the empty state (the
  // token, URL and reason go too, not only the rules).
  SharedBlockState leaseGated(const DaemonLeaseClock &clock) const;
};

} // namespace qm
