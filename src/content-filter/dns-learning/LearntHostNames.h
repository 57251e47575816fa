#pragma once

#include "base/share/AccountedTable.h"
#include "content-filter/dns-learning/HostNameLearner.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// The names DNS answers taught, held by whose question they answered. The
// machine's own questions (its resolver service's, root's, the daemon's) go
// to the servers the machine is set up to ask, and what they teach judges
// every account's flows. An account's questions go to whatever server the
// account chose, which may name any address after a blocked name: what they
// teach judges that account's flows alone, so no account can cut another,
// root or the daemon off an address.
//
// Each account's names have a table of their own, with bounds of their own,
// so one account's answers never push out another's or the machine's. The
// tables are made as accounts ask, up to a bound; an account's table goes
// once every name in it is past its time. The places are shared out by the
// owning account (a user's subordinate ids count as that user): one owning
// two or more tables more than a newcomer gives its oldest back. While every
// table is taken, an account without one is taught nothing, and the answer
// is refused rather than let its flows pass unjudged.
class LearntHostNames {
public:
  using Account = std::uint32_t;
  using Keeps = HostNameLearner::Keeps;
  using OwnerOf = AccountShares::OwnerOf;

  // Whose question an answer answers: the machine's, or one account's.
  struct Asker {
    std::optional<Account> account;

    static Asker machine() { return {}; }
    static Asker of(Account account) { return {account}; }
  };

  struct Bounds {
    HostNameLearner::Bounds machine;
    HostNameLearner::Bounds eachAccount{
        .otherAddresses = 2048, .otherNames = 8192, .keptNames = 2048, .namesPerAddress = 32};
    std::size_t accounts = 64;
  };

  LearntHostNames() : LearntHostNames(Bounds{}) {}
  explicit LearntHostNames(Bounds bounds, OwnerOf ownerOf = {})
      : bounds_(bounds), ownerOf_(std::move(ownerOf)), machine_(bounds.machine),
        accounts_(bounds.accounts) {}

  // One DNS reply to `asker`'s question. False when it would teach and there
  // is no room for the asker's names: the reply must not reach the client.
  bool learn(std::span<const std::uint8_t> reply, Asker asker, std::uint64_t nowNs,
             const Keeps &keeps = {});

  // Whether the asker's answers would be held now; makes its table.
  bool hasRoomFor(Asker asker, std::uint64_t nowNs);

  // The names that judge `account`'s flows to the address: the machine's,
  // then the account's own; each name once.
  std::vector<std::string> lookup(const std::string &address, Account account, std::uint64_t nowNs);

  std::size_t accountTables() const;

private:
  using Table = std::shared_ptr<HostNameLearner>;
  // The account's table, made when there is room; null when there is none.
  Table tableOf(Account account, std::uint64_t nowNs);
  Table findTable(Account account) const;
  // Lets go of the tables whose names have all lapsed; `lock` is held on
  // entry and on return.
  void sweep(std::unique_lock<std::mutex> &lock, std::uint64_t nowNs);

  Bounds bounds_;
  OwnerOf ownerOf_;
  HostNameLearner machine_;
  mutable std::mutex lock_;
  // Each account's table, in the share of the account owning it. A table
  // found under the lock is used after it; a sweep lets go only of tables no
  // thread holds.
  AccountedTable<Account, Table> accounts_;
  // Without room: an answer that would teach is told by learning it here,
  // where no name is kept.
  HostNameLearner nowhere_{HostNameLearner::Bounds{0, 0, 0, 0}};
  // Full tables are swept for ones past their time at most this often.
  std::uint64_t nextSweepNs_ = 0;
};

} // namespace qm
