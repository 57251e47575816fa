// The strict-mode answer of the backend: outside bytes the app parses into
// its coverage.
#include "app/lock-in/LockInStrictCoverage.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  const auto coverage = qm::LockInStrictCoverage::parse(body, "token", "device-1");
  if (coverage) {
    // Whatever the answer, the coverage is tied to the asking account and
    // device, and survives its own persisted form.
    if (coverage->deviceId != "device-1" || !coverage->strictBrokenNow ||
        qm::LockInStrictCoverage::fromJson(coverage->toJson()) != coverage) {
      __builtin_trap();
    }
  }
  return 0;
}
