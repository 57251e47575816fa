#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace qm {

// A bounded number of places (waiting connections, streams read, queries
// remembered), shared out by the local account that uses them. Below the cap
// any account may take a slot. At the cap a newcomer whose account holds at
// least two fewer than the account holding the most takes that account's
// oldest slot back; otherwise it is refused. So one account's load never
// keeps another account from an even share, and the total never passes the
// cap.
class AccountShares {
public:
  using Account = std::uint32_t;
  using Slot = std::uint64_t;
  // The account whose share `account` takes: itself, or the user whose
  // subordinate id it is, so one person cannot pass for thousands.
  using OwnerOf = std::function<Account(Account account)>;

  struct Taken {
    Slot slot = 0;
    // The slot taken back for it, whose connection must now close.
    std::optional<Slot> reclaimed;
  };

  explicit AccountShares(int cap) : cap_(cap) {}

  // None: refused, the account holds its share of a full table.
  std::optional<Taken> take(Account account);
  // Like take, but an account refused at a full table gives up its own oldest
  // slot instead, for records whose newest matter most (a challenge the
  // browser is about to answer). None only when the account holds nothing.
  std::optional<Taken> takeReplacingOwnOldest(Account account);
  // The slot's connection leaves (closed, or tunnelling now); false when the
  // slot had been taken back.
  bool release(Slot slot);

  int held() const { return static_cast<int>(owners_.size()); }
  int heldBy(Account account) const;
  // The account's oldest slot, which it may give up for a newer one.
  std::optional<Slot> oldestOf(Account account) const;

private:
  Slot add(Account account);
  void drop(std::map<Slot, Account>::iterator slot);

  int cap_;
  Slot next_ = 1;
  std::map<Slot, Account> owners_;
  // Each account's slots, oldest first.
  std::map<Account, std::set<Slot>> slotsOf_;
};

} // namespace qm
