/*
 * Shares a capped number of slots among accounts; once full, a request may take one from the
 * account holding most. add() and drop() change both maps, slot to account and account to slots,
 * so that they stay in step. A `reclaimed` slot in a result has already been dropped here.
 */
#include "daemon/proxy/PreTunnelShares.h"

namespace qm {

std::optional<PreTunnelShares::Taken> PreTunnelShares::take(Account account) {
  Taken taken;
  if (held() >= cap_) {
    const auto mine = slotsOf_.find(account);
    const std::size_t own = mine == slotsOf_.end() ? 0 : mine->second.size();
    auto largest = slotsOf_.end();
    for (auto it = slotsOf_.begin(); it != slotsOf_.end(); ++it) {
      if (largest == slotsOf_.end() || it->second.size() > largest->second.size()) {
        largest = it;
      }
    }
    // Taking back from an account one ahead would only swap who is ahead.
    if (largest == slotsOf_.end() || largest->second.size() < own + 2) {
      // At 3 against 1 a slot moves, leaving 2 each; 2 against 1 is refused.
      return std::nullopt;
    }
    taken.reclaimed = *largest->second.begin();
    drop(owners_.find(*taken.reclaimed));
  }
  taken.slot = add(account);
  return taken;
}

std::optional<PreTunnelShares::Taken> PreTunnelShares::takeReplacingOwnOldest(Account account) {
  if (auto taken = take(account)) {
    return taken;
  }
  const auto mine = slotsOf_.find(account);
  if (mine == slotsOf_.end()) {
    return std::nullopt;
  }
  Taken taken;
  // Copied out before drop(), which may erase the set it is read from.
  taken.reclaimed = *mine->second.begin();
  drop(owners_.find(*taken.reclaimed));
  taken.slot = add(account);
  return taken;
}

bool PreTunnelShares::release(Slot slot) {
  const auto found = owners_.find(slot);
  if (found == owners_.end()) {
    return false;
  }
  drop(found);
  return true;
}

int PreTunnelShares::heldBy(Account account) const {
  const auto found = slotsOf_.find(account);
  return found == slotsOf_.end() ? 0 : static_cast<int>(found->second.size());
}

PreTunnelShares::Slot PreTunnelShares::add(Account account) {
  const Slot slot = next_++;
  owners_.emplace(slot, account);
  slotsOf_[account].insert(slot);
  return slot;
}

void PreTunnelShares::drop(std::map<Slot, Account>::iterator slot) {
  const auto slots = slotsOf_.find(slot->second);
  slots->second.erase(slot->first);
  // Empty sets must go: takeReplacingOwnOldest() reads the first slot of whatever set it finds.
  if (slots->second.empty()) {
    slotsOf_.erase(slots);
  }
  // Last, because the lines above still read through this iterator.
  owners_.erase(slot);
}

} // namespace qm
