/*
 * Checks the journal copy of the daemon log: the priority given to a line, the test for whether a
 * descriptor is the named stream, and the behaviour when the stream is full. A local socket pair
 * stands for the journal, with ends[1] as the daemon's side and ends[0] as the reader's.
 */
#include "daemon/core/JournalStream.h"

#include "base/files/Descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

// The "marker renamed aside" line has neither "fail" nor "error" in it, so it ranks as an error by
// its prefix alone. "Error reading request" shows that case does not matter.
TEST(JournalStreamTest, ErrorsAndEnforcementHealthLinesRankAboveInfo) {
  const struct {
    std::string line;
    int priority;
  } cases[] = {
      {"QuillmarchDaemon starting (CORVANTA-DAEMON-NO-RESOLVER-QM-V1)", 6},
      {"ENFORCEMENT-HEALTH state.json decode FAILED path=/x bytes=3: booting on DEFAULTS", 3},
      {"ENFORCEMENT-HEALTH removal boot: marker renamed aside", 3},
      {"Watchdog: failure 1/3 (no reply)", 3},
      {"MeteredProxy: bind() failed: Address in use", 3},
      {"Control socket: Error reading request", 3},
      {"sync: backend ok (200)", 6},
      {"", 6},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(JournalStream::priorityOf(c.line), c.priority) << c.line;
    EXPECT_EQ(JournalStream::record(c.line),
              "<" + std::to_string(c.priority) + ">" + c.line + "\n");
  }
}

// Owns both ends, which close with it. named() builds the variable's value for ends[1], and a
// delta other than 0 shifts the inode so that the value names a different file.
struct SocketPair {
  files::Descriptor ends[2];
  SocketPair() {
    int fds[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    ends[0].reset(fds[0]);
    ends[1].reset(fds[1]);
  }
  std::string named(int delta = 0) const {
    struct stat info {};
    ::fstat(ends[1].get(), &info);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + delta);
  }
};

TEST(JournalStreamTest, TakenOnlyWhenTheVariableNamesTheDescriptorsFile) {
  SocketPair pair;
  const std::string named = pair.named();
  const struct {
    const char *label;
    std::optional<std::string> variable;
    bool taken;
  } cases[] = {
      {"names it", named, true},
      {"absent", std::nullopt, false},
      {"another inode", pair.named(1), false},
      {"no colon", named.substr(0, named.find(':')), false},
      {"trailing text", named + "x", false},
      {"empty", std::string(), false},
  };
  for (const auto &c : cases) {
    const auto stream =
        JournalStream::inherited(c.variable ? c.variable->c_str() : nullptr, pair.ends[1].get());
    EXPECT_EQ(stream != nullptr, c.taken) << c.label;
  }
}

TEST(JournalStreamTest, AFullStreamDropsTheLineWithoutWaitingAndKeepsLaterOnesWhole) {
  SocketPair pair;
  // The stream holds a duplicate of ends[1], so filling the socket through ends[1] below also
  // fills it for the stream.
  auto stream = JournalStream::inherited(pair.named().c_str(), pair.ends[1].get());
  ASSERT_TRUE(stream);
  const std::string filler(4096, 'x');
  while (::send(pair.ends[1].get(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  stream->write("dropped while full");
  std::string drained;
  char buffer[4096];
  // Non-blocking reads let the loops below end once the socket is drained, instead of waiting for
  // more.
  ASSERT_EQ(::fcntl(pair.ends[0].get(), F_SETFL, O_NONBLOCK), 0);
  for (ssize_t n; (n = ::read(pair.ends[0].get(), buffer, sizeof buffer)) > 0;) {
    drained.append(buffer, static_cast<std::size_t>(n));
  }
  stream->write("after");
  std::string after;
  for (ssize_t n; (n = ::read(pair.ends[0].get(), buffer, sizeof buffer)) > 0;) {
    after.append(buffer, static_cast<std::size_t>(n));
  }
  // The filler is nothing but "x", so the first other character starts whatever part of the
  // dropped line got in.
  const auto partStart = drained.find_first_not_of('x');
  // If nothing got in, the tail is just "<6>after\n"; if "<6>dro" did, it is "<6>dro\n<6>after\n".
  const std::string tail =
      (partStart == std::string::npos ? "" : drained.substr(partStart)) + after;
  // Whatever part of the full stream's line got in is ended before the next.
  EXPECT_TRUE(tail == "<6>after\n" || tail.ends_with("\n<6>after\n")) << tail;
}

} // namespace
} // namespace qm
