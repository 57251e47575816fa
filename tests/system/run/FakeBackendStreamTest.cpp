// The fake backend that scripts/run starts keeps its event stream alive as a
// live server does: within the daemon's 60 s idle limit a silent stream
// carries a comment line, so a healthy demo never logs the stream as lost.

#include "support/CommandRun.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace qm {
namespace {

using testing::runCommand;

TEST(FakeBackendStreamTest, ASilentEventStreamSpeaksWellWithinTheDaemonsIdleLimit) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the sandbox needs root";
  }
  // In the sandbox: its loopback is its own. curl ends at the first comment,
  // or after 45 s (the limit less the daemon's margin) without one.
  const std::string script =
      "\"$0\" >/run/url 2>/dev/null & for i in $(seq 50); do test -s /run/url && break; sleep 0.1;"
      " done; curl -sN --max-time 45 \"$(head -n 1 /run/url)/tasks/events/\" |"
      " grep -m 1 -x ': keep-alive'";
  const auto outcome =
      runCommand({std::string(QM_SOURCE_DIR) + "/scripts/sandbox", "sh", "-c", script,
                  std::string(QM_BUILD_DIR) + "/tests/support/quillmarch-fake-backend"});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  EXPECT_NE(outcome.output.find(": keep-alive"), std::string::npos) << outcome.output;
}

} // namespace
} // namespace qm
