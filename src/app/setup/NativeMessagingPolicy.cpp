/*
 * Registers the native-messaging host with one user's browsers. registerHost() first checks the
 * app's location and the host program, then writes a launcher script for that home folder, and
 * last writes manifests naming the launcher into the browsers' folders. The order matters: no
 * manifest is written unless the launcher was, so a run whose launcher failed leaves the browsers'
 * files as they were. Results are reported through the log and the count returned.
 */
#include "app/setup/NativeMessagingPolicy.h"

#include "base/files/AtomicFile.h"
#include "base/json/Json.h"
#include "extension-support/CorvantaFlavour.h"
#include "extension-support/NativeHostLauncher.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qm::NativeMessagingPolicy {
namespace {

namespace fs = std::filesystem;

constexpr const char *kRefusal =
    "[NativeMessaging] refused registration from an ineligible app bundle";

void logLine(const Inputs &inputs, const std::string &line) {
  if (inputs.log) {
    inputs.log(line);
  }
}

bool existsNoFollow(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The path has to exist, since realpath resolves it component by component; a failure gives none.
std::optional<std::string> canonical(const std::string &path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return std::nullopt;
  }
  return std::string(resolved);
}

} // namespace

std::string Mode::name() const {
  if (kind == Kind::tap) {
    return "tap";
  }
  return std::string("launch(daemonInstalled: ") + (daemonInstalled ? "true" : "false") + ")";
}

// The folders are relative to the user's home. The sandboxed homes are there to be looked for and
// logged as skipped; no manifest is written to them.
const std::vector<Browser> &nativeMessagingBrowserDirs() {
  static const std::vector<Browser> browsers = {
      {"Chrome", ".config/google-chrome/NativeMessagingHosts", {".var/app/com.google.Chrome"}},
      {"Chromium",
       ".config/chromium/NativeMessagingHosts",
       {".var/app/org.chromium.Chromium", "snap/chromium"}},
      {"Brave",
       ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
       {".var/app/com.brave.Browser", "snap/brave"}},
      {"Edge", ".config/microsoft-edge/NativeMessagingHosts", {".var/app/com.microsoft.Edge"}},
  };
  return browsers;
}

std::optional<std::string> nativeHostExecutablePath(const AppLocationPolicy::Context &app,
                                                    const std::string &hostPath) {
  if (AppLocationPolicy::evaluate(app)) {
    return std::nullopt;
  }
  // A link anywhere on the way could point the browsers at another program.
  const auto resolved = canonical(hostPath);
  // This also turns away a path that is not in its plain form: "/opt/app/../app/host" resolves to
  // "/opt/app/host" and is refused even with no link involved, as is a relative path.
  if (!resolved || *resolved != hostPath) {
    return std::nullopt;
  }
  struct stat info {};
  // The regular-file test is needed beside the access test, because a directory that may be
  // searched also passes X_OK.
  if (::stat(hostPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(hostPath.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return hostPath;
}

// The host path only decides whether there is a manifest; its value is not written. The browsers
// are given the launcher's path, and the launcher script is what carries the host's own path.
std::optional<std::string> nativeMessagingManifest(const std::optional<std::string> &hostPath,
                                                   const std::string &home) {
  if (!hostPath) {
    return std::nullopt;
  }
  json::Json manifest = json::Json::object();
  manifest["name"] = kHostName;
  manifest["description"] = "Corvanta block list provider";
  manifest["path"] = NativeHostLauncher::path(home, CorvantaFlavour::prod);
  manifest["type"] = "stdio";
  manifest["allowed_origins"] = json::Json::array({kAllowedOrigin});
  return json::pretty(manifest);
}

namespace {

// Failed writes show up just as a lower number: two tries with one success give "wrote 1
// manifest(s)", and two failures give "wrote 0 manifest(s)".
std::string registrationSummary(int written, int attempted, bool browserFound) {
  // Nothing to write is the usual case on a machine without these browsers,
  // and says so; only writes that were tried are counted.
  if (attempted > 0) {
    return "wrote " + std::to_string(written) + " manifest(s)";
  }
  return browserFound ? "no manifest to refresh (the browsers get theirs once the blocking "
                        "service is installed)"
                      : "no supported browser set up for this user: no manifest to write";
}

} // namespace

// Answers 0 for a refusal, for a launcher that could not be written and for a run with no manifest
// written; the log line tells them apart.
int registerHost(const Mode &mode, const Inputs &inputs) {
  const auto host = nativeHostExecutablePath(inputs.app, inputs.hostPath);
  const auto manifest = nativeMessagingManifest(host, inputs.home);
  if (!host || !manifest) {
    logLine(inputs, kRefusal);
    return 0;
  }
  const std::string launcher = NativeHostLauncher::path(inputs.home, CorvantaFlavour::prod);
  // The script is written again on each run that gets this far, so a host that has moved is picked
  // up while the launcher's path for this home stays the same.
  if (!NativeHostLauncher::write(NativeHostLauncher::script(*host, CorvantaFlavour::prod,
                                                            inputs.servicePath,
                                                            inputs.dwellSeconds),
                                 launcher)) {
    logLine(inputs, "[NativeMessaging] could not write the native-messaging launcher; no "
                    "manifest written");
    return 0;
  }
  int written = 0;
  int attempted = 0;
  bool browserFound = false;
  for (const Browser &browser : nativeMessagingBrowserDirs()) {
    for (const std::string_view sandboxed : browser.sandboxedHomes) {
      const std::string path = inputs.home + "/" + std::string(sandboxed);
      if (existsNoFollow(path)) {
        logLine(inputs, "[NativeMessaging] skipped the sandboxed " + std::string(browser.name) +
                            " at " + log::escapeOutside(path) +
                            ": it cannot start a host outside its sandbox");
      }
    }
    const std::string folder = inputs.home + "/" + std::string(browser.folder);
    const std::string file = folder + "/" + std::string(kManifestFileName);
    // The parent of the manifest folder is the sign that the browser is set up for this user: for
    // Chrome that is .config/google-chrome, which can exist before NativeMessagingHosts does.
    const std::string browserFolder = fs::path(folder).parent_path().string();
    browserFound = browserFound || existsNoFollow(browserFolder);
    // A manifest that exists is refreshed in either mode. A missing one is created only where the
    // browser's own folder exists and the mode allows it, so no folders appear for browsers the
    // user does not have.
    if (!existsNoFollow(file)) {
      if (!existsNoFollow(browserFolder) || !mode.createsManifests()) {
        continue;
      }
      // The error is not looked at because the write that follows decides the result: this browser
      // counts as attempted either way, and a failed write leaves `written` unchanged.
      std::error_code ignored;
      fs::create_directories(folder, ignored);
    }
    ++attempted;
    if (files::atomicWrite(file, *manifest, 0644).isOk()) {
      ++written;
    }
  }
  logLine(inputs, "[NativeMessaging] " + mode.name() + ": " +
                      registrationSummary(written, attempted, browserFound));
  return written;
}

} // namespace qm::NativeMessagingPolicy
