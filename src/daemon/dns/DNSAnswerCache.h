#pragma once

#include "daemon/dns/DNSResolver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qm {

// Keeps each family's answer to a name for as long as its TTL allows, so an
// apply of a long block list asks the network only for names that are new or
// whose answer expired. Bounded in entries (one per family of a name) and in
// how long any answer is kept. Safe to use from the resolver's worker threads.
//
// A block list holds thousands of names, so the cache stays compact: one entry
// per name holds both families, each family's addresses packed into one text.
// Only the A and AAAA families are kept; a lookup of another type is a miss.
class DNSAnswerCache {
public:
  static constexpr std::size_t kMaxEntries = 32'768;
  // No answer is kept longer, whatever its TTL.
  static constexpr double kMaxSeconds = 3'600;
  // An answer without addresses carries no TTL of its own.
  static constexpr double kNoAddressSeconds = 300;

  // `nowSeconds` is a clock that keeps counting while the machine sleeps.
  explicit DNSAnswerCache(std::function<double()> nowSeconds, std::size_t maxEntries = kMaxEntries);

  // A live answer of that family, its TTL what is left of it.
  std::optional<DNSResolver::FamilyLookup> find(const std::string &name, std::uint16_t type);
  // Keeps an answered family (a failed one is never kept); a TTL of 0, or a
  // full cache even after expired entries are dropped, keeps nothing.
  void store(const std::string &name, std::uint16_t type, const DNSResolver::FamilyLookup &lookup);

  // Families held, each name counting once per family.
  std::size_t size() const;

private:
  struct Family {
    // Each address followed by a NUL.
    std::string packedAddresses;
    double expiresAt = 0;
    bool held = false;
    bool nxdomain = false;
  };
  using Families = std::array<Family, 2>;

  static std::optional<std::size_t> slotOf(std::uint16_t type);
  void release(std::unordered_map<std::string, Families>::iterator entry, std::size_t slot);
  void dropExpiredLocked(double now);

  std::function<double()> nowSeconds_;
  std::size_t maxEntries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Families> entries_;
  std::size_t held_ = 0;
};

} // namespace qm
