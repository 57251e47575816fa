#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace qm {

// Which kernel queue of the filter each person's account has: the queues
// are made at start, one per lane, and the accounts come and go. A new
// account takes the lane that the fewest hold (so each has one of its own
// while there are lanes enough, and past that they share evenly); an
// account keeps its lane while it exists. A person's sender of no placed
// account (one not yet placed or past maxPlaced, a subordinate id) shares a
// lane kept apart for them; the system's accounts go to the system's
// queues. A pure decision: the caller applies each change and reports it
// done.
class AccountLanes {
public:
  using Account = std::uint32_t;

  // The accounts of persons, as the system's tools make them (UID_MIN to
  // UID_MAX of login.defs by default); nobody (65534) is none.
  static constexpr Account firstPerson = 1000;
  static constexpr Account lastPerson = 60000;
  static bool isPerson(Account account) { return account >= firstPerson && account <= lastPerson; }

  struct Placement {
    Account account = 0;
    std::size_t lane = 0;
    bool operator==(const Placement &) const = default;
  };
  struct Changes {
    // Gone accounts' rules to remove first, then new accounts' to add.
    std::vector<Placement> leave;
    std::vector<Placement> take;
    bool operator==(const Changes &) const = default;
  };

  // Accounts placed at most: each costs a rule every queued packet leaving
  // passes, and a directory may name thousands; those past it share the
  // lane of the accounts not placed.
  static constexpr std::size_t maxPlaced = 64;

  explicit AccountLanes(std::size_t lanes) : lanes_(lanes) {}

  // What makes the placed accounts exactly the persons among `accounts`.
  Changes toward(const std::vector<Account> &accounts) const;
  // A change applied.
  void took(const Placement &placement) { placed_[placement.account] = placement.lane; }
  void left(Account account) { placed_.erase(account); }

  const std::map<Account, std::size_t> &placed() const { return placed_; }

private:
  std::size_t lanes_;
  std::map<Account, std::size_t> placed_;
};

} // namespace qm
