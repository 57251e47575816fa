// The event-stream framing over any bytes a server may send, cut into chunks
// at places the input itself chooses.
#include "daemon/backend/SSEFrameParser.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // Small limits so the fuzzer reaches the over-limit paths.
  qm::SSEFrameParser parser(qm::SSEFrameParser::Limits{64, 256});
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    for (const auto &event : parser.feed(bytes.substr(at, chunk))) {
      if (event.data.size() > 256) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
