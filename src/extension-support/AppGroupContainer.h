#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace qm::AppGroupContainer {

// The folder the app shares with its browser-side helpers, under a user's
// home: "<home>/Library/Group Containers/group.com.corvanta.shared".
std::string forHome(const std::string &home);

// The container of the user this process runs as. The home comes from the
// password database, never from the environment; nullopt without one.
std::optional<std::string> current();

// The container under `home` once it exists and is safe for the token it
// holds: missing folders on the way are created owner-only, and any folder
// from the home down that is a link, not a folder or not `owner`'s refuses
// it (nullopt).
std::optional<std::string> prepare(const std::string &home, uid_t owner);

} // namespace qm::AppGroupContainer
