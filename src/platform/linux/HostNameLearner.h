#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm::platform {

// Packets do not carry the name a flow was opened for; the DNS answers this
// machine receives do. Each answer to an A or AAAA question names its
// addresses after every name on its chain (the name asked for and each CNAME
// target). An address keeps every name it was answered for: many names share
// one address (a CDN edge), and a later answer for another name must not
// relabel an address a blocked name led to. A flow is judged by all of them.
//
// The map is bounded in addresses, in names per address and in names over
// all: when full, the least recently used addresses go first (an address is
// used when answered or looked up), so the names of an address in use stay.
class HostNameLearner {
public:
  static constexpr std::size_t defaultCapacity = 16384;
  static constexpr std::size_t defaultNameCapacity = 65536;
  static constexpr std::size_t maximumNamesPerAddress = 32;
  // Clients keep an answer longer than its TTL says (browsers hold every
  // answer for about a minute, some reuse stale ones beyond that), so a name
  // is held well past that, whatever its TTL; a TTL of 0 included.
  static constexpr std::uint64_t minimumLifetimeNs = 600'000'000'000ULL;
  static constexpr std::uint64_t maximumLifetimeNs = 86'400'000'000'000ULL;

  explicit HostNameLearner(std::size_t capacity = defaultCapacity,
                           std::size_t nameCapacity = defaultNameCapacity)
      : capacity_(capacity), nameCapacity_(nameCapacity) {}

  // The payload of one DNS reply; anything else is ignored. Returns how many
  // addresses were learnt.
  std::size_t learn(std::span<const std::uint8_t> reply, std::uint64_t nowNs);

  // Every name the address is held for, the most recently answered first;
  // empty when none. Counts as a use of the address.
  std::vector<std::string> lookup(const std::string &address, std::uint64_t nowNs);
  std::size_t size() const;
  std::size_t nameCount() const;

private:
  struct Name {
    std::string name;
    std::uint64_t expiresNs = 0;
  };
  struct Entry {
    // The least recently answered first.
    std::vector<Name> names;
    std::list<std::string>::iterator age;
  };

  void remember(const std::string &address, std::span<const std::string> names, std::uint64_t nowNs,
                std::uint64_t expiresNs);
  void dropExpired(Entry &entry, std::uint64_t nowNs);
  void touch(Entry &entry);
  void erase(std::unordered_map<std::string, Entry>::iterator entry);

  std::size_t capacity_;
  std::size_t nameCapacity_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  // Addresses, the least recently used first.
  std::list<std::string> ages_;
  std::size_t nameCount_ = 0;
};

} // namespace qm::platform
