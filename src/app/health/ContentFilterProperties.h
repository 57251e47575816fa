#pragma once

#include "app/health/ExtensionVersionOrder.h"
#include "app/health/FilterPropertiesReader.h"
#include "platform/ContentFilterUnit.h"
#include "platform/ServiceControl.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm {

// The installed content filter as records, from its systemd unit and the
// version file of its installed program (the system-extension properties of
// the design's platform). A reading that fails is a failure, never "not
// installed": a false "off" would post a switched-off notice and count
// against the streak.
namespace ContentFilterProperties {

struct Options {
  // Each `systemctl show` is killed at this deadline, below the reader's
  // time-out, so a stuck service manager never holds the reader.
  double showTimeoutSeconds = 5;
  std::string versionFilePath = platform::kContentFilterVersionFile;
  // The version file must belong to this user (root for an installed program).
  std::optional<uid_t> versionFileOwner = 0;
};

// The unit of a filter extension identifier: the identifier plus ".service".
std::string unitName(std::string_view extensionId);

// Lines "short_version=..." and "build_version=..."; each version must be
// dot-separated runs of digits within 64 bits, else the file carries none.
std::optional<ExtensionVersionOrder::Version> parseVersionFile(std::string_view text);

// A unit not found is no copy installed. Otherwise one record: enabled while
// enabled at boot and running (a restart counts), uninstalling while being
// stopped and not enabled, never awaiting approval (a service has no such step).
FilterPropertiesReader::Records
recordsFor(const platform::ServiceControl::UnitState &unit,
           const std::optional<ExtensionVersionOrder::Version> &versions);

// The filter's configuration as the same reading tells it: here the
// filter's one service switch stands for both its configuration and its
// installed copy, so the configuration is on while a copy is enabled and
// running. None when the reading failed.
std::optional<bool> configurationEnabled(const FilterPropertiesReader::Answer &answer);

// The production request: blocks for at most the show deadline.
FilterPropertiesReader::Answer read(platform::ServiceControl &services, const Options &options,
                                    std::string_view extensionId);

// `read` as the reader's submission, over a service manager it keeps alive.
FilterPropertiesReader::Submit submitter(std::shared_ptr<platform::ServiceControl> services,
                                         Options options = {});

} // namespace ContentFilterProperties

} // namespace qm
