// The daemon's status reply: bytes from a socket the app decodes every 2 s.
#include "app/device-setup/BlockingStatus.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto reply = qm::json::parse(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!reply) {
    return 0;
  }
  try {
    const auto status = qm::BlockingStatus::decode(*reply);
    // Only the two required members decide; what is kept obeys its rules.
    if (status.blocking != (*reply)["should_block"].get<bool>()) {
      __builtin_trap();
    }
    for (const auto &depletion : status.pendingDepletions) {
      if (depletion.targets.empty()) {
        __builtin_trap();
      }
    }
    if (status.removal && (status.removal->seq == 0 || status.removal->seq >= (1ULL << 53) ||
                           status.removal->launch.empty())) {
      __builtin_trap();
    }
    (void)status.ignoredMembersLogLine();
  } catch (const qm::json::DecodeError &) {
  }
  return 0;
}
