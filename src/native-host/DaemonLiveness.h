#pragma once

#include "base/json/Json.h"
#include "extension-support/DaemonLeaseClock.h"
#include "native-host/DaemonClient.h"
#include "native-host/MergedState.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::nativehost {

enum class DaemonReplyKind { status, peerDenied, unknownCommand, otherError, noReply };
enum class DaemonLiveness { alive, noSocket, refused, leaseLapsed, unknown };
enum class DaemonPlistState { absent, present, unreadable };
enum class LegacyPlistApproval { requiresApproval, other };
enum class BlockingServiceSwitch { removed, switchedOff, notOff };

// Liveness that, on its own, says the daemon may be gone.
bool isOffEvidence(DaemonLiveness liveness);
bool isOff(BlockingServiceSwitch serviceSwitch);
std::string_view name(BlockingServiceSwitch serviceSwitch);

struct FilterHealthRelay {
  std::string state;
  std::int64_t servedAgoMs = 0;
  static constexpr std::int64_t maxAgeMs = 30000;
  bool operator==(const FilterHealthRelay &) const = default;

  static std::optional<FilterHealthRelay> parse(const json::Json *value);
};

// A JSON number (not a Boolean) that is exactly an unsigned 64-bit integer.
std::optional<std::uint64_t> jsonUInt64(const json::Json &value);

DaemonReplyKind classifyDaemonReply(const std::optional<json::Json> &reply);
DaemonLiveness classifyDaemonLiveness(const std::optional<json::Json> &reply, SocketAbsence absence,
                                      const DaemonLeaseClock &clock);

// One "get_status" poll, read.
struct DaemonStatus {
  bool reachable = false; // a status with a web-metering owner
  std::optional<std::int64_t> port;
  std::optional<std::string> owner;
  DaemonReplyKind reply = DaemonReplyKind::noReply;
  std::optional<FilterHealthRelay> filter;
  std::vector<StoppedDomain> stopped;
  DaemonLiveness liveness = DaemonLiveness::unknown;

  static DaemonStatus from(const DaemonExchange &exchange, const DaemonLeaseClock &clock);
};

// Whether the blocking service is off: its definition file gone, or there and
// switched off by the user.
DaemonPlistState readPlistState(const std::string &path);
BlockingServiceSwitch evaluateServiceSwitch(DaemonPlistState plist,
                                            const std::function<LegacyPlistApproval()> &approval);

// Off evidence counts only while the service reads as off.
DaemonLiveness gatedLiveness(DaemonLiveness liveness,
                             const std::function<BlockingServiceSwitch()> &serviceSwitch);

// Turns polls into "the daemon is off": missing socket or lapsed lease at
// once, a refused or failed one only after `window` of such polls.
struct DaemonOffTracker {
  static constexpr std::uint64_t window = 10'000'000'000ULL;
  bool off = false;
  std::optional<std::uint64_t> offSince;

  void start(DaemonLiveness liveness, std::uint64_t now);
  void observe(DaemonLiveness liveness, std::uint64_t now);
  bool reported(const std::function<BlockingServiceSwitch()> &serviceSwitch);
  void withdraw();
};

} // namespace qm::nativehost
