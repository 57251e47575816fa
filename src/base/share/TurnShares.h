#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qm {

// A bound shared out in turns, by account first and then by process: in each
// round every account that still wants has one turn, and an account's turns
// go to its processes in turn. So a party that wants much waits for its own
// turns while one that wants little is served in the first round, and no
// account's load takes another's share. Where the turns stopped is kept: the
// next hand-out (a later scan's) begins with whoever was next, so every party
// is served in the end. Within an account, parties of a lower rank (work
// never done before, say) are served before those of a higher one. Not safe
// for concurrent use.
class TurnShares {
public:
  using Account = std::uint32_t;
  using Process = std::int64_t;
  struct Party {
    Account account = 0;
    Process process = 0;
    // 0 to ranks - 1: an account's lower ranks go first.
    std::uint8_t rank = 0;
  };
  static constexpr int ranks = 3;

  // Starts handing out turns among `waiting`, each party named once.
  void begin(std::vector<Party> waiting);
  // The index in `waiting` of the party whose turn it is; nullopt once every
  // party is done.
  std::optional<std::size_t> next();
  // The party at `index` wants nothing more.
  void done(std::size_t index);

private:
  // The parties of one rank, each in turn.
  struct Lane {
    // Indexes in `waiting_`, by process.
    std::vector<std::size_t> parties;
    std::size_t cursor = 0;
  };
  struct AccountTurns {
    Account account = 0;
    Lane lanes[ranks];
  };

  std::vector<Party> waiting_;
  std::vector<bool> done_;
  std::vector<AccountTurns> accounts_;
  std::size_t accountCursor_ = 0;
  std::optional<Account> lastAccount_;
  // The process each account served last in each rank; only accounts still
  // waiting.
  std::map<std::pair<Account, int>, Process> lastProcess_;
};

} // namespace qm
