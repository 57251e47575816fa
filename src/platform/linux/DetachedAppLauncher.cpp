/*
 * Starts an app folder's program as a child process that nobody waits for. open asks programPath
 * for the file to run, starts it in a new session with the null device as its standard streams,
 * then gives its pid to ChildReaper. True means that the child was started, not that the app went
 * on to work.
 */
#include "platform/linux/DetachedAppLauncher.h"

#include "base/files/AtomicFile.h"
#include "base/process/ChildStart.h"
#include "platform/AppBundleLayout.h"
#include "platform/linux/ChildReaper.h"

#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {

namespace {

constexpr std::size_t maxPlistBytes = 1 << 20;

} // namespace

// Only the reference is kept, so the BundleInfo must outlive the launcher.
DetachedAppLauncher::DetachedAppLauncher(const BundleInfo &bundles) : bundles_(bundles) {}

std::optional<std::string> DetachedAppLauncher::programPath(const BundleInfo &bundles,
                                                            const std::string &appPath) {
  const auto plist = infoPlistPath(bundles, appPath);
  if (!plist) {
    return std::nullopt;
  }
  const auto bytes = files::readFile(*plist, maxPlistBytes, files::Links::refuse);
  if (!bytes) {
    return std::nullopt;
  }
  const auto keys = bundles.bundleKeysIn(*bytes);
  // The name comes from the app's own file: a slash or ".." could lead the joined path out of the
  // MacOS folder.
  if (!keys || !keys->executable || keys->executable->empty() ||
      keys->executable->find('/') != std::string::npos || *keys->executable == "." ||
      *keys->executable == "..") {
    return std::nullopt;
  }
  // A property list at /apps/X.app/Contents/Info.plist with the name X gives
  // /apps/X.app/Contents/MacOS/X; whether that file exists is not checked here.
  return (std::filesystem::path(*plist).parent_path() / "MacOS" / *keys->executable).string();
}

bool DetachedAppLauncher::open(const std::string &appPath) {
  const auto program = programPath(bundles_, appPath);
  if (!program) {
    return false;
  }
  process::ChildStart start;
  start.program = *program;
  start.argv = {*program};
  // The app must not hold the caller's pipes (a browser's frames) open.
  start.standard = {process::ChildStart::Stream::devNull(), process::ChildStart::Stream::devNull(),
                    process::ChildStart::Stream::devNull()};
  start.newSession = true;
  start.retryAs = "an app";
  const auto started = process::startChild(start);
  if (!started) {
    return false;
  }
  const pid_t pid = started.pid;
  // Reaped in the background so no zombie is left; nobody waits for the app.
  ChildReaper::reapInBackground(pid);
  return true;
}

} // namespace qm::platform
