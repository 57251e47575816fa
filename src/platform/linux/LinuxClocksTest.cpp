#include "platform/linux/LinuxClocks.h"

#include "base/files/AtomicFile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::platform {
namespace {

bool isLowerHexUuid(const std::string &text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-'
             : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

TEST(LinuxClocksTest, BootIdIsATrimmedUuid) {
  const auto id = LinuxClocks::shared()->bootSessionId();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(isLowerHexUuid(*id)) << *id;
  EXPECT_EQ(LinuxClocks::shared()->bootSessionId(), id);
}

// Every lease renewal asks for the boot id; the file is read until it gives
// one, and never again after.
TEST(LinuxClocksTest, BootIdIsReadUntilOneIsFoundAndThenKept) {
  std::vector<std::optional<std::string>> answers{std::nullopt, "first", "second"};
  std::size_t reads = 0;
  const LinuxClocks clocks([&]() -> std::optional<std::string> { return answers.at(reads++); });
  EXPECT_EQ(clocks.bootSessionId(), std::nullopt);
  EXPECT_EQ(clocks.bootSessionId(), "first");
  EXPECT_EQ(clocks.bootSessionId(), "first");
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(LinuxClocks::readBootIdFile(), LinuxClocks::shared()->bootSessionId());
}

TEST(LinuxClocksTest, ReadingsAreSane) {
  const auto &clocks = *LinuxClocks::shared();
  const auto uptime = clocks.uptimeNs();
  // Time asleep only adds to the continuous clock.
  EXPECT_GE(clocks.continuousNs(), uptime);
  EXPECT_GE(clocks.uptimeNs(), uptime);
  EXPECT_GT(clocks.wallSeconds(), 1'600'000'000); // after 2020
  EXPECT_EQ(LinuxClocks::shared().get(), &clocks);
}

TEST(LinuxClocksTest, BootTimeIsTheBtimeLine) {
  const std::pair<const char *, std::optional<std::int64_t>> cases[] = {
      {"cpu  1 2 3\ncpu0 1 2 3\nintr 5\nbtime 1767225000\nprocesses 9\n", 1767225000},
      {"btime 42", 42},
      {"cpu 1\n", std::nullopt},
      {"btime \n", std::nullopt},
      {"btime 12x\n", std::nullopt},
      {"btime -5\n", std::nullopt},
      {"xbtime 5\n", std::nullopt},
      {"btime 99999999999999999999\n", std::nullopt},
  };
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(LinuxClocks::parseBootTime(text), expected) << text;
  }
  // This machine's boot lies in the past, stays put between readings and is
  // the kernel's own "btime".
  const auto boot = LinuxClocks::shared()->bootTimeSeconds();
  ASSERT_TRUE(boot.has_value());
  EXPECT_LT(*boot, LinuxClocks::shared()->wallSeconds());
  EXPECT_EQ(LinuxClocks::shared()->bootTimeSeconds(), boot);
  const auto procStat = files::readFile("/proc/stat", 1 << 20);
  ASSERT_TRUE(procStat.has_value());
  EXPECT_EQ(LinuxClocks::parseBootTime(*procStat), boot);
}

TEST(LinuxClocksTest, BootTimeFromTheClocksIsSureOnlyWithinOneSecond) {
  constexpr std::int64_t second = 1'000'000'000;
  struct Case {
    std::int64_t wall, bootBefore, bootAfter;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {1000 * second + second / 2, 10 * second, 10 * second + 100, 990},
      // Exactly on the second, and a nanosecond short of the next.
      {1000 * second, 10 * second, 10 * second, 990},
      {1000 * second + 99, 10 * second - second + 100, 10 * second - second + 100, 990},
      // The bracket spans two seconds: which one the kernel holds is unknown.
      {1000 * second + 50, 10 * second, 10 * second + 100, std::nullopt},
      {1000 * second, 10 * second, 12 * second, std::nullopt},
      // Not a bracket; not after 1970.
      {1000 * second, 10 * second + 1, 10 * second, std::nullopt},
      {10 * second, 10 * second, 10 * second, std::nullopt},
      {5 * second, 10 * second, 10 * second, std::nullopt},
  };
  for (const auto &[wall, before, after, expected] : cases) {
    EXPECT_EQ(LinuxClocks::bootTimeWithin(wall, before, after), expected)
        << wall << " " << before << " " << after;
  }
}

} // namespace
} // namespace qm::platform
