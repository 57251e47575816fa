// App identity from outside bytes: a property list that a user can put in
// any app folder, the unit names of /proc/<pid>/cgroup, which users name, and
// the desktop entries and launcher scripts users install, the password
// file's homes, and the program headers of the files users run.
#include "base/process/ScriptInterpreter.h"
#include "daemon/apps/PageSample.h"
#include "platform/FileSample.h"
#include "platform/linux/DesktopAppId.h"
#include "platform/linux/DesktopEntryPrograms.h"
#include "platform/linux/LinuxBundleInfo.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  (void)qm::platform::LinuxBundleInfo::bundleIdentifierIn(bytes);
  (void)qm::platform::LinuxBundleInfo().bundleKeysIn(bytes);
  (void)qm::platform::desktopAppIdFromCgroup(bytes);
  (void)qm::platform::LinuxBundleInfo::desktopEntryNameIn(bytes);
  (void)qm::platform::desktopEntryPrograms(bytes);
  (void)qm::platform::launcherScriptTargets(bytes, "/opt/app");
  (void)qm::platform::LinuxBundleInfo::localUserHomes(bytes);
  (void)qm::process::isScriptInterpreter(bytes);
  const auto readAt = [&](std::int64_t at, std::int64_t length) -> std::optional<std::string> {
    if (at < 0 || length < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(at) >= bytes.size()) {
      return std::string();
    }
    return std::string(
        bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length)));
  };
  (void)qm::platform::loadedSegmentsOf(readAt, static_cast<std::int64_t>(size));
  (void)qm::AppKillEnforcer::sampleOf(readAt, static_cast<std::int64_t>(size), 1, true);
  (void)qm::AppKillEnforcer::loadedShapeOf(readAt, static_cast<std::int64_t>(size), "digest");
  return 0;
}
