// The filter-state decoder over any bytes found in the daemon's state file.
#include "base/json/Json.h"
#include "extension-support/FilterEnforcementPolicy.h"
#include "extension-support/FilterEnforcementState.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const auto state = qm::FilterEnforcementState::decodeTrusted(bytes);
  if (!state) {
    return 0;
  }
  // Whatever decodes must survive its own encoding unchanged.
  if (qm::FilterEnforcementState::decodeTrusted(qm::json::compact(state->toJson())) != state) {
    __builtin_trap();
  }
  (void)state->enforcesRules();
  (void)qm::FilterEnforcementPolicy::resolve(state, std::nullopt,
                                             qm::DaemonLeaseClock{"boot", 1'000'000'000});
  return 0;
}
