/*
 * Keeps a persistable record of filter operations and, in holding, the ids of those whose effect
 * is not yet settled. An operation moves from requested through started to ended, or waits in
 * endsAtReboot until the boot changes. At launch, reconcileLaunch holds pending operations left by
 * other processes, and observe later compares the extension versions on the system with their
 * targets. The hold as a whole ends in releaseHoldIfSettled, once an on reading newer than
 * releaseAfterNs arrives and each held operation has ended. prune then drops ended operations that
 * are no longer held.
 */
#include "app/lock-in/LockInFilterOperations.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qm {
namespace {

using Phase = LockInFilterOperations::Phase;

constexpr std::array<std::pair<Phase, std::string_view>, 4> phaseNames{{
    {Phase::requested, "requested"},
    {Phase::started, "started"},
    {Phase::endsAtReboot, "endsAtReboot"},
    {Phase::ended, "ended"},
}};

std::string phaseName(Phase phase) {
  for (const auto &[value, name] : phaseNames) {
    if (value == phase) {
      return std::string(name);
    }
  }
  return "requested";
}

// An unknown name throws, which makes fromJson refuse the whole record.
Phase phaseFromName(const std::string &name) {
  for (const auto &[value, text] : phaseNames) {
    if (text == name) {
      return value;
    }
  }
  throw json::DecodeError("phase: unknown value");
}

bool sameTarget(const std::optional<LockInExtensionVersion> &a,
                const std::optional<LockInExtensionVersion> &b) {
  // Two absent targets are equal; one absent and one present are not.
  if (!a || !b) {
    return a.has_value() == b.has_value();
  }
  return a->sameAs(*b);
}

bool sameOperation(const LockInFilterOperations::Operation &a,
                   const LockInFilterOperations::Operation &b) {
  // Targets go through sameAs, so 1.2 against 1.2.0 does not count as a change.
  return a.id == b.id && a.phase == b.phase && a.bootSessionUUID == b.bootSessionUUID &&
         a.processStartNs == b.processStartNs && a.requestedAtNs == b.requestedAtNs &&
         a.endedAtNs == b.endedAtNs && sameTarget(a.target, b.target);
}

struct ParsedVersion {
  std::optional<LockInExtensionVersion> version;
  bool enabled = false;
};

} // namespace

bool LockInFilterOperations::sameAs(const LockInFilterOperations &other) const {
  return schema == other.schema && holding == other.holding &&
         heldEndedOutage == other.heldEndedOutage && releaseAfterNs == other.releaseAfterNs &&
         bootSessionUUID == other.bootSessionUUID &&
         std::equal(operations.begin(), operations.end(), other.operations.begin(),
                    other.operations.end(), sameOperation);
}

// The pointer goes into the vector, so it must not be used after prune or another change to the
// list.
LockInFilterOperations::Operation *LockInFilterOperations::find(const std::string &id) {
  const auto it = std::find_if(operations.begin(), operations.end(),
                               [&](const Operation &operation) { return operation.id == id; });
  return it == operations.end() ? nullptr : &*it;
}

void LockInFilterOperations::markStarted(const std::string &id) {
  Operation *operation = find(id);
  // Only a requested operation can start: a late or repeated call does not revive one that has
  // ended.
  if (operation && operation->phase == Phase::requested) {
    operation->phase = Phase::started;
    holding.insert(id);
  }
}

void LockInFilterOperations::markEnded(const std::string &id, bool endsAtReboot,
                                       std::uint64_t nowNs) {
  Operation *operation = find(id);
  if (!operation || operation->phase == Phase::endsAtReboot || operation->phase == Phase::ended) {
    return;
  }
  // The operation stays held without an end time; reconcileLaunch ends it when the boot id
  // changes.
  if (endsAtReboot) {
    operation->phase = Phase::endsAtReboot;
    holding.insert(id);
  } else {
    end(static_cast<std::size_t>(operation - operations.data()), nowNs);
  }
  prune();
}

void LockInFilterOperations::end(std::size_t index, std::uint64_t nowNs) {
  Operation &operation = operations.at(index);
  // Read before the phase is overwritten, because having started is one of the two grounds for a
  // hold. An operation that was merely requested and not held ends without one, and the next prune
  // removes it.
  const bool held = operation.phase == Phase::started || holding.count(operation.id) != 0;
  operation.phase = Phase::ended;
  operation.endedAtNs = nowNs;
  if (held) {
    holding.insert(operation.id);
    // Here the time moves only forward: with ends at 50 and then 40 it stays 50, so an on reading
    // must be newer than the latest end.
    releaseAfterNs = std::max(releaseAfterNs, nowNs);
  }
}

