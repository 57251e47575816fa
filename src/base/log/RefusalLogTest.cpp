/*
 * Drives RefusalLog with a clock the tests set by hand and a sink that collects or counts lines,
 * so minutes pass without waiting. The cases cover the first line and its later count, a long
 * steady flood, a burst above one, and one account's flood of kinds beside other parties. Each
 * expects exact lines or an exact number of them.
 */
#include "base/log/RefusalLog.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm::log {
namespace {

TEST(RefusalLog, FirstLineOfEachAccountAndKindThenACountAtMostOnceAMinute) {
  // Captured by reference in the clock lambda, so assigning to it moves the log's time.
  double now = 0;
  std::vector<std::string> lines;
  RefusalLog refusals([&](std::string_view line) { lines.emplace_back(line); },
                      [&] { return now; });
  struct Step {
    double at;
    std::optional<std::uint32_t> account;
    const char *kind;
    const char *line;
    std::vector<std::string> written;
  };
  // The steps share one log and build on each other. For uid 65534 and "verb", b, c and f are
  // counted, so g at 60 reports 3; h is counted after it, so j reports 1. The unknown account had
  // nothing counted between 5 and 200, so its line i carries no count.
  const Step steps[] = {
      {0, 65534, "verb", "refused a", {"refused a"}},
      {1, 65534, "verb", "refused b", {}},
      {2, 65534, "verb", "refused c", {}},
      // Another kind, another account, no account: each its own first line.
      {3, 65534, "cap", "cap", {"cap"}},
      {4, 1001, "verb", "refused d", {"refused d"}},
      {5, std::nullopt, "verb", "refused e", {"refused e"}},
      {59.9, 65534, "verb", "refused f", {}},
      {60,
       65534,
       "verb",
       "refused g",
       {"refused g (and 3 more from uid 65534 since the last such line, counted, not logged)"}},
      {61, 65534, "verb", "refused h", {}},
      {200, std::nullopt, "verb", "refused i", {"refused i"}},
      {201,
       65534,
       "verb",
       "refused j",
       {"refused j (and 1 more from uid 65534 since the last such line, counted, not logged)"}},
  };
  for (const auto &step : steps) {
    now = step.at;
    lines.clear();
    refusals.refused(step.account, step.kind, step.line);
    EXPECT_EQ(lines, step.written) << step.line;
  }
}

TEST(RefusalLog, ManyRefusalsOfOneAccountWriteALineAMinute) {
  double now = 0;
  int written = 0;
  RefusalLog refusals([&](std::string_view) { ++written; }, [&] { return now; });
  // The clock runs from 0 to 999.99 s, and lines fall at 0, 60, 120 and so on up to 960: 16 full
  // minutes and the first line make 17.
  for (int i = 0; i < 100000; ++i) {
    now = i * 0.01; // 1,000 s
    refusals.refused(65534, "verb", "refused");
  }
  EXPECT_EQ(written, 17);
}

TEST(RefusalLog, ABurstOfAKindIsWrittenWholeEachMinute) {
  double now = 0;
  std::vector<std::string> lines;
  RefusalLog refusals([&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; },
                      3);
  for (int i = 0; i < 10; ++i) {
    refusals.refused(1000, "challenge", "line " + std::to_string(i));
  }
  now = 60;
  refusals.refused(1000, "challenge", "line 10");
  refusals.refused(1000, "challenge", "line 11");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "line 0", "line 1", "line 2",
                       "line 10 (and 7 more from uid 1000 since the last such line, counted, not "
                       "logged)",
                       "line 11"}));
}

// Past the bound of keys remembered, an account's flood of kinds forgets its
// own oldest kinds, while another account's kind stays counted.
TEST(RefusalLog, AFloodOfKindsForgetsOnlyTheFloodersOwn) {
  double now = 0;
  std::vector<std::string> lines;
  RefusalLog refusals([&](std::string_view line) { lines.emplace_back(line); },
                      [&] { return now; });
  refusals.refused(1000, "verb", "the person's");
  // 3,072 distinct kinds, three times what the limiter remembers in all.
  for (std::size_t i = 0; i < 3 * RefusalLog::maxKeys; ++i) {
    refusals.refused(65534, "kind " + std::to_string(i), "the flood's");
  }
  refusals.refusedFrom("192.0.2.1", "verb", "a host's");
  now = 1;
  lines.clear();
  refusals.refused(1000, "verb", "the person's again");
  refusals.refusedFrom("192.0.2.1", "verb", "a host's again");
  // "kind 0" was pushed out by the later kinds, so it counts as new and is written after only one
  // second. The other two keys survived and are merely counted.
  refusals.refused(65534, "kind 0", "the flood's first again");
  EXPECT_EQ(lines, (std::vector<std::string>{"the flood's first again"}));
}

} // namespace
} // namespace qm::log
