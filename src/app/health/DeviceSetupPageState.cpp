/*
 * Builds the JSON that the set-up page gets about the daemon, the filter and the actions on offer,
 * all for one moment `now`. deviceSetupPageState() takes the daemon's state once and uses it for
 * both the daemon object and the actions, so the two cannot disagree. deviceSetupAvailability()
 * runs through the same helper and so follows the same rules. The key and the script are then made
 * from the finished JSON, and both give nullopt when it cannot be written as text.
 */
#include "app/health/DeviceSetupPageState.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

using DaemonKind = DaemonHealth::State::Kind;

// Past this a millisecond count would no longer be exact in a JSON number.
constexpr double kMaxMilliseconds = 9007199254740991.0;

const char *upgradeName(DaemonUpgradePolicy::Decision::Kind kind) {
  switch (kind) {
  case DaemonUpgradePolicy::Decision::Kind::current:
    return "current";
  case DaemonUpgradePolicy::Decision::Kind::upgrade:
    return "upgrade";
  case DaemonUpgradePolicy::Decision::Kind::newerInstalled:
    return "newerInstalled";
  case DaemonUpgradePolicy::Decision::Kind::unknown:
    break;
  }
  return "unknown";
}

// A stamp later than `now` gives age 0, not a negative one.
json::Json ageMilliseconds(double now, double at) {
  return roundedMilliseconds(std::max(0.0, now - at));
}

bool offersFilterSettings(const FilterHealth &filter,
                          const std::optional<ExtensionVersionOrder::Version> &bundled,
                          double now) {
  if (filter.requestAwaitingApproval) {
    return true;
  }
  const auto *records = filter.freshRecords(now);
  // The comparison with true also lets a missing or stale configuration through: only a fresh "on"
  // stops a waiting record from offering the settings.
  if (records && std::any_of(records->begin(), records->end(), isWaiting) &&
      filter.freshConfigEnabled(now) != true) {
    return true;
  }
  return filter.configEnabledWithoutExtension(now) ||
         filter.hasDormantCurrentExtension(now, bundled);
}

json::Json daemonObject(const DaemonHealth &daemon, const DaemonHealth::State &state, double now) {
  // An install in flight outranks whatever the polls say: the state reads "starting", and version
  // and upgrade stay null even if the old daemon still answers.
  const bool running = !daemon.installInFlight && state.kind == DaemonKind::running;
  json::Json object = {
      {"state", daemon.installInFlight ? "starting" : stateName(state.kind)},
      {"bundledVersion", daemon.bundledVersion},
      {"version", nullptr},
      {"upgrade", nullptr},
      {"observedAgoMs", nullptr},
  };
  if (running) {
    if (state.version) {
      object["version"] = *state.version;
    }
    if (state.upgrade) {
      object["upgrade"] = upgradeName(state.upgrade->kind);
    }
  }
  if (daemon.lastEvent) {
    // lastEvent holds one event, so after a failure the age is null even if an earlier poll
    // succeeded.
    if (const auto *success = std::get_if<DaemonHealth::Success>(&*daemon.lastEvent)) {
      object["observedAgoMs"] = ageMilliseconds(now, success->requestStartedAt);
    }
  }
  return object;
}

json::Json filterObject(const FilterHealth &filter, double now) {
  json::Json object = {
      {"state", stateName(filter.state(now))},
      {"approval", phaseName(filter.extensionPhase(now))},
      {"enabled", nullptr},
      {"observedAgoMs", nullptr},
  };
  if (const auto enabled = filter.freshConfigEnabled(now)) {
    object["enabled"] = *enabled;
  }
  const auto *config = filter.configReading();
  const auto *records = filter.recordsReading();
  // The age is that of the older reading, and needs both. With records at 99, configuration at 101
  // and now at 102.5 it is 3500 ms. It is given for stale readings too, when "enabled" is already
  // null.
  if (config && records) {
    object["observedAgoMs"] = ageMilliseconds(now, std::min(config->at, records->at));
  }
  return object;
}

DeviceSetupAvailability availability(const DaemonHealth &daemon, const DaemonHealth::State &state,
                                     const FilterHealth &filter,
                                     const std::optional<ExtensionVersionOrder::Version> &bundled,
                                     bool upgradeHeld, double now) {
  DeviceSetupAvailability result;
  const bool idle = !daemon.installInFlight;
  // Installing is also offered for a daemon that is present but stopped, turned off or giving bad
  // replies. upgradeHeld does not block it, only the update below.
  result.installDaemon =
      idle &&
      (state.kind == DaemonKind::notInstalled || state.kind == DaemonKind::notRunning ||
       state.kind == DaemonKind::turnedOffInSettings || state.kind == DaemonKind::unreachable);
  result.updateDaemon = idle && state.kind == DaemonKind::running && state.upgrade &&
                        state.upgrade->kind == DaemonUpgradePolicy::Decision::Kind::upgrade &&
                        !upgradeHeld;
  result.openFilterSettings = offersFilterSettings(filter, bundled, now);
  // Needs openFilterSettings to be set first, as the two are never offered together. An unknown
  // configuration is not equal to false, so it offers no activation.
  result.activateFilter = filter.freshConfigEnabled(now) == false && !result.openFilterSettings;
  return result;
}

std::optional<std::string> compactText(const json::Json &value) {
  try {
    return json::compact(value);
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

} // namespace

std::int64_t roundedMilliseconds(double seconds) {
  // Clamped before the cast, because converting a double that does not fit into std::int64_t is
  // undefined behaviour.
  const double milliseconds = std::clamp(seconds * 1000.0, -kMaxMilliseconds, kMaxMilliseconds);
  return static_cast<std::int64_t>(std::round(milliseconds));
}

DeviceSetupAvailability
deviceSetupAvailability(const DaemonHealth &daemon, const FilterHealth &filter,
                        const std::optional<ExtensionVersionOrder::Version> &bundledExtension,
                        bool upgradeHeld, double now) {
  return availability(daemon, daemon.state(now), filter, bundledExtension, upgradeHeld, now);
}

json::Json
deviceSetupPageState(const DaemonHealth &daemon, const FilterHealth &filter,
                     const std::optional<ExtensionVersionOrder::Version> &bundledExtension,
                     bool upgradeHeld, double now) {
  const DaemonHealth::State state = daemon.state(now);
  const DeviceSetupAvailability actions =
      availability(daemon, state, filter, bundledExtension, upgradeHeld, now);
  return {
      {"schema", 1},
      {"daemon", daemonObject(daemon, state, now)},
      {"filter", filterObject(filter, now)},
      {"actions",
       {
           {"installDaemon", actions.installDaemon},
           {"updateDaemon", actions.updateDaemon},
           {"openFilterSettings", actions.openFilterSettings},
           {"activateFilter", actions.activateFilter},
       }},
  };
}

std::optional<std::string> deviceSetupStateKey(const json::Json &pageState) {
  json::Json copy = pageState;
  for (const char *part : {"daemon", "filter"}) {
    // The checks let a page state of another shape pass through unchanged.
    if (copy.is_object() && copy.contains(part) && copy[part].is_object()) {
      copy[part].erase("observedAgoMs");
    }
  }
  return compactText(copy);
}

std::optional<std::string> deviceSetupStateScript(const json::Json &pageState) {
  const auto text = compactText(pageState);
  if (!text) {
    return std::nullopt;
  }
  // The JSON text goes in unquoted, so the page's script reads it as an object literal and
  // `detail` arrives as an object, not a string.
  return "window.dispatchEvent(new CustomEvent('quillmarch_device_setup_state', { detail: " +
         *text + " }));";
}

} // namespace qm
