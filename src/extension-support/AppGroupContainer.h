#pragma once

#include <optional>
#include <string>

namespace qm::AppGroupContainer {

// The folder the app shares with its browser-side helpers, under a user's
// home: "<home>/Library/Group Containers/group.com.corvanta.shared".
std::string forHome(const std::string &home);

// The container of the user this process runs as. The home comes from the
// password database, never from the environment; nullopt without one.
std::optional<std::string> current();

} // namespace qm::AppGroupContainer
