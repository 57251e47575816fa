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
// connection, forget a question). Walked in key order; the key held longest
// is there for a bound of age.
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

  explicit AccountedTable(int cap) : keys_(cap) {}
  explicit AccountedTable(std::size_t cap) : AccountedTable(static_cast<int>(cap)) {}

  // A place for `key`'s value, in `account`'s share (a key held already
  // gives up its place first); none: refused, and the value is dropped.
  std::optional<Taken> take(Account account, Key key, Value value) {
    erase(key);
    auto taken = keys_.take(account, key);
    return place(std::move(taken), std::move(key), std::move(value));
  }
  // As take, but an account refused gives up its own oldest key instead.
  std::optional<Taken> takeReplacingOwnOldest(Account account, Key key, Value value) {
    erase(key);
    auto taken = keys_.takeReplacingOwnOldest(account, key);
    return place(std::move(taken), std::move(key), std::move(value));
  }
  // The key's value, now out of the table; none when it was not held.
  std::optional<Value> erase(const Key &key) {
    const auto found = kept_.find(key);
    if (found == kept_.end()) {
      return std::nullopt;
    }
    std::optional<Value> value(std::move(found->second.value));
    // `key` may be the table's own copy (oldest()), which this releases.
    const auto slot = found->second.slot;
    kept_.erase(found);
    keys_.release(slot);
    return value;
  }
  // Erases every entry that `drop(key, value)` names, in key order.
  template <typename Drop> void eraseIf(Drop drop) {
    for (auto each = kept_.begin(); each != kept_.end();) {
      const auto next = std::next(each);
      if (drop(each->first, each->second.value)) {
        keys_.release(each->second.slot);
        kept_.erase(each);
      }
      each = next;
    }
  }

  Value *find(const Key &key) {
    const auto found = kept_.find(key);
    return found == kept_.end() ? nullptr : &found->second.value;
  }
  const Value *find(const Key &key) const {
    const auto found = kept_.find(key);
    return found == kept_.end() ? nullptr : &found->second.value;
  }
  bool contains(const Key &key) const { return kept_.contains(key); }
  // The key held longest; null when the table is empty.
  const Key *oldest() const {
    const auto slot = keys_.oldest();
    return slot ? keys_.find(*slot) : nullptr;
  }

  // Calls `visit(key, value)` for every entry, in key order.
  template <typename Visit> void forEach(Visit visit) const {
    for (const auto &[key, kept] : kept_) {
      visit(key, kept.value);
    }
  }
  template <typename Visit> void forEach(Visit visit) {
    for (auto &[key, kept] : kept_) {
      visit(key, kept.value);
    }
  }

  std::size_t size() const { return kept_.size(); }
  bool empty() const { return kept_.empty(); }
  int heldBy(Account account) const { return keys_.heldBy(account); }

private:
  using Slot = AccountShares::Slot;
  struct Kept {
    Value value;
    Slot slot = 0;
  };

  std::optional<Taken> place(std::optional<typename AccountedSlots<Key>::Taken> taken, Key key,
                             Value value) {
    if (!taken) {
      return std::nullopt;
    }
    Taken out;
    if (taken->reclaimed) {
      const auto reclaimed = kept_.find(*taken->reclaimed);
      out.reclaimed.emplace(
          Entry{std::move(*taken->reclaimed), std::move(reclaimed->second.value)});
      kept_.erase(reclaimed);
    }
    out.value =
        &kept_.emplace(std::move(key), Kept{std::move(value), taken->slot}).first->second.value;
    return out;
  }

  std::map<Key, Kept> kept_;
  // Each slot's key, so a slot taken back names its entry.
  AccountedSlots<Key> keys_;
};

} // namespace qm
