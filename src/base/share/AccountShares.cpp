/*
 * Keeps two views of the same slots in step: the account owning each slot, and each account's
 * ordered set of slots. Slots enter both through add and leave both through drop. Slot numbers
 * only rise, so the first in an account's set is its oldest, which is how a slot to take back is
 * picked.
 */
#include "base/share/AccountShares.h"

namespace qm {

std::optional<AccountShares::Taken> AccountShares::take(Account account) {
  Taken taken;
  if (held() >= cap_) {
    const auto mine = slotsOf_.find(account);
    const std::size_t own = mine == slotsOf_.end() ? 0 : mine->second.size();
    auto largest = slotsOf_.end();
    for (auto it = slotsOf_.begin(); it != slotsOf_.end(); ++it) {
      // The strict comparison keeps the first of equal holders, which is the lowest account
      // number, as the map is walked in key order.
      if (largest == slotsOf_.end() || it->second.size() > largest->second.size()) {
        largest = it;
      }
    }
    // Taking back from an account one ahead would only swap who is ahead.
    if (largest == slotsOf_.end() || largest->second.size() < own + 2) {
      // Holding 3 against 5 passes, since 5 is not below 3 + 2. Holding 4 against 4 is refused,
      // and so is the largest holder asking for itself.
      return std::nullopt;
    }
    taken.reclaimed = *largest->second.begin();
    drop(owners_.find(*taken.reclaimed));
  }
  taken.slot = add(account);
  return taken;
}

std::optional<AccountShares::Taken> AccountShares::takeReplacingOwnOldest(Account account) {
  if (auto taken = take(account)) {
    return taken;
  }
  const auto mine = slotsOf_.find(account);
  if (mine == slotsOf_.end()) {
    return std::nullopt;
  }
  Taken taken;
  taken.reclaimed = *mine->second.begin();
  drop(owners_.find(*taken.reclaimed));
  taken.slot = add(account);
  return taken;
}

bool AccountShares::release(Slot slot) {
  const auto found = owners_.find(slot);
  if (found == owners_.end()) {
    return false;
  }
  drop(found);
  return true;
}

int AccountShares::heldBy(Account account) const {
  const auto found = slotsOf_.find(account);
  return found == slotsOf_.end() ? 0 : static_cast<int>(found->second.size());
}

AccountShares::Slot AccountShares::add(Account account) {
  const Slot slot = next_++;
  owners_.emplace(slot, account);
  slotsOf_[account].insert(slot);
  return slot;
}

std::optional<AccountShares::Slot> AccountShares::oldestOf(Account account) const {
  const auto found = slotsOf_.find(account);
  if (found == slotsOf_.end()) {
    return std::nullopt;
  }
  return *found->second.begin();
}

void AccountShares::drop(std::map<Slot, Account>::iterator slot) {
  const auto slots = slotsOf_.find(slot->second);
  slots->second.erase(slot->first);
  // An account's entry goes with its last slot, so any entry found has a first slot to read.
  if (slots->second.empty()) {
    slotsOf_.erase(slots);
  }
  owners_.erase(slot);
}

} // namespace qm
