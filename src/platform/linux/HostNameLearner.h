#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace qm::platform {

// Packets do not carry the name a flow was opened for; the DNS answers this
// machine receives do. Each answer to an A or AAAA question maps its
// addresses to the name asked for, for as long as the answer's TTL allows.
// The map is bounded: when full, the oldest entry goes.
class HostNameLearner {
public:
  static constexpr std::size_t defaultCapacity = 16384;
  // A program connects only after its answer arrives: even an answer with a
  // TTL of 0 names its addresses for this long.
  static constexpr std::uint64_t minimumLifetimeNs = 10'000'000'000ULL;
  static constexpr std::uint64_t maximumLifetimeNs = 86'400'000'000'000ULL;

  explicit HostNameLearner(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

  // The payload of one DNS reply; anything else is ignored. Returns how many
  // addresses were learnt.
  std::size_t learn(std::span<const std::uint8_t> reply, std::uint64_t nowNs);

  std::optional<std::string> lookup(const std::string &address, std::uint64_t nowNs) const;
  std::size_t size() const;

private:
  struct Entry {
    std::string name;
    std::uint64_t expiresNs = 0;
    std::list<std::string>::iterator age;
  };

  void remember(const std::string &address, const std::string &name, std::uint64_t expiresNs);

  std::size_t capacity_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  // Addresses, oldest first.
  std::list<std::string> ages_;
};

} // namespace qm::platform
