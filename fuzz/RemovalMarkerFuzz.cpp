// The removal marker decoder over arbitrary bytes: it must never crash, and
// every marker it accepts must survive its own recorded updates.
#include "daemon/removal/RemovalMarker.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  for (const char *flavour : {"prod", "dev"}) {
    const auto marker = qm::RemovalMarker::decode(bytes, flavour);
    if (!marker) {
      continue;
    }
    const auto updated = marker->recordingCompletion(1.5);
    if (!updated || !qm::RemovalMarker::decode(*updated, flavour)) {
      __builtin_trap();
    }
    qm::RemovalMarkerDoc doc{marker->object};
    (void)doc.actionIds();
    (void)doc.ackedIds();
    (void)doc.settlement();
  }
  return 0;
}
