#include "base/log/LogLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace qm::log {
namespace {

TEST(LogLineTest, EscapeOutsideKeepsTextOnOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\nINFO forged", "a\\nINFO forged"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\x1f", "\\x1f"},
      {"back\\slash", "back\\\\slash"},
      {"\\n literal", "\\\\n literal"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"\xff\x80", "\xff\x80"},
  };
  for (const auto &[input, expected] : cases) {
    EXPECT_EQ(escapeOutside(input), expected);
  }
}

TEST(LogLineTest, WriteStderrLineAppendsOneNewline) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::fflush(stderr);
  int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  writeStderrLine("first");
  stderrSink()("second");
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(pipeFds[1]);
  char buffer[64];
  ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
  ::close(pipeFds[0]);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "first\nsecond\n");
}

} // namespace
} // namespace qm::log
