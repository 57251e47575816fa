/*
 * Answers what is installed of the content filter by asking the service manager about its unit and
 * then reading the version file beside it. `read` joins the two sources, `recordsFor` turns them
 * into at most one record, and `submitter` wraps the read for the properties reader. A failed
 * query or an unreadable file becomes a failure, while an empty list of records is given only for
 * a unit that was not found.
 */
#include "app/health/ContentFilterProperties.h"

#include "base/files/AtomicFile.h"
#include "base/text/KeyValueLines.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::ContentFilterProperties {

namespace {

constexpr std::size_t kMaxVersionFileBytes = 1024;

// Exact names only: "static", "masked" or an empty state count as not enabled.
bool enabledAtBoot(std::string_view unitFileState) {
  return unitFileState == "enabled" || unitFileState == "enabled-runtime";
}

} // namespace

std::string unitName(std::string_view extensionId) { return std::string(extensionId) + ".service"; }

// Both versions must be present and parse, or neither is used. They are returned as the text in
// the file, not as parsed numbers.
std::optional<ExtensionVersionOrder::Version> parseVersionFile(std::string_view text) {
  const auto values = text::parseKeyValueLines(text, kMaxVersionFileBytes);
  if (!values) {
    return std::nullopt;
  }
  const auto shortVersion = values->find("short_version");
  const auto build = values->find("build_version");
  if (shortVersion == values->end() || build == values->end() ||
      !ExtensionVersionOrder::parse(shortVersion->second) ||
      !ExtensionVersionOrder::parse(build->second)) {
    return std::nullopt;
  }
  return ExtensionVersionOrder::Version{shortVersion->second, build->second};
}

// The two flags are never both set, as one needs `atBoot` and the other its opposite. A unit that
// is "deactivating" counts as enabled when its file state is "enabled", and as uninstalling when
// that is "disabled".
FilterPropertiesReader::Records
recordsFor(const platform::ServiceControl::UnitState &unit,
           const std::optional<ExtensionVersionOrder::Version> &versions) {
  if (unit.loadState == "not-found") {
    return {};
  }
  const bool atBoot = enabledAtBoot(unit.unitFileState);
  const std::string &active = unit.activeState;
  FilterHealth::ExtensionRecord record;
  record.isEnabled =
      atBoot && (active == "active" || active == "reloading" || active == "deactivating");
  record.isUninstalling = !atBoot && active == "deactivating";
  if (versions) {
    record.shortVersion = versions->shortVersion;
    record.buildVersion = versions->build;
  }
  return {record};
}

// An empty list gives false, not none: nothing installed is a definite answer, a failed reading is
// not.
std::optional<bool> configurationEnabled(const FilterPropertiesReader::Answer &answer) {
  const auto *records = std::get_if<FilterPropertiesReader::Records>(&answer);
  if (records == nullptr) {
    return std::nullopt;
  }
  return std::any_of(records->begin(), records->end(),
                     [](const FilterHealth::ExtensionRecord &record) { return record.isEnabled; });
}

FilterPropertiesReader::Answer read(platform::ServiceControl &services, const Options &options,
                                    std::string_view extensionId) {
  const auto shown = services.show(unitName(extensionId), options.showTimeoutSeconds);
  if (const auto *failure = std::get_if<platform::ServiceControl::Failure>(&shown)) {
    return FilterPropertiesReader::Failure{failure->reason};
  }
  const auto &unit = std::get<platform::ServiceControl::UnitState>(shown);
  // Answered before the version file is touched, so a leftover or unreadable file cannot turn "not
  // installed" into a failure.
  if (unit.loadState == "not-found") {
    return recordsFor(unit, std::nullopt);
  }
  int error = 0;
  const auto text = files::readFile(options.versionFilePath, kMaxVersionFileBytes,
                                    files::Links::refuse, &error, options.versionFileOwner);
  // A missing file is tolerated and costs only the versions; any other error fails the reading.
  if (!text && error != ENOENT) {
    return FilterPropertiesReader::Failure{"version file unreadable: " +
                                           std::string(std::strerror(error))};
  }
  // A file that was read but does not parse also yields a record without versions.
  return recordsFor(unit, text ? parseVersionFile(*text) : std::nullopt);
}

FilterPropertiesReader::Submit submitter(std::shared_ptr<platform::ServiceControl> services,
                                         Options options) {
  // The closure owns its share of the service manager and its own options, so it may outlive the
  // caller's copies.
  return [services = std::move(services), options = std::move(options)](
             const std::string &extensionId) { return read(*services, options, extensionId); };
}

} // namespace qm::ContentFilterProperties
