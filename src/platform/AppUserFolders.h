#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// The app's per-user folders: the XDG defaults under the user's home, never
// the variables of one session (the daemon computes them for other users)
// and never a fallback into /tmp. The app keeps its files here and the
// removal clears them.
struct AppUserFolders {
  static constexpr std::string_view kAppIdentifier = "com.corvanta.QuillmarchMac";
  // The app's program name, which its web view names its own storage after
  // (both flavours' apps share it).
  static constexpr std::string_view kProgramName = "quillmarch-app";

  std::string data;         // ~/.local/share/com.corvanta.QuillmarchMac
  std::string cache;        // ~/.cache/com.corvanta.QuillmarchMac
  std::string defaultsFile; // ~/.config/com.corvanta.QuillmarchMac/defaults.json
  std::string sounds;       // ~/.local/share/sounds
  std::string autostart;    // ~/.config/autostart
  std::string webViewData;  // ~/.local/share/quillmarch-app
  std::string webViewCache; // ~/.cache/quillmarch-app

  // `identifier` names the app's own folders; a dev build of the app passes
  // its dev identifier.
  static AppUserFolders forHome(const std::string &home,
                                std::string_view identifier = kAppIdentifier) {
    const std::string app(identifier);
    const std::string program(kProgramName);
    return {home + "/.local/share/" + app,
            home + "/.cache/" + app,
            home + "/.config/" + app + "/defaults.json",
            home + "/.local/share/sounds",
            home + "/.config/autostart",
            home + "/.local/share/" + program,
            home + "/.cache/" + program};
  }
};

} // namespace qm::platform
