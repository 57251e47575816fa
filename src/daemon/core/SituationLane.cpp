#include "daemon/core/SituationLane.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qm::SituationLane {

namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Entries compare by their ASCII-lowercased text. The merge runs several times
// per poll over thousands of names, so keys are views into the lists merged,
// never copies.
struct CaselessHash {
  std::size_t operator()(std::string_view text) const {
    std::size_t hash = 14695981039346656037ull;
    for (const char c : text) {
      hash = (hash ^ static_cast<unsigned char>(lowered(c))) * 1099511628211ull;
    }
    return hash;
  }
};

struct CaselessEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (lowered(a[i]) != lowered(b[i])) {
        return false;
      }
    }
    return true;
  }
};

// A set of names compared caselessly, open-addressed: one allocation for the
// slots and one for the keys however many names go in, where a node set
// allocates and frees one node per name on every merge.
class KeySet {
public:
  void reserve(std::size_t count) {
    keys_.reserve(count);
    if (count * 2 > slots_.size()) {
      std::size_t capacity = 16;
      while (capacity < count * 2) {
        capacity *= 2;
      }
      rehash(capacity);
    }
  }
  std::size_t size() const { return keys_.size(); }
  bool contains(std::string_view key) const { return !slots_.empty() && slots_[find(key)] != 0; }
  // False when the key (or one equal to it but for case) is in already.
  bool insert(std::string_view key) {
    reserve(keys_.size() + 1);
    const std::size_t slot = find(key);
    if (slots_[slot] != 0) {
      return false;
    }
    keys_.push_back(key);
    slots_[slot] = static_cast<std::uint32_t>(keys_.size());
    return true;
  }

private:
  // The slot holding the key, or the free slot where it would go.
  std::size_t find(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = CaselessHash{}(key)&mask;; slot = (slot + 1) & mask) {
      const std::uint32_t entry = slots_[slot];
      if (entry == 0 || CaselessEqual{}(keys_[entry - 1], key)) {
        return slot;
      }
    }
  }
  void rehash(std::size_t capacity) {
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t index = 0; index < keys_.size(); ++index) {
      std::size_t slot = CaselessHash{}(keys_[index]) & mask;
      while (slots_[slot] != 0) {
        slot = (slot + 1) & mask;
      }
      slots_[slot] = static_cast<std::uint32_t>(index + 1);
    }
  }

  // Slot values are indices into keys_ plus one; 0 marks a free slot.
  std::vector<std::uint32_t> slots_;
  std::vector<std::string_view> keys_;
};

// Builds the merged list; the first occurrence of a key wins. The lists given
// must outlive the merge.
class Merge {
public:
  void addAll(const List &entries, const KeySet &skipping) {
    seen_.reserve(seen_.size() + entries.size());
    out_.reserve(out_.size() + entries.size());
    for (const auto &raw : entries) {
      std::string_view entry = trimmed(raw);
      if (entry.empty()) {
        continue;
      }
      if (skipping.contains(entry) || !seen_.insert(entry)) {
        continue;
      }
      out_.emplace_back(entry);
    }
  }
  void addSituation(const std::optional<List> &situationBlocked,
                    std::optional<bool> meteredLaneFrozen,
                    const std::optional<List> &situationMetered) {
    if (situationBlocked) {
      addAll(*situationBlocked, {});
    }
    if (meteredLaneFrozen.value_or(false) && situationMetered) {
      addAll(*situationMetered, {});
    }
  }
  List take() { return std::move(out_); }

private:
  KeySet seen_;
  List out_;
};

} // namespace

List effectiveHard(bool shouldBlock, const List &baseline, const List &baselineMetered,
                   const std::optional<List> &situationBlocked,
                   std::optional<bool> meteredLaneFrozen,
                   const std::optional<List> &situationMetered) {
  KeySet skip;
  if (!shouldBlock) {
    skip.reserve(baselineMetered.size());
    for (const auto &entry : baselineMetered) {
      skip.insert(trimmed(entry));
    }
  }
  Merge merge;
  merge.addAll(baseline, skip);
  merge.addSituation(situationBlocked, meteredLaneFrozen, situationMetered);
  return merge.take();
}

bool anyEffectiveHard(bool shouldBlock, const List &baseline, const List &baselineMetered,
                      const std::optional<List> &situationBlocked,
                      std::optional<bool> meteredLaneFrozen,
                      const std::optional<List> &situationMetered) {
  const auto anyEntry = [](const List &entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const std::string &entry) { return !trimmed(entry).empty(); });
  };
  if ((situationBlocked && anyEntry(*situationBlocked)) ||
      (meteredLaneFrozen.value_or(false) && situationMetered && anyEntry(*situationMetered))) {
    return true;
  }
  if (shouldBlock || baselineMetered.empty()) {
    return anyEntry(baseline);
  }
  KeySet skip;
  for (const auto &entry : baselineMetered) {
    skip.insert(trimmed(entry));
  }
  return std::any_of(baseline.begin(), baseline.end(), [&](const std::string &raw) {
    const std::string_view entry = trimmed(raw);
    return !entry.empty() && !skip.contains(entry);
  });
}

std::set<std::string> situationHard(const std::optional<List> &situationBlocked,
                                    std::optional<bool> meteredLaneFrozen,
                                    const std::optional<List> &situationMetered) {
  Merge merge;
  merge.addSituation(situationBlocked, meteredLaneFrozen, situationMetered);
  List entries = merge.take();
  return {entries.begin(), entries.end()};
}

} // namespace qm::SituationLane
