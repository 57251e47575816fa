#pragma once

#include "base/json/Json.h"

namespace qm {

// A removal handover still owed, as the boot-time scan of the handover
// records found it. The engine only keeps the list for the removal
// subsystem's own operations; the record stays as the scan read it.
struct RemovalHandoverObligation {
  json::Json record;

  bool operator==(const RemovalHandoverObligation &) const = default;
};

} // namespace qm
