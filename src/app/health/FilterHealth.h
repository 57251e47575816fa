#pragma once

#include "app/health/ExtensionVersionOrder.h"
#include "app/lock-in/LockInFilterOperations.h"

#include <optional>
#include <variant>
#include <vector>

namespace qm {

// What the app has seen of the content filter: the installed copies of it
// (properties) and whether its configuration is on, and what that says. All
// times are app-clock seconds; an observation's age is now minus its time.
struct FilterHealth {
  // One installed copy of the filter as the system reports it.
  using ExtensionRecord = LockInFilterRecord;

  struct Records {
    std::vector<ExtensionRecord> list;
    double at = 0;
  };
  struct PropertiesFailed {
    double at = 0;
  };
  using PropertiesObservation = std::variant<Records, PropertiesFailed>;

  struct ConfigEnabled {
    bool enabled = false;
    double at = 0;
  };
  struct ConfigFailed {
    double at = 0;
  };
  using ConfigObservation = std::variant<ConfigEnabled, ConfigFailed>;

  enum class ExtensionPhase { approved, awaiting, notActivated, unknown };
  enum class FilterState { checking, cantCheck, awaitingApproval, off, on };

  // The records a caller may act on now: never read, no longer fresh (or the
  // last reading failed), or a fresh list.
  struct FreshProperties {
    enum class Kind { neverRead, notFresh, records };
    Kind kind = Kind::neverRead;
    std::vector<ExtensionRecord> records;
  };

  // Bounds, all inclusive.
  static constexpr double kPropertiesFreshSeconds = 300;
  static constexpr double kConfigFreshSeconds = 10;
  static constexpr double kPropertiesFailureRecentSeconds = 300;
  static constexpr double kPropertiesDueSeconds = 8;

  std::optional<PropertiesObservation> properties;
  // A failed reading that left still-fresh records in place.
  std::optional<double> propertiesFailedAt;
  std::optional<ConfigObservation> config;
  // An activation request of this app waits for the user's approval.
  bool requestAwaitingApproval = false;

  // Each returns whether a new properties reading is due.
  bool recordConfig(bool enabled, bool awaitingApproval, double at);
  bool recordConfigFailure(bool awaitingApproval, double at);
  // `at` is when the reading started. Readings older than the stored one are dropped.
  void recordProperties(std::vector<ExtensionRecord> records, double at);
  void recordPropertiesFailure(double at);

  ExtensionPhase extensionPhase(double now) const;
  FilterState state(double now) const;
  // The age of the observation the state rests on, never negative.
  std::optional<double> observationAge(double now) const;
  // The observation time behind an "on" or "off" answer.
  std::optional<double> conclusiveObservedAt(double now) const;
  std::optional<bool> hasActiveExtension(double now) const;
  // The configuration says on, yet no copy of the filter can run.
  bool configEnabledWithoutExtension(double now) const;
  // A copy at least as new as the app's own is installed but switched off.
  bool
  hasDormantCurrentExtension(double now,
                             const std::optional<ExtensionVersionOrder::Version> &bundled) const;

  FreshProperties freshProperties(double now) const;
  // The records of a properties reading at most 300 s old; null otherwise.
  const std::vector<ExtensionRecord> *freshRecords(double now) const;
  // The flag of an enabled-kind configuration reading at most 10 s old.
  std::optional<bool> freshConfigEnabled(double now) const;
  // The flag-carrying configuration reading, of any age.
  const ConfigEnabled *configReading() const;
  // The records reading, of any age.
  const Records *recordsReading() const;

private:
  bool acceptsPropertiesAt(double at) const;
  bool propertiesDueAt(double at) const;
  // The newer of the properties time and `propertiesFailedAt`.
  std::optional<double> latestPropertiesTime() const;
};

// Running and cleared to run: enabled, not waiting, not being removed.
bool isActive(const FilterHealth::ExtensionRecord &record);
// Waiting for the user's approval and not being removed.
bool isWaiting(const FilterHealth::ExtensionRecord &record);
// Installed, with none of the three flags set.
bool isDormant(const FilterHealth::ExtensionRecord &record);

// "approved", "awaiting", "notActivated", "unknown".
const char *phaseName(FilterHealth::ExtensionPhase phase);
// "checking", "cantCheck", "awaitingApproval", "off", "on".
const char *stateName(FilterHealth::FilterState state);

} // namespace qm
