#pragma once

#include "base/share/AccountShares.h"

#include <iterator>
#include <map>
#include <optional>
#include <utility>

namespace qm {

// AccountShares's places, each holding its value: the share decides which
// slot is taken back, and the value that slot held is handed back with the
// place taken, so no caller keeps a map of slots of its own beside the
// shares. Values may be move-only (a descriptor's owner). Walked oldest
// first.
template <typename Value> class AccountedSlots {
public:
  using Account = AccountShares::Account;
  using Slot = AccountShares::Slot;

  struct Taken {
    Slot slot = 0;
    // The value placed; it stays where it is until its slot leaves.
    Value *value = nullptr;
    // What the slot taken back for it held, now out of the table.
    std::optional<Value> reclaimed;
  };

  explicit AccountedSlots(int cap) : shares_(cap) {}

  // As AccountShares::take; none: refused, and `value` is dropped.
  std::optional<Taken> take(Account account, Value value) {
    return place(shares_.take(account), std::move(value));
  }
  // As AccountShares::takeReplacingOwnOldest.
  std::optional<Taken> takeReplacingOwnOldest(Account account, Value value) {
    return place(shares_.takeReplacingOwnOldest(account), std::move(value));
  }
  // What the slot held, now out of the table; none when the slot had been
  // taken back or released already.
  std::optional<Value> release(Slot slot) {
    const auto found = values_.find(slot);
    if (found == values_.end()) {
      return std::nullopt;
    }
    std::optional<Value> value(std::move(found->second));
    values_.erase(found);
    shares_.release(slot);
    return value;
  }
  // Releases every slot whose value `drop(slot, value)` says, oldest first.
  template <typename Drop> void releaseIf(Drop drop) {
    for (auto each = values_.begin(); each != values_.end();) {
      const auto next = std::next(each);
      if (drop(each->first, each->second)) {
        shares_.release(each->first);
        values_.erase(each);
      }
      each = next;
    }
  }

  Value *find(Slot slot) {
    const auto found = values_.find(slot);
    return found == values_.end() ? nullptr : &found->second;
  }
  const Value *find(Slot slot) const {
    const auto found = values_.find(slot);
    return found == values_.end() ? nullptr : &found->second;
  }
  // The slot held longest; none when the table is empty.
  std::optional<Slot> oldest() const {
    return values_.empty() ? std::nullopt : std::optional<Slot>(values_.begin()->first);
  }

  int held() const { return shares_.held(); }
  int heldBy(Account account) const { return shares_.heldBy(account); }
  bool empty() const { return values_.empty(); }

  // (slot, value) pairs, oldest first.
  auto begin() { return values_.begin(); }
  auto end() { return values_.end(); }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

private:
  // `value` is moved from only when placed.
  std::optional<Taken> place(std::optional<AccountShares::Taken> taken, Value &&value) {
    std::optional<Taken> out;
    if (!taken) {
      return out;
    }
    out.emplace();
    out->slot = taken->slot;
    if (taken->reclaimed) {
      const auto reclaimed = values_.find(*taken->reclaimed);
      out->reclaimed.emplace(std::move(reclaimed->second));
      values_.erase(reclaimed);
    }
    // Slots are numbered in the order taken: each new one goes last.
    out->value = &values_.emplace_hint(values_.end(), taken->slot, std::move(value))->second;
    return out;
  }

  AccountShares shares_;
  std::map<Slot, Value> values_;
};

} // namespace qm
