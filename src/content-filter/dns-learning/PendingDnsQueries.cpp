/*
 * Matches DNS replies to the questions that drew them, so a reply can be credited to the account
 * that asked. Questions and replies are reduced to the same key, which sent() stores with the
 * account and answered() looks up and removes. The flow enters the key as given, so both calls
 * must pass it in the question's direction.
 */
#include "content-filter/dns-learning/PendingDnsQueries.h"

#include "base/dns/DnsMessage.h"

namespace qm {

std::optional<PendingDnsQueries::Question>
PendingDnsQueries::questionOf(const FlowEnds &flow, Transport transport,
                              std::span<const std::uint8_t> message, bool reply) {
  const auto parsed = dns::parseMessage(message);
  // The expected direction is checked here, so a query echoed back never counts as its own answer.
  if (!parsed || parsed->qr != reply || parsed->opcode != 0 || parsed->questions.size() != 1) {
    return std::nullopt;
  }
  const dns::Question &asked = parsed->questions.front();
  if (asked.qclass != dns::kClassIN ||
      (asked.type != dns::kTypeA && asked.type != dns::kTypeAAAA)) {
    return std::nullopt;
  }
  // Names match whatever their letters' case, as the client matches them.
  std::string name = dns::canonicalName(asked.name);
  if (name.empty()) {
    return std::nullopt;
  }
  return Question{flow, transport, parsed->id, std::move(name), asked.type, asked.qclass};
}

// Needs lock_ held. Every question gets the same lifetime, so with a clock that never runs back
// the oldest expires first and the loop can stop at the first live one. With a lifetime of 100, a
// question sent at 0 is still matched at 99 and gone at 100.
void PendingDnsQueries::dropExpired(std::uint64_t nowNs) {
  while (const Question *oldest = waiting_.oldest()) {
    if (nowNs < waiting_.find(*oldest)->expiresNs) {
      return;
    }
    waiting_.erase(*oldest);
  }
}

bool PendingDnsQueries::sent(const FlowEnds &flow, Transport transport,
                             std::span<const std::uint8_t> message, Account account,
                             std::uint64_t nowNs) {
  auto question = questionOf(flow, transport, message, false);
  if (!question || bounds_.questions == 0) {
    return false;
  }
  std::lock_guard lock(lock_);
  dropExpired(nowNs);
  if (waiting_.contains(*question)) {
    // Sent again: it waits from its first sending.
    return true;
  }
  // At its share, the account's own oldest question makes room.
  return waiting_
      .takeReplacingOwnOldest(sharerOf(account), std::move(*question),
                              Waiting{account, nowNs + bounds_.lifetimeNs})
      .has_value();
}

std::optional<PendingDnsQueries::Account>
PendingDnsQueries::answered(const FlowEnds &flow, Transport transport,
                            std::span<const std::uint8_t> message, std::uint64_t nowNs) {
  const auto question = questionOf(flow, transport, message, true);
  if (!question) {
    return std::nullopt;
  }
  std::lock_guard lock(lock_);
  dropExpired(nowNs);
  // Erasing on the match means a second copy of the reply finds nothing.
  if (const auto asked = waiting_.erase(*question)) {
    return asked->account;
  }
  return std::nullopt;
}

// Expired questions still count until the next sent() or answered() that reads a valid message.
std::size_t PendingDnsQueries::size() const {
  std::lock_guard lock(lock_);
  return waiting_.size();
}

int PendingDnsQueries::heldBy(Account account) const {
  std::lock_guard lock(lock_);
  // Counted per sharer, so ids sharing as one user all get that user's total.
  return waiting_.heldBy(sharerOf(account));
}

} // namespace qm
