#include "platform/linux/DetachedAppLauncher.h"

#include "base/dispatch/SpawnRetry.h"
#include "base/files/AtomicFile.h"
#include "platform/AppBundleLayout.h"
#include "platform/linux/ChildReaper.h"

#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace qm::platform {

namespace {

constexpr std::size_t maxPlistBytes = 1 << 20;

} // namespace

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
  if (!keys || !keys->executable || keys->executable->empty() ||
      keys->executable->find('/') != std::string::npos || *keys->executable == "." ||
      *keys->executable == "..") {
    return std::nullopt;
  }
  return (std::filesystem::path(*plist).parent_path() / "MacOS" / *keys->executable).string();
}

bool DetachedAppLauncher::open(const std::string &appPath) {
  const auto program = programPath(bundles_, appPath);
  if (!program) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The app must not hold the caller's pipes (a browser's frames) open.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string programArgument = *program;
  char *argv[] = {programArgument.data(), nullptr};
  pid_t pid = -1;
  const int result = dispatch::spawnRetrying(
      [&] { return ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv, environ); },
      "an app");
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    return false;
  }
  // Reaped in the background so no zombie is left; nobody waits for the app.
  ChildReaper::reapInBackground(pid);
  return true;
}

} // namespace qm::platform