void LockInFilterOperations::prune() {
  std::erase_if(operations, [&](const Operation &operation) {
    return operation.phase == Phase::ended && holding.count(operation.id) == 0;
  });
  // Removes ended operations from the front of the list. If none has ended, the list stays over
  // the limit, since pending ones are not dropped here.
  while (operations.size() > maxOperations) {
    const auto oldestEnded =
        std::find_if(operations.begin(), operations.end(),
                     [](const Operation &operation) { return operation.phase == Phase::ended; });
    if (oldestEnded == operations.end()) {
      return;
    }
    // The id leaves holding together with its operation, so the flag remembers that a held one was
    // dropped.
    if (holding.erase(oldestEnded->id) != 0) {
      heldEndedOutage = true;
    }
    operations.erase(oldestEnded);
  }
}

bool LockInFilterOperations::reconcileLaunch(const std::optional<std::string> &currentBoot,
                                             std::uint64_t processStartNs, std::uint64_t nowNs) {
  const LockInFilterOperations before = *this;
  // Skipped when the current boot is unknown. In a new boot, unfinished operations become ended
  // but held, even those merely requested. Times from the earlier boot are set to 0 so that an on
  // reading in this one can release the hold: a kept 5000 s would block a reading observed at 30
  // s. An empty record without a boot id just stores the new id.
  if (currentBoot && bootSessionUUID != currentBoot) {
    if (!operations.empty() || bootSessionUUID) {
      for (Operation &operation : operations) {
        if (operation.phase != Phase::ended) {
          holding.insert(operation.id);
          operation.phase = Phase::ended;
        }
        operation.endedAtNs = 0;
      }
      releaseAfterNs = 0;
    }
    bootSessionUUID = currentBoot;
  }
  for (std::size_t i = 0; i < operations.size(); ++i) {
    Operation &operation = operations[i];
    if (!operation.pending()) {
      continue;
    }
    if (operation.processStartNs == processStartNs) {
      // The first test keeps the unsigned subtraction from wrapping: a request at 100 seen at 40
      // would otherwise look extremely old.
      if (nowNs > operation.requestedAtNs && nowNs - operation.requestedAtNs >= staleAfterNs) {
        end(i, nowNs);
      }
    } else {
      // Its outcome is unknown: held until the versions or a fresh on settle it.
      holding.insert(operation.id);
    }
  }
  prune();
  // prune removes only ended operations, so a list still over the limit has none left. The first
  // pending ones of other processes go instead, and releaseAfterNs rises to now so that only a
  // later on reading can release the hold.
  while (operations.size() > maxOperations) {
    const auto stale = std::find_if(operations.begin(), operations.end(), [&](const Operation &op) {
      return op.processStartNs != processStartNs && op.pending();
    });
    if (stale == operations.end()) {
      break;
    }
    holding.erase(stale->id);
    operations.erase(stale);
    heldEndedOutage = true;
    releaseAfterNs = std::max(releaseAfterNs, nowNs);
  }
  return !sameAs(before);
}

bool LockInFilterOperations::observe(const std::optional<std::vector<LockInFilterRecord>> &records,
                                     std::uint64_t processStartNs, std::uint64_t nowNs) {
  const LockInFilterOperations before = *this;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    Operation &operation = operations[i];
    // Operations of this process are skipped; markEnded or the stale check in reconcileLaunch ends
    // them.
    if (operation.processStartNs == processStartNs || !operation.pending()) {
      continue;
    }
    switch (reachedTargets(records, operation.target)) {
    case TargetProgress::undecided:
      break;
    case TargetProgress::stillOlder:
      // Nothing changed on the system: no off reading of it can be ours.
      operation.phase = Phase::ended;
      operation.endedAtNs = nowNs;
      holding.erase(operation.id);
      break;
    case TargetProgress::reached:
      // Unlike the case above, a held operation stays held: end raises releaseAfterNs to at least
      // now, and a later on reading must release it.
      end(i, nowNs);
      break;
    }
  }
  prune();
  return !sameAs(before);
}

bool LockInFilterOperations::releaseHoldIfSettled(bool isOn,
                                                  std::optional<std::uint64_t> observedAtNs) {
  // An on reading observed exactly at releaseAfterNs is refused too; only a strictly later one
  // shows the state after the end.
  if (!isOn || !isHolding() || !observedAtNs || *observedAtNs <= releaseAfterNs) {
    return false;
  }
  const bool allEnded = std::all_of(operations.begin(), operations.end(), [&](const Operation &op) {
    return holding.count(op.id) == 0 || op.phase == Phase::ended;
  });
  if (!allEnded) {
    return false;
  }
  holding.clear();
  heldEndedOutage = false;
  // With holding empty, this prune removes every ended operation.
  prune();
  return true;
}

