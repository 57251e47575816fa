#pragma once

#include <set>
#include <string>

namespace qm {

// What an earlier installation's teardown still owes: its acknowledgement
// settles these sessions at the commit time, so the engine holds its own
// closes of them (and of any session opened by then).
struct RemovalHandoverObligation {
  double commitAt = 0; // wall seconds
  std::set<std::string> sessionIds;

  bool operator==(const RemovalHandoverObligation &) const = default;
};

} // namespace qm
