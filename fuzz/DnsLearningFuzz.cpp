// The content filter's learning of host names from the DNS answers this
// machine receives: any packet the queue may hand over (from the IP header
// on), and any UDP payload taken as an answer.
#include "platform/linux/HostNameLearner.h"
#include "platform/linux/PacketHeaders.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // Small bounds, and a rule that keeps about half the names, so that both
  // kinds of names fill and overflow.
  qm::platform::HostNameLearner learner(
      {.otherAddresses = 4, .otherNames = 8, .keptNames = 4, .namesPerAddress = 4});
  const auto keeps = [](std::string_view name) { return name.size() % 2 == 0; };
  if (const auto headers = qm::platform::PacketHeaders::parse(bytes)) {
    // The payload is a slice of the packet.
    if (headers->payload.size() > size) {
      __builtin_trap();
    }
    learner.learn(headers->payload, 0, keeps);
  }
  const std::size_t learnt = learner.learn(bytes, 0, keeps);
  if (learner.size() > 8 || learner.keptNameCount() > 4 || learner.nameCount() > 12 ||
      (learnt > 0 && learner.size() == 0)) {
    __builtin_trap();
  }
  return 0;
}
