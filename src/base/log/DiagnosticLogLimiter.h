#pragma once

#include "base/share/AccountedTable.h"

#include <cstddef>
#include <optional>
#include <string>

namespace qm::log {

// Limits repeated diagnostic lines: a remembered key is logged `burst` times,
// then again after `relogEvery` seconds (never when absent). At most
// `capacity` keys are remembered, shared out by the account whose lines they
// are: a full table forgets the oldest key of the account holding the most,
// or the newcomer's own oldest, so one account's stream of new keys never
// makes another's remembered lines be written again. A key with no place is
// logged and not remembered.
class DiagnosticLogLimiter {
public:
  using Account = AccountShares::Account;

  DiagnosticLogLimiter(std::size_t capacity, std::optional<double> relogEvery, int burst = 1)
      : relogEvery_(relogEvery), burst_(burst), seen_(capacity) {}

  // The repeats suppressed since the last line when the caller should log
  // now; nullopt when it should stay silent. `account`: the party whose line
  // it is; a limiter whose lines are all one party's leaves it 0.
  std::optional<int> admit(const std::string &key, double now, Account account = 0);

  std::size_t remembered() const { return seen_.size(); }

private:
  struct Seen {
    double lastLoggedAt = 0;
    int repeats = 0;
    int logged = 1;
  };

  std::optional<double> relogEvery_;
  int burst_;
  AccountedTable<std::string, Seen> seen_;
};

} // namespace qm::log
