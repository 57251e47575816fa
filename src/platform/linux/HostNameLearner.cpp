/*
 * Turns DNS replies into a bounded map from addresses to names that lapse. A reply is parsed,
 * validated and reduced to its names before the lock is taken; then each of its addresses is
 * stored under the lock. The map, the list of ages and the name count must change together: an
 * entry holds the iterator of its own node in the list, and the count is the sum of the names
 * held. The helpers dropExpired, touch and erase take no lock themselves and rely on the caller
 * holding it.
 */
#include "platform/linux/HostNameLearner.h"

#include "base/dns/DnsMessage.h"

#include <algorithm>

namespace qm::platform {

std::size_t HostNameLearner::learn(std::span<const std::uint8_t> reply, std::uint64_t nowNs) {
  const auto message = dns::parseMessage(reply);
  // Only a complete, successful reply to a standard query with one question goes on; a truncated
  // one may lack records.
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
  // The chain from its far end, so that the name asked for is the most
  // recently answered one.
  std::vector<std::string> names;
  const std::vector<std::string> &chain =
      answer.chain.empty() ? std::vector<std::string>{question.name} : answer.chain;
  for (auto name = chain.rbegin(); name != chain.rend(); ++name) {
    std::string canonical = dns::canonicalName(*name);
    // Spellings that become the same canonical name are kept once.
    if (!canonical.empty() && std::find(names.begin(), names.end(), canonical) == names.end()) {
      names.push_back(std::move(canonical));
    }
  }
  // A TTL of 60 s is raised to 600 s, 3600 s stays, and 172800 s is cut to 86400 s; a missing TTL
  // counts as 0 and gets the minimum.
  const std::uint64_t lifetime = std::clamp<std::uint64_t>(
      static_cast<std::uint64_t>(answer.ttl.value_or(0)) * 1'000'000'000ULL, minimumLifetimeNs,
      maximumLifetimeNs);
  for (const std::string &address : answer.addresses) {
    remember(address, names, nowNs, nowNs + lifetime);
  }
  return answer.addresses.size();
}

void HostNameLearner::dropExpired(Entry &entry, std::uint64_t nowNs) {
  // A name is gone at expiresNs itself. The order of the others is kept, as eviction and lookup
  // depend on it.
  const auto kept = std::remove_if(entry.names.begin(), entry.names.end(),
                                   [&](const Name &name) { return nowNs >= name.expiresNs; });
  nameCount_ -= static_cast<std::size_t>(entry.names.end() - kept);
  entry.names.erase(kept, entry.names.end());
}

// Splicing moves the node itself, so entry.age stays valid.
void HostNameLearner::touch(Entry &entry) { ages_.splice(ages_.end(), ages_, entry.age); }

void HostNameLearner::erase(std::unordered_map<std::string, Entry>::iterator entry) {
  nameCount_ -= entry->second.names.size();
  ages_.erase(entry->second.age);
  entries_.erase(entry);
}

void HostNameLearner::remember(const std::string &address, std::span<const std::string> names,
                               std::uint64_t nowNs, std::uint64_t expiresNs) {
  std::lock_guard lock(lock_);
  // The eviction below spares the address just stored, so it could not keep to a bound of 0.
  if (capacity_ == 0 || nameCapacity_ == 0) {
    return;
  }
  auto found = entries_.find(address);
  if (found == entries_.end()) {
    ages_.push_back(address);
    found = entries_.emplace(address, Entry{{}, std::prev(ages_.end())}).first;
  } else {
    touch(found->second);
  }
  Entry &entry = found->second;
  dropExpired(entry, nowNs);
  for (const std::string &name : names) {
    const auto same = std::find_if(entry.names.begin(), entry.names.end(),
                                   [&](const Name &held) { return held.name == name; });
    Name answered{name, expiresNs};
    if (same != entry.names.end()) {
      // A later answer does not shorten a name's life: held until 900 s and answered again until
      // 700 s, it stays until 900 s.
      answered.expiresNs = std::max(same->expiresNs, expiresNs);
      entry.names.erase(same);
      --nameCount_;
    }
    // Past the bound of one address its least recently answered name goes.
    if (entry.names.size() >= maximumNamesPerAddress) {
      entry.names.erase(entry.names.begin());
      --nameCount_;
    }
    entry.names.push_back(std::move(answered));
    ++nameCount_;
  }
  // The address just answered is the most recently used; it is never the one
  // that goes.
  while ((entries_.size() > capacity_ || nameCount_ > nameCapacity_) && ages_.front() != address) {
    erase(entries_.find(ages_.front()));
  }
}

std::vector<std::string> HostNameLearner::lookup(const std::string &address, std::uint64_t nowNs) {
  std::lock_guard lock(lock_);
  const auto found = entries_.find(address);
  if (found == entries_.end()) {
    return {};
  }
  dropExpired(found->second, nowNs);
  if (found->second.names.empty()) {
    erase(found);
    return {};
  }
  touch(found->second);
  std::vector<std::string> names;
  names.reserve(found->second.names.size());
  for (auto name = found->second.names.rbegin(); name != found->second.names.rend(); ++name) {
    names.push_back(name->name);
  }
  return names;
}

std::size_t HostNameLearner::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

// Lapsed names count too, until their address is next answered, looked up or evicted.
std::size_t HostNameLearner::nameCount() const {
  std::lock_guard lock(lock_);
  return nameCount_;
}

} // namespace qm::platform
