/*
 * Turns one daemon exchange into a typed status, and successive readings into a verdict that the
 * daemon is off. DaemonStatus::from classifies the reply and the liveness separately, then reads
 * the remaining fields if the reply carries no error. DaemonOffTracker keeps its state between
 * calls: start takes a reading at start-up, observe the later ones, and reported checks the result
 * against the service switch before giving it out. An error reply gives unknown and a plist that
 * cannot be examined gives notOff, so neither counts as off.
 */
#include "native-host/DaemonLiveness.h"

#include "extension-support/DaemonLeasePolicy.h"

#include <array>
#include <cerrno>
#include <sys/stat.h>

namespace qm::nativehost {

bool isOffEvidence(DaemonLiveness liveness) {
  return liveness == DaemonLiveness::noSocket || liveness == DaemonLiveness::refused ||
         liveness == DaemonLiveness::leaseLapsed;
}

bool isOff(BlockingServiceSwitch serviceSwitch) {
  return serviceSwitch != BlockingServiceSwitch::notOff;
}

std::string_view name(BlockingServiceSwitch serviceSwitch) {
  switch (serviceSwitch) {
  case BlockingServiceSwitch::removed:
    return "removed";
  case BlockingServiceSwitch::switchedOff:
    return "switchedOff";
  case BlockingServiceSwitch::notOff:
    break;
  }
  return "notOff";
}

// All or nothing: a missing value, an unlisted state or a bad age drops the whole relay, so a
// caller does not see a state without a usable age.
std::optional<FilterHealthRelay> FilterHealthRelay::parse(const json::Json *value) {
  static constexpr std::array<std::string_view, 5> states{"on", "off", "awaitingApproval",
                                                          "cantCheck", "checking"};
  if (value == nullptr || !value->is_object()) {
    return std::nullopt;
  }
  const auto state = json::lenientString(*value, "state");
  if (!state || std::find(states.begin(), states.end(), *state) == states.end()) {
    return std::nullopt;
  }
  const auto ago = value->find("observed_ago_ms");
  // A float fails here even when it is whole, so 2.0 is refused where 2 is taken.
  if (ago == value->end() || !ago->is_number_integer()) {
    return std::nullopt;
  }
  const auto ms = json::asInt64(*ago);
  if (!ms || *ms < 0 || *ms > maxAgeMs) {
    return std::nullopt;
  }
  return FilterHealthRelay{*state, *ms};
}

std::optional<std::uint64_t> jsonUInt64(const json::Json &value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  // Unsigned values have already returned, so this branch is left with numbers stored as signed,
  // such as -1.
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number < 0 ? std::nullopt : std::optional<std::uint64_t>(number);
  }
  if (value.is_number_float()) {
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. 3.0 gives 3; 12.5 becomes 12 in the cast, no longer compares equal and is
    // refused.
    const double number = value.get<double>();
    // 2^64 itself is not representable; everything below it with no fraction is.
    if (number >= 0 && number < 18446744073709551616.0 &&
        number == static_cast<double>(static_cast<std::uint64_t>(number))) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

DaemonReplyKind classifyDaemonReply(const std::optional<json::Json> &reply) {
  if (!reply) {
    return DaemonReplyKind::noReply;
  }
  const auto error = reply->find("error");
  if (error == reply->end()) {
    return DaemonReplyKind::status;
  }
  if (error->is_string()) {
    const auto &text = error->get_ref<const std::string &>();
    if (text == "unauthorized") {
      return DaemonReplyKind::peerDenied;
    }
    // A prefix match, since the daemon's text goes on to name the command, as in "unknown command:
    // mint_capability".
    if (text.starts_with("unknown command")) {
      return DaemonReplyKind::unknownCommand;
    }
  }
  return DaemonReplyKind::otherError;
}

// What the socket showed outranks the reply. An error reply proves neither a live nor a lapsed
// lease, so it reads as unknown. A reply without usable lease fields still goes to the policy, as
// nullopt values.
DaemonLiveness classifyDaemonLiveness(const std::optional<json::Json> &reply, SocketAbsence absence,
                                      const DaemonLeaseClock &clock) {
  if (absence == SocketAbsence::noSocket) {
    return DaemonLiveness::noSocket;
  }
  if (absence == SocketAbsence::refused) {
    return DaemonLiveness::refused;
  }
  if (!reply || reply->contains("error")) {
    return DaemonLiveness::unknown;
  }
  const auto boot = json::lenientString(*reply, "lease_boot_session_uuid");
  const auto until = reply->find("lease_until_uptime_ns");
  const auto untilNs = until == reply->end() ? std::nullopt : jsonUInt64(*until);
  const auto verdict = DaemonLeasePolicy::evaluate(
      boot ? std::optional<std::string_view>(*boot) : std::nullopt, untilNs, clock);
  return verdict == DaemonLeasePolicy::Verdict::live ? DaemonLiveness::alive
                                                     : DaemonLiveness::leaseLapsed;
}

DaemonStatus DaemonStatus::from(const DaemonExchange &exchange, const DaemonLeaseClock &clock) {
  DaemonStatus status;
  status.reply = classifyDaemonReply(exchange.reply);
  status.liveness = classifyDaemonLiveness(exchange.reply, exchange.absence, clock);
  // Without a status reply the other fields keep their defaults: not reachable, no filter, no
  // owner.
  if (status.reply != DaemonReplyKind::status) {
    return status;
  }
  const auto &reply = *exchange.reply;
  // Read before the owner check, so filter health survives in a status that names no owner.
  const auto filter = reply.find("filter_health");
  status.filter = FilterHealthRelay::parse(filter == reply.end() ? nullptr : &*filter);
  const auto owner = reply.find("web_metering_owner");
  if (owner == reply.end() || !owner->is_string()) {
    return status;
  }
  status.reachable = true;
  status.owner = owner->get<std::string>();
  const auto port = reply.find("metered_proxy_port");
  if (port != reply.end() && json::isIntegral(*port)) {
    status.port = json::asInt64(*port);
  }
  const auto stopped = reply.find("stopped_domains");
  status.stopped = StoppedDomain::parse(stopped == reply.end() ? nullptr : &*stopped);
  return status;
}

// Uses lstat, so a symlink counts as present even if its target is gone. Errors other than ENOENT,
// such as a denied directory, say nothing about the file and read as unreadable.
DaemonPlistState readPlistState(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    return DaemonPlistState::present;
  }
  return errno == ENOENT ? DaemonPlistState::absent : DaemonPlistState::unreadable;
}

// Calls approval for a present plist alone; in the other two cases it may be an empty function.
BlockingServiceSwitch evaluateServiceSwitch(DaemonPlistState plist,
                                            const std::function<LegacyPlistApproval()> &approval) {
  switch (plist) {
  case DaemonPlistState::absent:
    return BlockingServiceSwitch::removed;
  case DaemonPlistState::unreadable:
    return BlockingServiceSwitch::notOff;
  case DaemonPlistState::present:
    break;
  }
  return approval() == LegacyPlistApproval::requiresApproval ? BlockingServiceSwitch::switchedOff
                                                             : BlockingServiceSwitch::notOff;
}

// The switch is queried only when liveness is off evidence, so alive and unknown pass through
// without that call.
DaemonLiveness gatedLiveness(DaemonLiveness liveness,
                             const std::function<BlockingServiceSwitch()> &serviceSwitch) {
  if (isOffEvidence(liveness) && !isOff(serviceSwitch())) {
    return DaemonLiveness::unknown;
  }
  return liveness;
}

void DaemonOffTracker::start(DaemonLiveness liveness, std::uint64_t now) {
  switch (liveness) {
  case DaemonLiveness::alive:
    offSince.reset();
    off = false;
    return;
  // Ends the run of evidence but leaves off as it was: an inconclusive poll does not undo an off
  // already established.
  case DaemonLiveness::unknown:
    offSince.reset();
    return;
  case DaemonLiveness::noSocket:
  case DaemonLiveness::leaseLapsed:
    off = true;
    if (!offSince) {
      offSince = now;
    }
    return;
  // The first refusal just opens the window, as now minus offSince is then 0.
  case DaemonLiveness::refused:
    if (!offSince) {
      offSince = now;
    }
    if (now - *offSince >= window) {
      off = true;
    }
    return;
  }
}

// Here a missing socket or lapsed lease must last the whole window too, unlike in start. With
// evidence from 2 s on, off stays false at 11 s and turns true at 12 s.
void DaemonOffTracker::observe(DaemonLiveness liveness, std::uint64_t now) {
  if (liveness == DaemonLiveness::alive) {
    offSince.reset();
    off = false;
    return;
  }
  if (liveness == DaemonLiveness::unknown) {
    offSince.reset();
    return;
  }
  if (!offSince) {
    offSince = now;
  }
  // Both times are unsigned, so without the first test a now earlier than offSince would wrap to a
  // huge difference and pass the window.
  if (now >= *offSince && now - *offSince >= window) {
    off = true;
  }
}

// Not a pure query: if the service does not read as off, the tracker is reset, and later evidence
// has to build up afresh.
bool DaemonOffTracker::reported(const std::function<BlockingServiceSwitch()> &serviceSwitch) {
  if (!off) {
    return false;
  }
  if (isOff(serviceSwitch())) {
    return true;
  }
  withdraw();
  return false;
}

void DaemonOffTracker::withdraw() {
  off = false;
  offSince.reset();
}

} // namespace qm::nativehost
