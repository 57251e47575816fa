// App identity from outside bytes: a property list that a user can put in
// any app folder, the unit names of /proc/<pid>/cgroup, which users name, and
// the desktop entries and launcher scripts users install, and the password
// file's homes.
#include "base/process/ScriptInterpreter.h"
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
  return 0;
}
