#pragma once

#include "base/log/DiagnosticLogLimiter.h"
#include "base/log/LogLine.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace qm::log {

// The lines that refused requests write, bounded per account: any account can
// send refused requests as fast as it likes, and must not fill the log (and
// rotate away what it holds) by doing so. The first line of a kind from an
// account is written as is; the same kind from that account is then counted,
// and the first one a minute or more after the last line is written with the
// count (a kind may be given a few lines a minute). Safe from any thread.
class RefusalLog {
public:
  static constexpr double summaryEverySeconds = 60;
  // Accounts and kinds remembered, shared out by account: past it an
  // account's flood of kinds forgets its own, never another account's.
  static constexpr std::size_t maxKeys = 1024;

  // `now`: monotonic seconds, the steady clock's when empty. `burst`: the lines of a kind from an
  // account written whole in each minute.
  RefusalLog(Sink sink, std::function<double()> now, int burst = 1);

  // `account`: the requester's uid, none when it could not be read. `kind`
  // groups the lines that differ only in their detail.
  void refused(std::optional<std::uint32_t> account, std::string_view kind, std::string_view line);
  // The same for a party that is no local account (a host on the network, a
  // queue's senders), named by `source` in the count.
  void refusedFrom(std::string_view source, std::string_view kind, std::string_view line);

private:
  // The shares of lines whose account could not be read, and of parties
  // that are no local account: each kind of party shares as one account.
  static constexpr std::uint32_t unknownAccount = 0xFFFFFFFF;
  static constexpr std::uint32_t outsideParties = 0xFFFFFFFE;

  void write(std::string_view source, std::uint32_t account, std::string_view kind,
             std::string_view line);

  Sink sink_;
  std::function<double()> now_;
  std::mutex lock_;
  DiagnosticLogLimiter limiter_;
};

} // namespace qm::log
