/*
 * Checks the escaping of outside text and what really reaches standard error. The writer tests
 * swap the process's standard error for a pipe while they run, and the stamping test also sets the
 * process-wide clock and must clear it again.
 */
#include "base/log/LogLine.h"

#include "base/files/Descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

namespace qm::log {
namespace {

TEST(LogLineTest, EscapeOutsideKeepsTextOnOneLine) {
  // Inputs are spelled as raw bytes, and the one holding a NUL passes its length, 7, so that it is
  // not cut short.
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
      // Past ASCII: what ends a line or reorders it for a reader.
      {"nel\xc2\x85"
       "end",
       "nel\\u0085end"},
      {"\xc2\x80 \xc2\x9f", "\\u0080 \\u009f"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"\xd8\x9c alm", "\\u061c alm"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      // Their neighbours stay as they are.
      {"\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // Bytes that start no well-formed character.
      {"\xff\x80", "\\xff\\x80"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xc0\x8a", "\\xc0\\x8a"},
  };
  for (const auto &[input, expected] : cases) {
    EXPECT_EQ(escapeOutside(input), expected) << testing::PrintToString(input);
  }
}

// What the lines written by `write` put on standard error.
std::string writtenToStderr(const std::function<void()> &write) {
  // Nothing reads the pipe until `write` returns, and a single read takes at most 256 bytes, so
  // callers must write only a few short lines.
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const files::Descriptor readEnd(pipeFds[0]);
  files::Descriptor writeEnd(pipeFds[1]);
  // Sends out anything stdio still holds for stderr before the swap, so it does not land in the
  // pipe.
  std::fflush(stderr);
  files::Descriptor savedStderr(::dup(STDERR_FILENO));
  ::dup2(writeEnd.get(), STDERR_FILENO);
  write();
  ::dup2(savedStderr.get(), STDERR_FILENO);
  // Standard error is restored first; closing the pipe's last write end then lets the read below
  // return 0 when nothing was written, instead of waiting forever.
  savedStderr.reset();
  writeEnd.reset();
  char buffer[256];
  ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

TEST(LogLineTest, WriteStderrLineAppendsOneNewline) {
  EXPECT_EQ(writtenToStderr([] {
              writeStderrLine("first");
              stderrSink()("second");
            }),
            "first\nsecond\n");
}

// 2026-01-31T08:15:02.417Z
std::int64_t fixedWallNs() { return 1769847302417000000; }

TEST(LogLineTest, AProgramThatStampsItsLinesStampsEachWithItsTimeOfWriting) {
  stampStderrLines(fixedWallNs);
  // The empty line shows that the stamp and its trailing space are written even without text.
  const std::string written = writtenToStderr([] {
    writeStderrLine("filter started");
    stderrSink()("");
  });
  // The clock outlives this test, so leaving it set would stamp lines that later tests in the same
  // process expect bare.
  stampStderrLines(nullptr);
  EXPECT_EQ(written, "[2026-01-31T08:15:02.417Z] filter started\n[2026-01-31T08:15:02.417Z] \n");
  EXPECT_EQ(writtenToStderr([] { writeStderrLine("unstamped again"); }), "unstamped again\n");
}

} // namespace
} // namespace qm::log
