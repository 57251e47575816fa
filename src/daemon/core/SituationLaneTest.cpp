/*
 * Checks effectiveHard against a second, plain implementation of the same rule. The reference
 * searches lowercased copies one by one and uses no hash set, so a mistake in the merge's set
 * would show up as a difference between the two. Long generated lists go through both under
 * several settings, and two small checks with written-out results follow that do not rely on the
 * reference.
 */
#include "daemon/core/SituationLane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace qm {
namespace {

using List = SituationLane::List;

// The rule written the slow way: trim, drop empties, keep the first of
// entries equal but for ASCII case.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The skip list applies to the baseline alone, which is why `add` takes a flag: a metered name can
// still come in through a situation list. `seen` holds lowercased keys while `out` takes the
// trimmed entry as written, so the first occurrence keeps its place and its letter case.
List reference(bool shouldBlock, const List &baseline, const List &baselineMetered,
               const std::optional<List> &situationBlocked, std::optional<bool> frozen,
               const std::optional<List> &situationMetered) {
  List out;
  std::vector<std::string> seen;
  const auto in = [](const std::vector<std::string> &keys, std::string_view entry) {
    return std::find(keys.begin(), keys.end(), lowered(entry)) != keys.end();
  };
  std::vector<std::string> skip;
  if (!shouldBlock) {
    for (const auto &entry : baselineMetered) {
      skip.push_back(lowered(trimmed(entry)));
    }
  }
  const auto add = [&](const List &entries, bool skipping) {
    for (const auto &raw : entries) {
      const auto entry = trimmed(raw);
      if (entry.empty() || (skipping && in(skip, entry)) || in(seen, entry)) {
        continue;
      }
      seen.push_back(lowered(entry));
      out.emplace_back(entry);
    }
  };
  add(baseline, true);
  if (situationBlocked) {
    add(*situationBlocked, false);
  }
  if (frozen.value_or(false) && situationMetered) {
    add(*situationMetered, false);
  }
  return out;
}

// Lists long enough to make the merge's set grow many times over, with
// duplicates near and far, other letter cases, padding and blanks.
TEST(SituationLaneTest, EffectiveHardFollowsTheRuleOverLongListsWithDuplicates) {
  List baseline;
  List metered;
  List situation;
  for (int i = 0; i < 3000; ++i) {
    // Names start over at i = 1900, which gives host0.example again: a duplicate far from its
    // first occurrence.
    const std::string name = "host" + std::to_string(i % 1900) + ".example";
    baseline.push_back(i % 7 == 0 ? " " + name + "\t" : i % 11 == 0 ? lowered(name) : name);
    if (i % 13 == 0) {
      // A near duplicate in capitals: i = 13 adds host13.example and right after it
      // HOST13.EXAMPLE.
      baseline.push_back("HOST" + std::to_string(i % 1900) + ".EXAMPLE");
    }
    if (i % 17 == 0) {
      baseline.push_back(i % 2 == 0 ? "" : " \t ");
    }
    if (i % 5 == 0) {
      // The capitalised form uses i itself, so i = 2000 gives Host2000.example, which the baseline
      // lacks as its names end at host1899. The padded form wraps: i = 1905 gives host5.example
      // with a leading space.
      metered.push_back(i % 10 == 0 ? "Host" + std::to_string(i) + ".example" : " " + name);
    }
    situation.push_back("s" + std::to_string(i % 700) + ".example");
    if (i % 9 == 0) {
      situation.push_back(name);
    }
  }
  struct Case {
    const char *name;
    bool shouldBlock;
    std::optional<List> situationBlocked;
    std::optional<bool> frozen;
    std::optional<List> situationMetered;
  };
  const std::vector<Case> cases = {
      {"blocking, no situation", true, std::nullopt, std::nullopt, std::nullopt},
      {"not blocking: metered names leave", false, std::nullopt, std::nullopt, std::nullopt},
      {"situation lists, lane open", false, situation, false, metered},
      {"situation lists, lane frozen", true, situation, true, metered},
      {"situation lists, lane frozen, not blocking", false, situation, true, baseline},
  };
  for (const auto &c : cases) {
    const List hard = SituationLane::effectiveHard(
        c.shouldBlock, baseline, metered, c.situationBlocked, c.frozen, c.situationMetered);
    EXPECT_EQ(hard, reference(c.shouldBlock, baseline, metered, c.situationBlocked, c.frozen,
                              c.situationMetered))
        << c.name;
    // Equality would also hold for two empty lists; the size shows that each case really merged
    // long ones.
    EXPECT_GT(hard.size(), 1000u) << c.name;
  }
  EXPECT_TRUE(
      SituationLane::effectiveHard(true, {}, {}, std::nullopt, std::nullopt, std::nullopt).empty());
  // The baseline gives "a", with "" dropped and "A" a duplicate. "b" is skipped only in the
  // baseline, so the situation list still adds "B", while its "a" is a duplicate. The frozen lane
  // adds "c", and " " trims to nothing.
  EXPECT_EQ(SituationLane::effectiveHard(false, {"", " a ", "A"}, {"", "b"}, List{"B", "a"}, true,
                                         List{"c", " "}),
            (List{"a", "B", "c"}));
}

} // namespace
} // namespace qm
