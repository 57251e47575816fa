#pragma once

#include "app/lock-in/LockInFilterOperations.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qm {

// Fresh content-filter records that come with a content-filter reading.
struct LockInFilterSnapshot {
  std::vector<LockInFilterRecord> records;
  // When the filter's state was observed; absent when unknown.
  std::optional<std::uint64_t> observedAtNs;
  // The continuous clock when the snapshot was taken.
  std::uint64_t nowNs = 0;
};

} // namespace qm
