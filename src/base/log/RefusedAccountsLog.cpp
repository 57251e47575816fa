/*
 * Merges the refusals of many accounts into one line a minute. refused() writes or counts, flush()
 * writes a count that is due, and both take the lock, build their text, call restart() and hand
 * the text to the sink after unlocking. countText() and restart() take no lock themselves and rely
 * on the caller holding it.
 */
#include "base/log/RefusedAccountsLog.h"

#include <utility>

namespace qm::log {

RefusedAccountsLog::RefusedAccountsLog(Sink sink, std::function<double()> now, std::string kind,
                                       std::string source)
    : sink_(std::move(sink)), now_(std::move(now)), kind_(std::move(kind)),
      source_(std::move(source)) {}

void RefusedAccountsLog::refused(std::uint32_t account, std::string_view line) {
  std::string written;
  {
    std::lock_guard guard(lock_);
    const double now = now_();
    // Before the first line lastLineAt_ means nothing, so written_ must be tested too; otherwise a
    // clock starting near 0 would swallow the first refusal.
    if (written_ && now - lastLineAt_ < summaryEverySeconds) {
      ++counted_;
      // The set stops growing at its bound. A further new id only sets the flag, while an id
      // already held changes nothing.
      if (accounts_.size() < countedAccounts || accounts_.contains(account)) {
        accounts_.insert(account);
      } else {
        moreAccounts_ = true;
      }
      return;
    }
    // The text must be built before restart() clears what it reports.
    written = counted_ == 0 ? std::string(line) : std::string(line) + " (and " + countText() + ")";
    restart(now);
  }
  sink_(written);
}

void RefusedAccountsLog::flush() {
  std::string written;
  {
    std::lock_guard guard(lock_);
    const double now = now_();
    if (counted_ == 0 || now - lastLineAt_ < summaryEverySeconds) {
      return;
    }
    written = kind_ + ": " + countText();
    restart(now);
  }
  sink_(written);
}

std::string RefusedAccountsLog::countText() const {
  std::string text = std::to_string(counted_) + " more from " + source_ +
                     " since the last such line, counted, not logged; " +
                     (moreAccounts_ ? "more than " : "") + std::to_string(accounts_.size()) +
                     (accounts_.size() == 1 && !moreAccounts_ ? " account: uid" : " accounts: uids");
  std::size_t named = 0;
  // The set is ordered, so the ids named are the lowest of those held.
  for (const std::uint32_t account : accounts_) {
    if (named == listedAccounts) {
      break;
    }
    text += (named++ == 0 ? " " : ", ") + std::to_string(account);
  }
  if (const std::size_t unnamed = accounts_.size() - named; unnamed > 0 || moreAccounts_) {
    text += " and " + (moreAccounts_ ? std::string("more than ") : std::string()) +
            std::to_string(unnamed) + " more";
  }
  return text;
}

void RefusedAccountsLog::restart(double now) {
  written_ = true;
  lastLineAt_ = now;
  counted_ = 0;
  accounts_.clear();
  moreAccounts_ = false;
}

} // namespace qm::log
