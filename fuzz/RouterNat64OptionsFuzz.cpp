// The reader of router-advertisement options the kernel passes on, over any
// bytes: any host on the link can send an advertisement.
#include "platform/linux/RouterNat64Watch.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const auto &announced : qm::platform::RouterNat64Watch::prefixesIn(bytes)) {
    // Every prefix read has a length an embedding exists for.
    const auto &prefix = announced.prefix;
    if (!qm::net::Nat64Prefix::of(prefix.bytes, prefix.length)) {
      __builtin_trap();
    }
  }
  (void)qm::net::pref64Option(bytes);
  return 0;
}
