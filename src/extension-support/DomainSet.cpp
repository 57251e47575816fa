/*
 * Answers whether a host equals or lies under a listed domain by hashing the host and then each of
 * its parent names. Constructors size the slot table before the first insert, because probing
 * masks with the table's size. Names share one text buffer and entries refer to it by offset,
 * which stays valid when the buffer is reallocated or the set is copied.
 */
#include "extension-support/DomainSet.h"

#include "extension-support/HostName.h"

#include <functional>

namespace qm {

DomainSet::DomainSet(std::span<const std::string> domains) {
  // Normalising never lengthens a name.
  std::size_t textSize = 0;
  for (const auto &domain : domains) {
    textSize += domain.size();
  }
  text_.reserve(textSize);
  domains_.reserve(domains.size());
  sizeSlots(domains.size());
  for (const auto &domain : domains) {
    insert(domain);
  }
}

DomainSet::DomainSet(std::initializer_list<std::string_view> domains) {
  sizeSlots(domains.size());
  for (auto domain : domains) {
    insert(domain);
  }
}

std::string_view DomainSet::nameOf(const Entry &entry) const {
  return std::string_view(text_).substr(entry.offset, entry.length);
}

// Probes linearly until it meets an equal name or an empty slot; the loop ends because sizeSlots
// leaves at least half of the slots empty.
std::size_t DomainSet::slotOf(std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = slots_[slot];
    if (held == 0 || nameOf(domains_[held - 1]) == name) {
      return slot;
    }
  }
}

// Thirteen names need 26 slots and get 32; eight fit the minimum of 16.
void DomainSet::sizeSlots(std::size_t names) {
  std::size_t size = 16;
  while (size < 2 * names) {
    size *= 2;
  }
  slots_.assign(size, 0);
}

void DomainSet::insert(std::string_view domain) {
  std::string scratch;
  const auto normalized = HostName::normalizeView(domain, scratch);
  if (!normalized) {
    return;
  }
  const std::size_t slot = slotOf(*normalized, std::hash<std::string_view>{}(*normalized));
  if (slots_[slot] != 0) {
    return;
  }
  // The offset is the buffer's length before the append, so the entry must be recorded first.
  domains_.push_back(Entry{static_cast<std::uint32_t>(text_.size()),
                           static_cast<std::uint32_t>(normalized->size())});
  text_.append(*normalized);
  slots_[slot] = static_cast<std::uint32_t>(domains_.size());
}

bool DomainSet::contains(std::string_view name) const {
  return !slots_.empty() && slots_[slotOf(name, std::hash<std::string_view>{}(name))] != 0;
}

bool DomainSet::containsEqualOrUnder(std::optional<std::string_view> host) const {
  if (!host || domains_.empty()) {
    return false;
  }
  std::string scratch;
  auto normalized = HostName::normalizeView(*host, scratch);
  if (!normalized) {
    return false;
  }
  // For eu.dns.google the names tried are eu.dns.google, dns.google and google.
  std::string_view name = *normalized;
  if (contains(name)) {
    return true;
  }
  // "Under" means the host ends with "." and the entry: every dot of the host
  // starts one candidate suffix.
  for (auto dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    if (contains(name.substr(dot + 1))) {
      return true;
    }
  }
  return false;
}

} // namespace qm
