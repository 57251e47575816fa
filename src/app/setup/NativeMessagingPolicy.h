#pragma once

#include "app/shell/AppLocationPolicy.h"
#include "base/log/LogLine.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Registers the native-messaging host with the user's Chromium-family
// browsers: one launcher script in the user's folder, and in each browser's
// per-user native-messaging folder a manifest that points at it. Only a
// correctly installed app registers; a browser running in a Flatpak or Snap
// sandbox cannot start a host outside it, so it is skipped and logged.
namespace NativeMessagingPolicy {

struct Mode {
  enum class Kind { launch, tap };
  Kind kind = Kind::launch;
  bool daemonInstalled = false; // launch only

  static Mode launch(bool daemonInstalled) { return {Kind::launch, daemonInstalled}; }
  static Mode tap() { return {Kind::tap, false}; }
  // "launch(daemonInstalled: true)", "tap".
  std::string name() const;
  // New manifests are written only once the blocking service is installed or
  // the user has asked for it.
  bool createsManifests() const { return kind == Kind::tap || daemonInstalled; }
  bool operator==(const Mode &) const = default;
};

// One browser: its native-messaging folder under the home, and where under
// the home its sandboxed builds keep their data.
struct Browser {
  std::string_view name;
  std::string_view folder;
  std::vector<std::string_view> sandboxedHomes;
};

// Chrome, Chromium, Brave and Edge, in this order.
const std::vector<Browser> &nativeMessagingBrowserDirs();

inline constexpr std::string_view kHostName = "com.corvanta.native_messaging";
inline constexpr std::string_view kManifestFileName = "com.corvanta.native_messaging.json";
inline constexpr std::string_view kAllowedOrigin =
    "chrome-extension://bdfhjlnpacegikmobdfhjlnpacegikmo/";
// Where the app's install puts the host: the daemon admits it from here only.
inline constexpr std::string_view kInstalledHostPath =
    "/usr/libexec/quillmarch/quillmarch-native-host";

// The host's path when this copy of the app may register: the app is
// eligible where it lies, and the host is an executable file reached through
// no link.
std::optional<std::string> nativeHostExecutablePath(const AppLocationPolicy::Context &app,
                                                    const std::string &hostPath);

// The manifest, pretty-printed with sorted keys; its "path" is the launcher
// under `home`, never the host itself.
std::optional<std::string> nativeMessagingManifest(const std::optional<std::string> &hostPath,
                                                   const std::string &home);

struct Inputs {
  std::string home;
  AppLocationPolicy::Context app;
  std::string hostPath = std::string(kInstalledHostPath);
  // The launcher's view of the daemon's service file, and how long it keeps
  // the browser's pipe open once the service is gone: the installed unit and
  // 30 s unless a test says otherwise.
  std::optional<std::string> servicePath;
  int dwellSeconds = 30;
  log::Sink log;
};

// Writes the launcher, then the manifests; answers how many manifests were
// written. Never fails: what cannot be written is skipped.
int registerHost(const Mode &mode, const Inputs &inputs);

} // namespace NativeMessagingPolicy

} // namespace qm
