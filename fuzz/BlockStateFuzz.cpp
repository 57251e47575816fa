// The block-state file decoder over any bytes another program may have written.
#include "extension-support/SharedBlockState.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const auto state = qm::SharedBlockState::decode(bytes);
  if (!state) {
    return 0;
  }
  // Whatever decodes must survive its own encoding unchanged.
  if (qm::SharedBlockState::decode(state->encode()) != state) {
    __builtin_trap();
  }
  (void)state->leaseGated(qm::DaemonLeaseClock{"boot", 1'000'000'000});
  return 0;
}
