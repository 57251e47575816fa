#include "daemon/core/SituationLane.h"

#include <string_view>
#include <unordered_set>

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

std::string keyOf(std::string_view entry) {
  std::string key(entry);
  for (char &c : key) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

// Builds the merged list; the first occurrence of a key wins.
class Merge {
public:
  void addAll(const List &entries, const std::unordered_set<std::string> &skipping) {
    for (const auto &raw : entries) {
      std::string_view entry = trimmed(raw);
      if (entry.empty()) {
        continue;
      }
      std::string key = keyOf(entry);
      if (skipping.count(key) != 0 || !seen_.insert(key).second) {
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
  std::unordered_set<std::string> seen_;
  List out_;
};

} // namespace

List effectiveHard(bool shouldBlock, const List &baseline, const List &baselineMetered,
                   const std::optional<List> &situationBlocked,
                   std::optional<bool> meteredLaneFrozen,
                   const std::optional<List> &situationMetered) {
  std::unordered_set<std::string> skip;
  if (!shouldBlock) {
    for (const auto &entry : baselineMetered) {
      skip.insert(keyOf(trimmed(entry)));
    }
  }
  Merge merge;
  merge.addAll(baseline, skip);
  merge.addSituation(situationBlocked, meteredLaneFrozen, situationMetered);
  return merge.take();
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
