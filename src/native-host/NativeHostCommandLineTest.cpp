/*
 * Runs parse() over a table of arguments and stream kinds, and compares whether it answers and
 * with which exit status. No answer means that the browser is to be served.
 */
#include "native-host/NativeHostCommandLine.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(NativeHostCommandLineTest, ServesOnlyABrowsersPipeWithTheArgumentsABrowserPasses) {
  // Neither stream is a terminal, as when a browser starts the host.
  const cli::Streams pipe{false, false};
  const struct {
    std::vector<std::string> arguments;
    cli::Streams streams;
    // Empty where parse() must return nullopt.
    std::optional<int> exitStatus;
  } cases[] = {
      {{}, pipe, std::nullopt},
      {{"chrome-extension://bdfhjlnpacegikmobdfhjlnpacegikmo/"}, pipe, std::nullopt},
      {{"chrome-extension://bdfhjlnpacegikmobdfhjlnpacegikmo/", "--parent-window=0"},
       pipe,
       std::nullopt},
      {{"--help"}, pipe, 0},
      {{"--version"}, {true, true}, 0},
      {{"--bogus"}, pipe, cli::kUsageStatus},
      {{"/home/u/.mozilla/manifest.json", "ext@id"}, pipe, cli::kUsageStatus},
      // A terminal on either side: no state, no token on a screen.
      {{}, {true, true}, cli::kUsageStatus},
      {{"chrome-extension://x/"}, {false, true}, cli::kUsageStatus},
      {{}, {true, false}, cli::kUsageStatus},
  };
  for (const auto &c : cases) {
    const auto answer = NativeHostCommandLine::parse(c.arguments, c.streams);
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
    // ASSERT and not EXPECT: it leaves the test on a mismatch, so the empty exitStatus is never
    // dereferenced below.
    ASSERT_EQ(answer.has_value(), c.exitStatus.has_value()) << label;
    if (answer) {
      EXPECT_EQ(answer->exitStatus, *c.exitStatus) << label;
    }
  }
}

} // namespace
} // namespace qm
