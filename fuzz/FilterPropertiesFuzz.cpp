// The content filter's properties: `systemctl show` output and the version
// file of the installed program, both read by the app every few seconds.
#include "app/health/ContentFilterProperties.h"
#include "platform/linux/SystemdServiceControl.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto versions = qm::ContentFilterProperties::parseVersionFile(text);
  // Whatever is kept compares without overflow.
  if (versions && (!qm::ExtensionVersionOrder::parse(versions->shortVersion) ||
                   !qm::ExtensionVersionOrder::parse(versions->build))) {
    __builtin_trap();
  }
  if (const auto unit = qm::platform::SystemdServiceControl::parseShow(text)) {
    const auto records = qm::ContentFilterProperties::recordsFor(*unit, versions);
    if (records.size() > 1 || (unit->loadState == "not-found") != records.empty()) {
      __builtin_trap();
    }
  }
  (void)qm::ExtensionVersionOrder::compare(text, "1.1.0");
  return 0;
}