LockInFilterOperations::TargetProgress LockInFilterOperations::reachedTargets(
    const std::optional<std::vector<LockInFilterRecord>> &records,
    const std::optional<LockInExtensionVersion> &target) {
  if (!records || !target) {
    return TargetProgress::undecided;
  }
  std::vector<ParsedVersion> parsed;
  for (const LockInFilterRecord &record : *records) {
    // One record in transition makes the whole answer undecided, whatever the others show.
    if (record.isAwaitingUserApproval || record.isUninstalling) {
      return TargetProgress::undecided;
    }
    const auto shortVersion = LockInExtensionVersion::parse(record.shortVersion);
    const auto build = LockInExtensionVersion::parse(record.buildVersion);
    ParsedVersion entry{std::nullopt, record.isEnabled};
    if (shortVersion && build) {
      entry.version = LockInExtensionVersion{*shortVersion, *build};
    }
    // The new extension is there but not active yet.
    if (!entry.enabled && entry.version && entry.version->sameAs(*target)) {
      return TargetProgress::undecided;
    }
    parsed.push_back(std::move(entry));
  }
  std::vector<LockInExtensionVersion> enabled;
  for (const ParsedVersion &entry : parsed) {
    if (!entry.enabled) {
      continue;
    }
    // An enabled version that does not parse cannot be ordered against the target; a disabled one
    // is ignored.
    if (!entry.version) {
      return TargetProgress::undecided;
    }
    enabled.push_back(*entry.version);
  }
  if (enabled.empty()) {
    return TargetProgress::undecided;
  }
  const auto olderCount =
      std::count_if(enabled.begin(), enabled.end(), [&](const LockInExtensionVersion &version) {
        return LockInExtensionVersion::compare(version, *target) < 0;
      });
  // Newer than the target counts as reached as well: target 1.3 with only 1.4 enabled.
  if (olderCount == 0) {
    return TargetProgress::reached;
  }
  if (static_cast<std::size_t>(olderCount) == enabled.size()) {
    return TargetProgress::stillOlder;
  }
  const bool targetEnabled =
      std::any_of(enabled.begin(), enabled.end(),
                  [&](const LockInExtensionVersion &version) { return version.sameAs(*target); });
  const bool anyNewer =
      std::any_of(enabled.begin(), enabled.end(), [&](const LockInExtensionVersion &version) {
        return LockInExtensionVersion::compare(version, *target) > 0;
      });
  // Here older and non-older versions are enabled together. For target 2.0, 1.9 with 2.0 is
  // reached; 1.9 with 2.1, or all three, is undecided.
  return targetEnabled && !anyNewer ? TargetProgress::reached : TargetProgress::undecided;
}

json::Json LockInFilterOperations::toJson() const {
  json::Json list = json::Json::array();
  for (const Operation &operation : operations) {
    json::Json object = json::Json::object();
    object["id"] = operation.id;
    object["phase"] = phaseName(operation.phase);
    object["bootSessionUUID"] = operation.bootSessionUUID;
    object["processStartNs"] = operation.processStartNs;
    object["requestedAtNs"] = operation.requestedAtNs;
    if (operation.endedAtNs) {
      object["endedAtNs"] = *operation.endedAtNs;
    }
    if (operation.target) {
      object["target"] = operation.target->toJson();
    }
    list.push_back(std::move(object));
  }
  json::Json object = json::Json::object();
  object["schema"] = schema;
  object["operations"] = std::move(list);
  object["holding"] = std::vector<std::string>(holding.begin(), holding.end());
  object["heldEndedOutage"] = heldEndedOutage;
  object["releaseAfterNs"] = releaseAfterNs;
  if (bootSessionUUID) {
    object["bootSessionUUID"] = *bootSessionUUID;
  }
  return object;
}

std::optional<LockInFilterOperations> LockInFilterOperations::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "own operations");
    LockInFilterOperations record;
    record.schema = json::requireInt64(object, "schema");
    // The schema is checked before the operations are read, so a record with another schema is
    // dropped whole.
    if (record.schema != currentSchema) {
      return std::nullopt;
    }
    for (const json::Json &element : json::requireArray(object, "operations")) {
      const json::Json &item = json::requireObject(element, "operation");
      Operation operation;
      operation.id = json::requireString(item, "id");
      operation.phase = phaseFromName(json::requireString(item, "phase"));
      operation.bootSessionUUID = json::requireString(item, "bootSessionUUID");
      operation.processStartNs = json::requireUInt64(item, "processStartNs");
      operation.requestedAtNs = json::requireUInt64(item, "requestedAtNs");
      operation.endedAtNs = json::optionalUInt64(item, "endedAtNs");
      if (const json::Json *target = json::optionalMember(item, "target")) {
        operation.target = LockInExtensionVersion::fromJson(*target);
        // A target that is present but unreadable refuses the record; taken as absent, it would
        // leave reachedTargets undecided for this operation.
        if (!operation.target) {
          return std::nullopt;
        }
      }
      record.operations.push_back(std::move(operation));
    }
    const std::vector<std::string> holding = json::requireStringList(object, "holding");
    record.holding = std::set<std::string>(holding.begin(), holding.end());
    record.heldEndedOutage = json::optionalBool(object, "heldEndedOutage").value_or(false);
    record.releaseAfterNs = json::requireUInt64(object, "releaseAfterNs");
    record.bootSessionUUID = json::optionalString(object, "bootSessionUUID");
    return record;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

} // namespace qm
