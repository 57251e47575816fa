#pragma once

#include "base/log/DiagnosticLogLimiter.h"
#include "daemon/autotrack/WebAutoTrackSessionState.h"
#include "daemon/backend/BlockingStateData.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The pure decisions of the web auto-track lane: which web sessions stay
// open, which close (and with which reshield time), which domains to open;
// plus the re-block helpers and the limiter of repeated diagnostic lines.
namespace qm::WebAutoTrackManager {

// A CLOSE to send (or keep re-sending) for a closing row.
struct Close {
  WebAutoTrackSessionState session; // as it is to be stored, reblockEpoch set
  double reshieldAt = 0;

  bool operator==(const Close &) const = default;
};

struct Decision {
  std::vector<std::string> opens;                 // ascending
  std::vector<Close> closes;                      // input order
  std::vector<WebAutoTrackSessionState> sessions; // every input row, input order
  // Open rows carrying the applied lease token that the fresh lease omits.
  std::vector<std::string> equalTokenOmissions;
  // Rows closing now because the fresh lease no longer lists them, input order.
  std::vector<std::string> leaseLostSessionIds;
};

// Everything `evaluate` judges by; the engine gathers it.
struct Inputs {
  std::vector<WebAutoTrackSessionState> sessions;
  std::set<std::string> openMeteredDomains;
  std::set<std::string> shouldServeDomains;
  std::optional<std::string> owner;
  bool canOpen = false;
  bool canRemainOpen = false;
  double now = 0;
  std::set<std::string> leasedSessionIds;
  bool leaseFresh = false;
  std::optional<std::int64_t> appliedLeaseToken;
  std::set<std::string> reblockRequestedSessionIds;
  std::optional<std::string> selfDeviceId;
  std::set<std::string> heldDomains;
  bool depleted = false;
};

// One live browser sensor instance as the stop-hold rules see it.
struct HoldSensorView {
  std::set<std::string> open;
  bool queryOk = false;
  std::set<std::string> afterHold;
};

enum class ReblockSkipReason {
  reconcileInert,
  selfDeviceUnknown,
  rowDeviceMismatch,
  noLocalRow,
  localDeviceMismatch,
  alreadyClosing,
};
std::string_view toString(ReblockSkipReason reason);

struct ReblockSkip {
  std::string sessionId;
  ReblockSkipReason reason = ReblockSkipReason::reconcileInert;
  std::optional<std::string> frameDeviceId;
  std::optional<std::string> localDeviceId;
  std::optional<std::string> selfDeviceId;

  bool operator==(const ReblockSkip &) const = default;
};

using FrameRows = std::vector<BlockingStateData::ActiveSession>;

Decision evaluate(const Inputs &in);

// The lease token a freshly opened row carries: the OPEN answer's own
// state_gen when it is at least the applied lease token; otherwise (none, or
// one older than a lease already applied, which cannot place the session) one
// above the applied token, since no lease the daemon holds can know the new
// session and none may judge it lost.
std::optional<std::int64_t> openTokenFor(std::optional<std::int64_t> answerStateGen,
                                         std::optional<std::int64_t> appliedLeaseToken);

// The earlier of the re-block time (now when absent) and now.
double reshieldAt(std::optional<double> reblockEpoch, double now);
bool holdArmed(const std::string &domain, const std::vector<HoldSensorView> &live);
// Web rows the backend asks this device to re-block; a row without a device
// counts as addressed to every device.
std::set<std::string> reblockRequestedIds(const FrameRows &frameRows,
                                          const std::optional<std::string> &selfDeviceId);
// Why each re-block request of the frame is not acted on, in frame order.
std::vector<ReblockSkip> reblockSkips(const FrameRows &frameRows,
                                      const std::vector<WebAutoTrackSessionState> &sessions,
                                      const std::optional<std::string> &selfDeviceId,
                                      bool reconcileInert);

// The limiter of repeated diagnostic lines, shared with the daemon's other
// parts.
using log::DiagnosticLogLimiter;

} // namespace qm::WebAutoTrackManager
