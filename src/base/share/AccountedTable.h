#pragma once

#include "base/share/AccountedSlots.h"

#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

namespace qm {

// Values found by key, in a bounded number of places shared out by account
// as AccountShares shares them: a key a full table takes back is handed back
// with its value, for the caller to end what it stood for (close a
// connection, forget a question). The entries are AccountedSlots' values,
// found by key through an index beside them. Walked in key order; the key
// held longest is there for a bound of age.
template <typename Key, typename Value> class AccountedTable {
public:
  using Account = AccountShares::Account;

  struct Entry {
    Key key;
    Value value;
  };
  struct Taken {
    // The value placed; it stays where it is until its key leaves.
    Value *value = nullptr;
    // The entry taken back for it, now out of the table.
    std::optional<Entry> reclaimed;
  };

  explicit AccountedTable(int cap) : slots_(cap) {}
  explicit AccountedTable(std::size_t cap) : AccountedTable(static_cast<int>(cap)) {}

  // A place for `key`'s value, in `account`'s share (a key held already
  // gives up its place first); none: refused, and the value is dropped.
  std::optional<Taken> take(Account account, Key key, Value value) {
    erase(key);
    auto taken = slots_.take(account, Entry{key, std::move(value)});
    return index(std::move(taken), std::move(key));
  }
  // As take, but an account refused gives up its own oldest key instead.
  std::optional<Taken> takeReplacingOwnOldest(Account account, Key key, Value value) {
    erase(key);
    auto taken = slots_.takeReplacingOwnOldest(account, Entry{key, std::move(value)});
    return index(std::move(taken), std::move(key));
  }
  // The key's value, now out of the table; none when it was not held.
  std::optional<Value> erase(const Key &key) {
    const auto found = index_.find(key);
    if (found == index_.end()) {
      return std::nullopt;
    }
    // `key` may be the table's own copy (oldest()), which this releases.
    const Slot slot = found->second.slot;
    index_.erase(found);
    return std::optional<Value>(std::move(slots_.release(slot)->value));
  }
  // Erases every entry that `drop(key, value)` names, in key order.
  template <typename Drop> void eraseIf(Drop drop) {
    for (auto each = index_.begin(); each != index_.end();) {
      const auto next = std::next(each);
      if (drop(each->first, *each->second.value)) {
        slots_.release(each->second.slot);
        index_.erase(each);
      }
      each = next;
    }
  }

  Value *find(const Key &key) {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : found->second.value;
  }
  const Value *find(const Key &key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : found->second.value;
  }
  bool contains(const Key &key) const { return index_.contains(key); }
  // The key held longest; null when the table is empty.
  const Key *oldest() const {
    const auto slot = slots_.oldest();
    return slot ? &slots_.find(*slot)->key : nullptr;
  }

  // Calls `visit(key, value)` for every entry, in key order.
  template <typename Visit> void forEach(Visit visit) const {
    for (const auto &[key, place] : index_) {
      visit(key, static_cast<const Value &>(*place.value));
    }
  }
  template <typename Visit> void forEach(Visit visit) {
    for (auto &[key, place] : index_) {
      visit(key, *place.value);
    }
  }

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  int heldBy(Account account) const { return slots_.heldBy(account); }

private:
  using Slot = AccountShares::Slot;
  using Slots = AccountedSlots<Entry>;
  // Where a key's entry stands among the slots.
  struct Place {
    Slot slot = 0;
    Value *value = nullptr;
  };

  std::optional<Taken> index(std::optional<typename Slots::Taken> &&taken, Key &&key) {
    std::optional<Taken> out;
    if (!taken) {
      return out;
    }
    if (taken->reclaimed) {
      index_.erase(taken->reclaimed->key);
    }
    out.emplace();
    out->value = &taken->value->value;
    out->reclaimed = std::move(taken->reclaimed);
    index_.emplace(std::move(key), Place{taken->slot, out->value});
    return out;
  }

  // Each entry in its account's place, oldest first.
  Slots slots_;
  // Each key's place, in key order.
  std::map<Key, Place> index_;
};

} // namespace qm
