#pragma once

// Linux has no software-update service for a desktop app (updates come from
// the package manager), so no updater exists here and the page is told so.

#include "platform/Updater.h"

#include <memory>
#include <string>

namespace qm::platform {

// The updater for a valid feed and signing key; always none on Linux.
std::unique_ptr<Updater> makeUpdater(const std::string &feedURL, const std::string &publicEDKey);

} // namespace qm::platform
