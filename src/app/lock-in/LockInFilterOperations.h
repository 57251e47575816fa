#pragma once

#include "app/lock-in/LockInExtensionVersion.h"
#include "base/json/Json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

// One content-filter extension as the system reports it.
struct LockInFilterRecord {
  bool isEnabled = false;
  bool isAwaitingUserApproval = false;
  bool isUninstalling = false;
  std::optional<std::string> shortVersion;
  std::optional<std::string> buildVersion;

  bool operator==(const LockInFilterRecord &) const = default;
};

// The app's record of its own content-filter operations (installing,
// replacing or updating its filter). While any is held, the filter's off
// readings are the app's own doing and must not count against the streak. A
// hold ends only at an on reading observed after every held operation ended.
// Operations an earlier launch or boot left unfinished are held until the
// installed versions or that fresh on reading settle them. Times are on the
// continuous clock of `bootSessionUUID`.
struct LockInFilterOperations {
  enum class Phase { requested, started, endsAtReboot, ended };

  struct Operation {
    std::string id;
    Phase phase = Phase::requested;
    // Empty when the boot session could not be read.
    std::string bootSessionUUID;
    // Identifies the launch that asked for it.
    std::uint64_t processStartNs = 0;
    std::uint64_t requestedAtNs = 0;
    // 0 after a reboot: the old boot's times mean nothing.
    std::optional<std::uint64_t> endedAtNs;
    // The version the operation should leave running.
    std::optional<LockInExtensionVersion> target;

    bool pending() const { return phase == Phase::requested || phase == Phase::started; }
  };

  // What the installed extensions say about an operation's target.
  enum class TargetProgress { undecided, stillOlder, reached };

  static constexpr std::int64_t currentSchema = 1;
  static constexpr std::size_t maxOperations = 8;
  // An operation of this launch with no news for this long is taken as ended.
  static constexpr std::uint64_t staleAfterNs = 600'000'000'000;

  std::int64_t schema = currentSchema;
  std::vector<Operation> operations;
  std::set<std::string> holding;
  // A held operation was trimmed away; the hold outlives it.
  bool heldEndedOutage = false;
  // The hold ends only at an on reading observed strictly later than this.
  std::uint64_t releaseAfterNs = 0;
  std::optional<std::string> bootSessionUUID;

  bool isHolding() const { return !holding.empty() || heldEndedOutage; }
  // Field by field, target versions compared by their order.
  bool sameAs(const LockInFilterOperations &other) const;

  void markStarted(const std::string &id);
  void markEnded(const std::string &id, bool endsAtReboot, std::uint64_t nowNs);
  void end(std::size_t index, std::uint64_t nowNs);
  void prune();
  // Run before every use: ends what a new boot or a lapse of 600 s ended and
  // holds what an earlier launch left pending. True when the record changed.
  bool reconcileLaunch(const std::optional<std::string> &bootSessionUUID,
                       std::uint64_t processStartNs, std::uint64_t nowNs);
  // Settles pending operations of earlier launches from the installed
  // extensions. True when the record changed.
  bool observe(const std::optional<std::vector<LockInFilterRecord>> &records,
               std::uint64_t processStartNs, std::uint64_t nowNs);
  // Ends the hold at an on reading observed after every held operation ended.
  bool releaseHoldIfSettled(bool isOn, std::optional<std::uint64_t> observedAtNs);

  static TargetProgress
  reachedTargets(const std::optional<std::vector<LockInFilterRecord>> &records,
                 const std::optional<LockInExtensionVersion> &target);

  // Keys are the field names; `holding` an array; absent optionals left out.
  json::Json toJson() const;
  // nullopt when a required key is missing, a type is wrong or the schema is
  // not the current one.
  static std::optional<LockInFilterOperations> fromJson(const json::Json &value);

private:
  Operation *find(const std::string &id);
};

} // namespace qm
