// The blocking-state frame decoder over any body the backend (or anything
// answering in its place) may send.
#include "daemon/backend/BlockingStateData.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  (void)qm::BlockingStateData::decode(bytes);
  return 0;
}
