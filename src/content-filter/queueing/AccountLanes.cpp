/*
 * Compares the persons among the given accounts with those already placed and lists who leaves and
 * who takes which lane; the class changes only when the caller reports back through left() and
 * took().
 */
#include "content-filter/queueing/AccountLanes.h"

#include <algorithm>
#include <set>

namespace qm {

AccountLanes::Changes AccountLanes::toward(const std::vector<Account> &accounts) const {
  Changes changes;
  if (lanes_ == 0) {
    return changes;
  }
  std::set<Account> wanted;
  for (const Account account : accounts) {
    if (isPerson(account)) {
      wanted.insert(account);
    }
  }
  // Leaving accounts are not counted, so the room they free is offered in this same pass.
  std::vector<std::size_t> holders(lanes_, 0);
  for (const auto &[account, lane] : placed_) {
    if (!wanted.contains(account)) {
      changes.leave.push_back({account, lane});
    } else if (lane < lanes_) {
      ++holders[lane];
    }
  }
  std::size_t staying = placed_.size() - changes.leave.size();
  for (const Account account : wanted) {
    if (placed_.contains(account)) {
      continue;
    }
    if (staying >= maxPlaced) {
      break;
    }
    ++staying;
    // The first of equals wins: holders of {2, 1, 1} give lane 1.
    const auto fewest = std::min_element(holders.begin(), holders.end());
    const auto lane = static_cast<std::size_t>(fewest - holders.begin());
    ++*fewest;
    changes.take.push_back({account, lane});
  }
  return changes;
}

} // namespace qm
