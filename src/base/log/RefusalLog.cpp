/*
 * Each refusal ends as a line in the sink, a line with a count added, or nothing. The two public
 * calls reduce their caller to a source text and an account number and meet in write(). There the
 * limiter decides under the lock, and the sink is called once the lock is released.
 */
#include "base/log/RefusalLog.h"

#include <chrono>
#include <string>
#include <utility>

namespace qm::log {

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

RefusalLog::RefusalLog(Sink sink, std::function<double()> now, int burst)
    : sink_(std::move(sink)), now_(now ? std::move(now) : steadySeconds),
      limiter_(maxKeys, summaryEverySeconds, burst) {}

void RefusalLog::refused(std::optional<std::uint32_t> account, std::string_view kind,
                         std::string_view line) {
  write(account ? "uid " + std::to_string(*account) : "an unknown account",
        account.value_or(unknownAccount), kind, line);
}

void RefusalLog::refusedFrom(std::string_view source, std::string_view kind,
                             std::string_view line) {
  write(source, outsideParties, kind, line);
}

void RefusalLog::write(std::string_view source, std::uint32_t account, std::string_view kind,
                       std::string_view line) {
  const std::string who(source);
  std::optional<int> repeats;
  {
    // The lock covers the clock and the limiter only, so a slow sink holds up no other thread's
    // decision.
    std::lock_guard guard(lock_);
    // The newline keeps source and kind apart: without it "uid 1" with kind "2x" and "uid 12" with
    // kind "x" would share a key.
    repeats = limiter_.admit(who + "\n" + std::string(kind), now_(), account);
  }
  if (!repeats) {
    return;
  }
  if (*repeats == 0) {
    sink_(line);
    return;
  }
  sink_(std::string(line) + " (and " + std::to_string(*repeats) + " more from " + who +
        " since the last such line, counted, not logged)");
}

} // namespace qm::log
