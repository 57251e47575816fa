#pragma once

#include "base/log/LogLine.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qm::log {

// One kind of refusal that many accounts meet alike (a table all of whose
// rooms are taken), told in one line for all of them: the first refusal is
// written as is, those that follow within a minute are counted, and the
// count says how many refusals and how many accounts they were, naming the
// lowest ids among them. The count is written with the first refusal a
// minute or more after the last line, or by flush() once that minute has
// passed, so it is told even when the refusals stop. Safe from any thread.
class RefusedAccountsLog {
public:
  static constexpr double summaryEverySeconds = 60;
  // The ids a count names at most, and the accounts it tells apart.
  static constexpr std::size_t listedAccounts = 16;
  static constexpr std::size_t countedAccounts = 1024;

  // `kind` heads a count written by flush(); `source` names the accounts in
  // it. `now`: monotonic seconds.
  RefusedAccountsLog(Sink sink, std::function<double()> now, std::string kind,
                     std::string source);

  void refused(std::uint32_t account, std::string_view line);
  // Writes the count once a minute has passed since the last line.
  void flush();

private:
  // What the count says: "N more from SOURCE … ; A accounts: uids …".
  std::string countText() const;
  void restart(double now);

  Sink sink_;
  std::function<double()> now_;
  std::string kind_;
  std::string source_;
  std::mutex lock_;
  bool written_ = false;
  double lastLineAt_ = 0;
  std::size_t counted_ = 0;
  std::set<std::uint32_t> accounts_;
  bool moreAccounts_ = false;
};

} // namespace qm::log
