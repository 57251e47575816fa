#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm {

// The folder the app shares with the browser-side programs. It holds the
// user's token, so it is the user's alone: created owner-only when missing,
// and refused when any folder on the way from the home is a link, is not a
// folder or belongs to someone else.
namespace AppGroupContainer {

inline constexpr std::string_view kRelativePath =
    "Library/Group Containers/group.com.corvanta.shared";

std::string pathFor(const std::string &home);

// The container's path once it exists and is safe; nullopt otherwise.
std::optional<std::string> prepare(const std::string &home, uid_t owner);

} // namespace AppGroupContainer

} // namespace qm
