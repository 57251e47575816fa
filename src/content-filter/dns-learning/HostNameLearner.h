#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

// Packets do not carry the name a flow was opened for; the DNS answers this
// machine receives do. Each answer to an A or AAAA question names its
// addresses after every name on its chain (the name asked for and each CNAME
// target). An address keeps every name it was answered for: many names share
// one address (a CDN edge), and a later answer for another name must not
// relabel an address a blocked name led to. A flow is judged by all of them.
//
// Whoever runs the DNS server chooses the names, so the names a filter's
// rules act on ("kept" names, told by the caller's predicate) are held apart
// from the others: each class has its own bounds, per address and over all,
// and names of the other class never push a kept one out. Within a class,
// when full, an address's least recently answered name goes, and over all
// the least recently used address of that class loses its names of the class
// (an address is used when answered or looked up), so the names of an address
// in use stay. The rules may change after a name was learnt: a name about to
// go as an other is asked about again, and kept if the rules now act on it.
class HostNameLearner {
public:
  // Whether the caller's rules act on a (canonical, lower-case) name.
  using Keeps = std::function<bool(std::string_view name)>;

  struct Bounds {
    // Addresses that hold other names, and other names over all.
    std::size_t otherAddresses = 16384;
    std::size_t otherNames = 65536;
    // Kept names over all (and so the addresses that hold one).
    std::size_t keptNames = 16384;
    // Each class's names of one address.
    std::size_t namesPerAddress = 32;
  };

  // Clients keep an answer longer than its TTL says (browsers hold every
  // answer for about a minute, some reuse stale ones beyond that), so a name
  // is held well past that, whatever its TTL; a TTL of 0 included.
  static constexpr std::uint64_t minimumLifetimeNs = 600'000'000'000ULL;
  static constexpr std::uint64_t maximumLifetimeNs = 86'400'000'000'000ULL;

  HostNameLearner() : HostNameLearner(Bounds{}) {}
  explicit HostNameLearner(Bounds bounds) : bounds_(bounds) {}

  // The payload of one DNS reply; anything else is ignored, and so is an
  // address nobody can connect to. Returns how many addresses were learnt.
  // Without `keeps` every name is an other.
  std::size_t learn(std::span<const std::uint8_t> reply, std::uint64_t nowNs,
                    const Keeps &keeps = {});

  // Every name the address is held for: its kept names, then the others,
  // each the most recently answered first; empty when none. Counts as a use
  // of the address.
  std::vector<std::string> lookup(const std::string &address, std::uint64_t nowNs);
  // Lets every name past its time go; whether any name is still held.
  bool forgetExpired(std::uint64_t nowNs);
  std::size_t size() const;
  std::size_t nameCount() const;
  std::size_t keptNameCount() const;

private:
  enum Class : std::size_t { kept = 0, other = 1 };
  struct Name {
    std::string name;
    std::uint64_t expiresNs = 0;
  };
  struct Names {
    // The least recently answered first.
    std::vector<Name> names;
    // The address's place among the addresses holding names of the class,
    // while it holds any.
    std::optional<std::list<std::string>::iterator> age;
  };
  struct Entry {
    std::array<Names, 2> classes;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  void remember(const std::string &address, std::span<const std::string> names,
                std::span<const Class> classes, std::uint64_t nowNs, std::uint64_t expiresNs,
                const Keeps &keeps);
  void place(Entry &entry, Class cls, Name name, const Keeps &keeps);
  // Takes the address's oldest other names until `count` of them went, or
  // none are left; those the rules now act on move to the kept names.
  void shedOthers(Entry &entry, std::size_t count, const Keeps &keeps);
  void dropExpired(Entry &entry, std::uint64_t nowNs);
  // Brings the address's places in the age lists in line with its names.
  void settle(const std::string &address, Entry &entry);
  void touch(Entry &entry);
  void erase(Entries::iterator entry);
  bool overOthers() const;

  Bounds bounds_;
  mutable std::mutex lock_;
  Entries entries_;
  // Per class: the addresses holding names of it, the least recently used
  // first, and how many names of it there are.
  std::array<std::list<std::string>, 2> ages_;
  std::array<std::size_t, 2> counts_{};
};

} // namespace qm
