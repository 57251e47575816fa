/*
 * Hands out turns among waiting parties, going round the accounts first, then through an account's
 * lanes from the lowest rank up, then round the processes in a lane. begin sorts a new set of
 * parties into accounts and lanes, next returns an index into that set, and done marks an index to
 * be skipped. The last account and last processes served outlive begin, so a new set carries on
 * the rotation instead of starting over.
 */
#include "base/share/TurnShares.h"

#include <algorithm>

namespace qm {

namespace {

// The first position after `last` in a sorted sequence, wrapping round.
template <class Key, class KeyOf>
std::size_t after(const std::vector<Key> &sorted, const KeyOf &keyOf,
                  const std::optional<decltype(keyOf(sorted.front()))> &last) {
  // For an empty sequence the 0 is no valid position; next does not use it, as its loops are
  // bounded by the size.
  if (!last || sorted.empty()) {
    return 0;
  }
  // The last key need not be present any more: in 3, 5, 8 a last key of 5 or 6 leads to 8, and 8
  // wraps round to 3.
  const auto found = std::find_if(sorted.begin(), sorted.end(),
                                  [&](const Key &one) { return keyOf(one) > *last; });
  return found == sorted.end() ? 0 : static_cast<std::size_t>(found - sorted.begin());
}

} // namespace

void TurnShares::begin(std::vector<Party> waiting) {
  waiting_ = std::move(waiting);
  done_.assign(waiting_.size(), false);
  accounts_.clear();
  std::vector<std::size_t> order(waiting_.size());
  for (std::size_t at = 0; at < order.size(); ++at) {
    order[at] = at;
  }
  // Indices are sorted rather than the parties, so what next returns still fits the caller's
  // order. The sort puts each account's parties side by side, which the grouping below relies on,
  // and orders each lane by process.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(waiting_[a].account, waiting_[a].process) <
           std::pair(waiting_[b].account, waiting_[b].process);
  });
  for (const std::size_t at : order) {
    if (accounts_.empty() || accounts_.back().account != waiting_[at].account) {
      accounts_.push_back(AccountTurns{waiting_[at].account, {}});
    }
    // Ranks past the last lane share that lane.
    const int rank = std::min<int>(waiting_[at].rank, ranks - 1);
    accounts_.back().lanes[rank].parties.push_back(at);
  }
  std::map<std::pair<Account, int>, Process> kept;
  for (auto &turns : accounts_) {
    for (int lane = 0; lane < ranks; ++lane) {
      std::optional<Process> last;
      if (const auto found = lastProcess_.find({turns.account, lane});
          found != lastProcess_.end()) {
        last = found->second;
        // Only accounts waiting now keep their positions, so the map does not grow with every
        // account ever seen.
        kept.insert(*found);
      }
      auto &parties = turns.lanes[lane].parties;
      turns.lanes[lane].cursor = after(
          parties, [&](std::size_t at) { return waiting_[at].process; }, last);
    }
  }
  lastProcess_ = std::move(kept);
  accountCursor_ = after(
      accounts_, [](const AccountTurns &turns) { return turns.account; }, lastAccount_);
}

std::optional<std::size_t> TurnShares::next() {
  for (std::size_t tried = 0; tried < accounts_.size(); ++tried) {
    AccountTurns &turns = accounts_[accountCursor_];
    // The cursor moves on before the search, so the next call starts with another account whatever
    // is found here. With a1 and a2 of one account and b1 of another, all in one lane and none
    // done, the turns run a1, b1, a2, b1.
    accountCursor_ = (accountCursor_ + 1) % accounts_.size();
    for (int laneIndex = 0; laneIndex < ranks; ++laneIndex) {
      Lane &lane = turns.lanes[laneIndex];
      // One full round of the lane. A later lane gets a turn only when all parties in the earlier
      // ones are done.
      for (std::size_t seen = 0; seen < lane.parties.size(); ++seen) {
        const std::size_t at = lane.parties[lane.cursor];
        lane.cursor = (lane.cursor + 1) % lane.parties.size();
        if (!done_[at]) {
          lastAccount_ = turns.account;
          lastProcess_[{turns.account, laneIndex}] = waiting_[at].process;
          return at;
        }
      }
    }
  }
  return std::nullopt;
}

void TurnShares::done(std::size_t index) {
  if (index < done_.size()) {
    done_[index] = true;
  }
}

} // namespace qm
