/*
 * Matches DNS replies to the queries that went out before them. Both sent and answered reduce a
 * message to a Question through questionOf, so a reply belongs to a query when the two keys are
 * equal. Under lock_, slotOf_ finds a question's slot, waiting_ holds its details by slot, and
 * shares_ decides who may take a slot; the three must change together. Expired questions are
 * dropped at the start of these calls, so no timer is needed.
 */
#include "platform/linux/PendingDnsQueries.h"

#include "base/dns/DnsMessage.h"

namespace qm::platform {

// The flag `reply` must agree with the message's own QR bit, so a query passed to answered, or a
// reply passed to sent, gives nullopt. Opcode 0 is a standard query.
std::optional<PendingDnsQueries::Question>
PendingDnsQueries::questionOf(const HeldFlows::Key &flow, Transport transport,
                              std::span<const std::uint8_t> message, bool reply) {
  const auto parsed = dns::parseMessage(message);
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

// The caller must hold lock_. The slotOf_ entry goes first because its key is read from the
// waiting_ entry erased next.
void PendingDnsQueries::forget(AccountShares::Slot slot) {
  const auto found = waiting_.find(slot);
  if (found == waiting_.end()) {
    return;
  }
  slotOf_.erase(found->second.question);
  waiting_.erase(found);
  shares_.release(slot);
}

void PendingDnsQueries::dropExpired(std::uint64_t nowNs) {
  // The first entry is the oldest and all wait equally long, so the loop can stop at the first one
  // still valid. With the default lifetime, a question sent at 5 s is gone once the time reaches
  // 65 s.
  while (!waiting_.empty() && nowNs >= waiting_.begin()->second.expiresNs) {
    forget(waiting_.begin()->first);
  }
}

bool PendingDnsQueries::sent(const HeldFlows::Key &flow, Transport transport,
                             std::span<const std::uint8_t> message, Account account,
                             std::uint64_t nowNs) {
  auto question = questionOf(flow, transport, message, false);
  if (!question || bounds_.questions == 0) {
    return false;
  }
  std::lock_guard lock(lock_);
  dropExpired(nowNs);
  if (slotOf_.contains(*question)) {
    // Sent again: it waits from its first sending.
    return true;
  }
  const Account sharer = sharerOf(account);
  auto taken = shares_.take(sharer);
  if (!taken) {
    // The account holds its share: its own oldest question makes room.
    if (const auto oldest = shares_.oldestOf(sharer)) {
      // This gives a slot back to the same sharer, so the second take can succeed.
      forget(*oldest);
    }
    taken = shares_.take(sharer);
  }
  if (!taken) {
    return false;
  }
  // Only the maps are cleared for a reclaimed slot; forget would also release it in shares_,
  // though the take has just dealt with it.
  if (taken->reclaimed) {
    const auto reclaimed = waiting_.find(*taken->reclaimed);
    if (reclaimed != waiting_.end()) {
      slotOf_.erase(reclaimed->second.question);
      waiting_.erase(reclaimed);
    }
  }
  // The question is copied here before the next line moves it away. The account kept is the
  // asker's own, even when the share is another's.
  slotOf_.emplace(*question, taken->slot);
  waiting_.emplace(taken->slot, Waiting{std::move(*question), account, nowNs + bounds_.lifetimeNs});
  return true;
}

std::optional<PendingDnsQueries::Account>
PendingDnsQueries::answered(const HeldFlows::Key &flow, Transport transport,
                            std::span<const std::uint8_t> message, std::uint64_t nowNs) {
  const auto question = questionOf(flow, transport, message, true);
  if (!question) {
    return std::nullopt;
  }
  std::lock_guard lock(lock_);
  dropExpired(nowNs);
  const auto found = slotOf_.find(*question);
  if (found == slotOf_.end()) {
    return std::nullopt;
  }
  // Read before forget erases the entry that holds it.
  const Account asker = waiting_.at(found->second).account;
  forget(found->second);
  return asker;
}

// Counts expired questions too, until the next sent or answered drops them.
std::size_t PendingDnsQueries::size() const {
  std::lock_guard lock(lock_);
  return waiting_.size();
}

int PendingDnsQueries::heldBy(Account account) const {
  std::lock_guard lock(lock_);
  return shares_.heldBy(sharerOf(account));
}

} // namespace qm::platform
