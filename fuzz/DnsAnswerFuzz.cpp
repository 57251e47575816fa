// The DNS answer parser over any bytes a server (or anyone spoofing one) may send.
#include "base/dns/DnsMessage.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace qm::dns;
  const ByteView bytes(data, size);
  const auto message = parseMessage(bytes);
  if (size > 0) {
    (void)decodeName(bytes, data[0] % size);
  }
  if (!message) {
    return 0;
  }
  // Validate against the reply's own question, so the CNAME and address
  // walks run and not only the header checks.
  for (const std::uint16_t type : {kTypeA, kTypeAAAA}) {
    const std::string name = message->questions.empty() ? "a.test" : message->questions[0].name;
    const Validated verdict = validateMessage(bytes, message->id, name, type);
    if (verdict.kind == Validated::Kind::answer &&
        (verdict.hops > kMaxCnameHops || verdict.chain.size() != std::size_t(verdict.hops) + 1)) {
      __builtin_trap();
    }
  }
  return 0;
}
