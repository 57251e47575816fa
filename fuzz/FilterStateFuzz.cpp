// The filter-state decoder over any bytes found in the daemon's state file,
// and the lease-renewal shortcut beside it: whatever it takes for a renewal
// must decode to the same state with the new lease.
#include "base/json/Json.h"
#include "extension-support/FilterEnforcementPolicy.h"
#include "extension-support/FilterEnforcementState.h"
#include "extension-support/LeaseOnlyChange.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const auto state = qm::FilterEnforcementState::decodeTrusted(bytes);
  (void)qm::LeaseOnlyChange::scan(bytes);
  // The daemon's own encoding of a known state against these bytes.
  auto known = qm::FilterEnforcementState{};
  known.schemaVersion = 1;
  known.blockedDomains = {"a.test"};
  known.leaseBootSessionUUID = "boot";
  known.leaseUntilUptimeNs = 7;
  const std::string previous = qm::json::compact(known.toJson());
  const auto layout = qm::LeaseOnlyChange::scan(previous);
  if (!layout) {
    __builtin_trap();
  }
  if (const auto change = qm::LeaseOnlyChange::compare(previous, *layout, bytes)) {
    known.leaseBootSessionUUID = change->lease.bootSessionUUID;
    known.leaseUntilUptimeNs = change->lease.untilUptimeNs;
    if (state != known) {
      __builtin_trap();
    }
  }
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
