#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// The identifier a Linux desktop knows an app by, read from the systemd unit
// the process runs in (the text of /proc/<pid>/cgroup):
//   app-[<launcher>-]<desktop-file id>-<random>.scope    desktop launches
//   app-[<launcher>-]<desktop-file id>[@<random>].service
//   app-flatpak-<Flatpak application id>-<pid>.scope      Flatpak
//   snap.<snap name>.<app>[-<uuid>].scope or .service     Snap
// The innermost unit that names an app wins. Dashes inside the id are escaped
// as "\x2d" by the launchers; escapes are undone.
std::optional<std::string> desktopAppIdFromCgroup(std::string_view cgroupText);

} // namespace qm::platform
