/*
 * Decodes the daemon's status reply with differing strictness. should_block and energy are
 * required, while members read through MemberReader may be missing or of the wrong type and then
 * count as absent. The names of the unreadable ones gather in ignoredMembers, which
 * ignoredMembersLogLine later turns into one line for the log. Lists read through lossyList bypass
 * the reader, so they add no names there.
 */
#include "app/device-setup/BlockingStatus.h"

#include "app/device-setup/LossyList.h"

namespace qm {

namespace {

// Reads the optional members of one reply; a member of the wrong type reads
// as absent and is remembered.
class MemberReader {
public:
  // Keeps references only, so the reply object and the list must outlive the reader. decode passes
  // the status's own ignoredMembers, so the names land directly in the result.
  MemberReader(const json::Json &object, std::vector<std::string> &ignored)
      : object_(object), ignored_(ignored) {}

  // Absent or null: none, silently. Present but unreadable: none, noted.
  template <class T, class Convert> std::optional<T> read(std::string_view key, Convert convert) {
    const json::Json *member = json::optionalMember(object_, key);
    if (member == nullptr) {
      return std::nullopt;
    }
    // convert must return no value for what it cannot read, since that is what gets the key noted.
    std::optional<T> value = convert(*member);
    if (!value) {
      ignored_.emplace_back(key);
    }
    return value;
  }

  std::optional<std::string> text(std::string_view key) {
    return read<std::string>(key, [](const json::Json &v) {
      return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
    });
  }

  // A number such as 1 is not taken for true: it is noted and reads as absent, which stays
  // distinct from false.
  std::optional<bool> boolean(std::string_view key) {
    return read<bool>(key, [](const json::Json &v) {
      return v.is_boolean() ? std::optional(v.get<bool>()) : std::nullopt;
    });
  }

  std::optional<double> number(std::string_view key) {
    return read<double>(key, [](const json::Json &v) {
      // Whole numbers and fractions both pass, so 5 reads as 5.0; a number written as text does
      // not.
      return v.is_number() ? std::optional(v.get<double>()) : std::nullopt;
    });
  }

