#include "platform/linux/HostNameLearner.h"

#include "base/dns/DnsMessage.h"

#include <algorithm>

namespace qm::platform {

std::size_t HostNameLearner::learn(std::span<const std::uint8_t> reply, std::uint64_t nowNs) {
  const auto message = dns::parseMessage(reply);
  if (!message || !message->qr || message->opcode != 0 || message->tc || message->rcode != 0 ||
      message->questions.size() != 1) {
    return 0;
  }
  const dns::Question &question = message->questions.front();
  if (question.qclass != dns::kClassIN ||
      (question.type != dns::kTypeA && question.type != dns::kTypeAAAA) || question.name.empty()) {
    return 0;
  }
  const auto answer = dns::validateMessage(reply, message->id, question.name, question.type);
  if (answer.kind != dns::Validated::Kind::answer || answer.addresses.empty()) {
    return 0;
  }
  const std::uint64_t lifetime = std::clamp<std::uint64_t>(
      static_cast<std::uint64_t>(answer.ttl.value_or(0)) * 1'000'000'000ULL, minimumLifetimeNs,
      maximumLifetimeNs);
  for (const std::string &address : answer.addresses) {
    remember(address, question.name, nowNs + lifetime);
  }
  return answer.addresses.size();
}

void HostNameLearner::remember(const std::string &address, const std::string &name,
                               std::uint64_t expiresNs) {
  std::lock_guard lock(lock_);
  const auto found = entries_.find(address);
  if (found != entries_.end()) {
    ages_.erase(found->second.age);
    entries_.erase(found);
  }
  while (!entries_.empty() && entries_.size() >= capacity_) {
    entries_.erase(ages_.front());
    ages_.pop_front();
  }
  if (capacity_ == 0) {
    return;
  }
  ages_.push_back(address);
  entries_.emplace(address, Entry{name, expiresNs, std::prev(ages_.end())});
}

std::optional<std::string> HostNameLearner::lookup(const std::string &address,
                                                   std::uint64_t nowNs) const {
  std::lock_guard lock(lock_);
  const auto found = entries_.find(address);
  if (found == entries_.end() || nowNs >= found->second.expiresNs) {
    return std::nullopt;
  }
  return found->second.name;
}

std::size_t HostNameLearner::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

} // namespace qm::platform
