#pragma once

#include "base/share/AccountShares.h"
#include "content-filter/queueing/HeldFlows.h"
#include "platform/linux/SubordinateIds.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace qm::platform {

// The address questions this machine's programs sent to DNS servers, so that
// only an answer to one of them teaches the filter: whoever can send the
// machine a packet could otherwise name any address after a blocked name and
// cut everyone off from it. An answer counts when it comes back on the flow
// the question left on (the same addresses, ports and transport), with the
// question's id, name, type and class; the question is answered then, and a
// second answer to it teaches nothing.
//
// Questions wait a bounded time, and their number is bounded and shared out
// by the account that asked (the sending socket's owner, a user's
// subordinate ids counting as that user): one account's
// flood of questions pushes out only its own oldest ones, never another
// account's.
class PendingDnsQueries {
public:
  using Account = AccountShares::Account;
  // A question whose sender's account is not known (no socket owner).
  static constexpr Account unknownAccount = 0xFFFFFFFF;
  enum class Transport { udp, tcp };

  struct Bounds {
    std::size_t questions = 4096;
    // Longer than a client waits for an answer (glibc at most 30 s).
    std::uint64_t lifetimeNs = 60'000'000'000ULL;
  };

  PendingDnsQueries() : PendingDnsQueries(Bounds{}) {}
  explicit PendingDnsQueries(Bounds bounds, SubordinateIds::OwnerOf ownerOf = {})
      : bounds_(bounds), ownerOf_(std::move(ownerOf)), shares_(static_cast<int>(bounds.questions)) {
  }

  // A message sent on `flow` (the client's end first). Whether it was kept:
  // a query for an address of a name (A or AAAA, class IN), else nothing.
  bool sent(const HeldFlows::Key &flow, Transport transport, std::span<const std::uint8_t> message,
            Account account, std::uint64_t nowNs);
  // A message that came back on `flow` (keyed from the client's end, as it
  // was sent): when it answers a question kept, which is then forgotten,
  // the account that asked it.
  std::optional<Account> answered(const HeldFlows::Key &flow, Transport transport,
                                  std::span<const std::uint8_t> message, std::uint64_t nowNs);

  std::size_t size() const;
  int heldBy(Account account) const;

private:
  struct Question {
    HeldFlows::Key flow;
    Transport transport = Transport::udp;
    std::uint16_t id = 0;
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;

    auto operator<=>(const Question &) const = default;
  };
  struct Waiting {
    Question question;
    Account account = 0;
    std::uint64_t expiresNs = 0;
  };

  static std::optional<Question> questionOf(const HeldFlows::Key &flow, Transport transport,
                                            std::span<const std::uint8_t> message, bool reply);
  void dropExpired(std::uint64_t nowNs);
  void forget(AccountShares::Slot slot);
  // The account whose share a question of `account` takes.
  Account sharerOf(Account account) const { return ownerOf_ ? ownerOf_(account) : account; }

  Bounds bounds_;
  SubordinateIds::OwnerOf ownerOf_;
  mutable std::mutex lock_;
  AccountShares shares_;
  // By slot, so the oldest first: every question waits as long.
  std::map<AccountShares::Slot, Waiting> waiting_;
  std::map<Question, AccountShares::Slot> slotOf_;
};

} // namespace qm::platform