  // Absent, null and unreadable all come back as an empty list; only the noted key sets the
  // unreadable case apart.
  std::vector<std::string> textList(std::string_view key) {
    return read<std::vector<std::string>>(key,
                                          [](const json::Json &v) {
                                            std::optional<std::vector<std::string>> list;
                                            if (!v.is_array()) {
                                              return list;
                                            }
                                            // Makes the list present before any element is read,
                                            // so an empty array counts as read and is not noted.
                                            list.emplace();
                                            for (const auto &element : v) {
                                              if (!element.is_string()) {
                                                // One element that is not text voids the whole list:
                                                // ["a", 3] gives an empty list and a noted key, not
                                                // ["a"].
                                                return std::optional<std::vector<std::string>>();
                                              }
                                              list->push_back(element.get<std::string>());
                                            }
                                            return list;
                                          })
        .value_or(std::vector<std::string>{});
  }

private:
  const json::Json &object_;
  std::vector<std::string> &ignored_;
};

std::optional<BlockingStatus::AutoTrackSessionInfo> session(const json::Json &entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const auto bundleId = entry.find("bundle_id");
  const auto sessionId = entry.find("session_id");
  // An absent or null budget is fine and leaves the session without one. A budget of another type
  // voids the entry, and through sessions the entire list.
  const json::Json *budget = json::optionalMember(entry, "budget_end_epoch");
  if (bundleId == entry.end() || !bundleId->is_string() || sessionId == entry.end() ||
      !sessionId->is_string() || (budget != nullptr && !budget->is_number())) {
    return std::nullopt;
  }
  return BlockingStatus::AutoTrackSessionInfo{
      bundleId->get<std::string>(), sessionId->get<std::string>(),
      budget != nullptr ? std::optional(budget->get<double>()) : std::nullopt};
}

// An empty array gives a present, empty list, which the caller can tell from one that was absent
// or unreadable.
std::optional<std::vector<BlockingStatus::AutoTrackSessionInfo>> sessions(const json::Json &list) {
  if (!list.is_array()) {
    return std::nullopt;
  }
  std::vector<BlockingStatus::AutoTrackSessionInfo> result;
  for (const auto &entry : list) {
    auto info = session(entry);
    if (!info) {
      return std::nullopt; // a list the app cannot trust whole is no list
    }
    result.push_back(std::move(*info));
  }
  return result;
}

// Only the domain is required. A session_id that is absent, empty or not text leaves sessionId
// unset and keeps the entry, whereas session rejects an entry without a text id.
std::optional<BlockingStatus::WebAutoTrackSessionInfo> webSession(const json::Json &entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const auto domain = entry.find("domain");
  if (domain == entry.end() || !domain->is_string()) {
    return std::nullopt;
  }
  BlockingStatus::WebAutoTrackSessionInfo session{domain->get<std::string>(), std::nullopt};
  if (const auto id = entry.find("session_id");
      id != entry.end() && id->is_string() && !id->get<std::string>().empty()) {
    session.sessionId = id->get<std::string>();
  }
  return session;
}

} // namespace

BlockingStatus BlockingStatus::decode(const json::Json &reply) {
  const json::Json &object = json::requireObject(reply, "status reply");
  BlockingStatus status;
  status.blocking = json::requireBool(object, "should_block");
  status.energy = json::requireDouble(object, "energy");

  MemberReader read(object, status.ignoredMembers);
  status.blockedDomains = read.textList("blocked_domains");
  status.blockedIPs = read.textList("blocked_ips");
  status.blockedApps = read.textList("blocked_apps");
  status.autoTrackDomains = read.textList("auto_track_domains");
  status.autoTrackApps = read.textList("auto_track_apps");
  status.meteredIPPrefixes = read.textList("metered_ip_prefixes");
  status.meteredDomains = read.textList("metered_domains");
  status.authToken = read.text("auth_token");
  status.apiBaseUrl = read.text("api_base_url");
  status.display.blockReason = read.text("block_reason");
  status.display.activeTaskTitle = read.text("active_task_title");
  status.display.activeTaskEarnRate = read.number("active_task_earn_rate");
  // These switches stay optional instead of defaulting to false, so a reply that lacks one differs
  // from a reply that turns it off.
  status.notifyMacosLowLp = read.boolean("notify_macos_low_lp");
  status.notifyMacosNoLp = read.boolean("notify_macos_no_lp");
  status.notifyMacosHighLp = read.boolean("notify_macos_high_lp");
  status.notifyMacosAutoTrackStart = read.boolean("notify_macos_auto_track_start");
  status.notifyMacosAutoTrackStop = read.boolean("notify_macos_auto_track_stop");
  status.notifyMacosAppBlocked = read.boolean("notify_macos_app_blocked");
  status.lowLpThreshold = read.number("low_lp_threshold");
  status.highLpThreshold = read.number("high_lp_threshold");
  status.hasDeviceToken = read.boolean("has_device_token");
  status.accountDeletedAt = read.number("account_deleted_at");
  status.daemonBootId = read.text("daemon_boot_id");
  status.filterHealthResult = read.text("filter_health_result");
  status.authTokenInvalid = read.boolean("auth_token_invalid");
  // Goes through the reader with a converter for the full list, so one bad entry drops all
  // sessions and notes the key. The lossyList calls below take a decoder for a single element
  // instead.
  status.autoTrackSessions =
      read.read<std::vector<AutoTrackSessionInfo>>("auto_track_sessions", sessions);
  status.webAutoTrackSessions =
      lossyList<WebAutoTrackSessionInfo>(object, "web_auto_track_sessions", webSession);
  status.pendingReminders =
      lossyList<PendingReminder>(object, "pending_reminders", PendingReminder::decode);
  status.daemonVersion = read.text("daemon_version");
  status.pendingAppRejections =
      lossyList<PendingAppRejection>(object, "pending_app_rejections", PendingAppRejection::decode);
  status.pendingTaskResumes =
      lossyList<PendingTaskResume>(object, "pending_task_resumes", PendingTaskResume::decode);
  status.pendingDepletions =
      lossyList<PendingDepletion>(object, "pending_depletions", PendingDepletion::decode);
  status.pendingLocalAlerts =
      lossyList<PendingLocalAlert>(object, "pending_local_alerts", PendingLocalAlert::decode);
  // The pointer is null when the reply has no removal member, so RemovalSnapshot::decode has to
  // accept null.
  status.removal = RemovalSnapshot::decode(json::optionalMember(object, "removal"));
  status.leaseBootSessionUUID = read.text("lease_boot_session_uuid");
  // Read as an integer because a double holds whole numbers exactly only up to 2^53, which in
  // nanoseconds is about 104 days of uptime.
  status.leaseUntilUptimeNs =
      read.read<std::uint64_t>("lease_until_uptime_ns", [](const json::Json &v) {
        // Booleans are turned away before the conversion, so true cannot pass for 1; the key is
        // noted instead.
        return v.is_boolean() ? std::nullopt : json::asUInt64(v);
      });
  return status;
}

// Returns an empty string when nothing was ignored, so the caller can tell that there is nothing
// to log.
std::string BlockingStatus::ignoredMembersLogLine() const {
  if (ignoredMembers.empty()) {
    return {};
  }
  std::string line = "[DeviceSetup] status: ignored unreadable";
  for (std::size_t i = 0; i < ignoredMembers.size(); ++i) {
    // Names appear in the order decode read them: with auth_token and daemon_version ignored, the
    // line ends in "unreadable auth_token, daemon_version". Only names are written, not values,
    // which keeps the token itself out of the line.
    line += (i == 0 ? " " : ", ") + ignoredMembers[i];
  }
  return line;
}

} // namespace qm
