// Starts the real daemon, as root in dev mode, inside the sandbox and reads
// the log it wrote there.

#include "support/CommandRun.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

using Outcome = testing::CommandOutcome;

Outcome run(const std::vector<std::string> &argv) { return testing::runCommand(argv); }

// Inside the sandbox: start the daemon in dev mode, wait (at most 20 s) until
// its log holds the running line, copy the log out to $1, stop the daemon.
constexpr const char *startAndCollect = R"sh(
out=$1
shift
log=/var/log/quillmarch-daemon.dev.log
QUILLMARCH_DAEMON_MODE=dev "$@" &
pid=$!
polls=0
while [ $polls -lt 400 ] && ! grep -q ' running (pid ' "$log" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
  polls=$((polls + 1))
done
cp "$log" "$out/daemon.log"
kill "$pid"
wait "$pid" 2>/dev/null
exit 0
)sh";

// The text after the log stamp "[yyyy-MM-ddTHH:mm:ss.SSSZ] "; nullopt when the
// line does not begin with one.
std::optional<std::string_view> afterStamp(std::string_view line) {
  constexpr std::string_view shape = "[dddd-dd-ddTdd:dd:dd.dddZ] ";
  if (line.size() < shape.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool fits = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!fits) {
      return std::nullopt;
    }
  }
  return line.substr(shape.size());
}

bool isRunningLine(std::string_view text) {
  constexpr std::string_view head = "QuillmarchDaemon 1.1.0 running (pid ";
  constexpr std::string_view tail = ", mode=dev)";
  if (!text.starts_with(head) || !text.ends_with(tail)) {
    return false;
  }
  const std::string_view pid = text.substr(head.size(), text.size() - head.size() - tail.size());
  return !pid.empty() && pid[0] != '0' &&
         pid.find_first_not_of("0123456789") == std::string_view::npos;
}

class DaemonStartTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "system tests run the daemon as root";
    }
    if (run({"unshare", "--mount", "--net", "true"}).exitStatus != 0) {
      GTEST_SKIP() << "unshare cannot create mount and network namespaces here";
    }
    std::string pattern = ::testing::TempDir() + "daemon-start-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    outDir_ = pattern;
  }
  void TearDown() override {
    if (!outDir_.empty()) {
      fs::remove_all(outDir_);
    }
  }

  // The daemon's log after it announced that it runs.
  std::string startDaemon(const std::vector<std::string> &daemonArgs) {
    std::vector<std::string> argv = {QM_SANDBOX_SCRIPT, "/bin/sh",           "-c",
                                     startAndCollect,   "start-and-collect", outDir_.string(),
                                     QM_DAEMON_PATH};
    argv.insert(argv.end(), daemonArgs.begin(), daemonArgs.end());
    const Outcome outcome = run(argv);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    std::ifstream in(outDir_ / "daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path outDir_;
};

TEST_F(DaemonStartTest, LogsStampedBannerThenRunningLine) {
  const std::string log = startDaemon({});
  std::istringstream lines(log);
  int bannerAt = -1;
  int runningAt = -1;
  int index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    const auto text = afterStamp(line);
    if (bannerAt < 0 && text == "QuillmarchDaemon starting (CORVANTA-DAEMON-NO-RESOLVER-QM-V1)") {
      bannerAt = index;
    }
    if (runningAt < 0 && text && isRunningLine(*text)) {
      runningAt = index;
    }
  }
  EXPECT_GE(bannerAt, 0) << log;
  EXPECT_GT(runningAt, bannerAt) << log;
}

// Only the first argument selects the removal finisher; an argument the
// daemon does not take starts nothing at all: no log, no lock, no socket.
TEST_F(DaemonStartTest, AnArgumentItDoesNotTakeIsAUsageErrorThatStartsNothing) {
  const Outcome outcome =
      run({QM_SANDBOX_SCRIPT, "/bin/sh", "-c",
           "QUILLMARCH_DAEMON_MODE=dev timeout -s KILL 30 \"$0\" --quiet --finish-removal; "
           "status=$?; "
           "ls /var/log /var/run; exit $status",
           QM_DAEMON_PATH});
  EXPECT_EQ(outcome.exitStatus, 64) << outcome.output;
  EXPECT_NE(outcome.output.find("quillmarch-daemon: unknown argument '--quiet'\nusage: "),
            std::string::npos)
      << outcome.output;
  for (const char *absent : {"finish-removal:", "QuillmarchDaemon", "quillmarch-daemon.dev.log",
                             "com.corvanta.daemon.dev"}) {
    EXPECT_EQ(outcome.output.find(absent), std::string::npos) << absent << "\n" << outcome.output;
  }
}

TEST_F(DaemonStartTest, FinishRemovalAsFirstArgumentRefusesAProgramThatIsNotTheInstalledOne) {
  const Outcome outcome = run({QM_SANDBOX_SCRIPT, "env", "QUILLMARCH_DAEMON_MODE=dev",
                               QM_DAEMON_PATH, "--finish-removal", "ignored"});
  EXPECT_EQ(outcome.exitStatus, 2) << outcome.output;
  EXPECT_NE(outcome.output.find("finish-removal: refusing: running from "), std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find(", not /Library/PrivilegedHelperTools/com.corvanta.daemon.dev"),
            std::string::npos)
      << outcome.output;
  EXPECT_EQ(outcome.output.find("QuillmarchDaemon starting"), std::string::npos) << outcome.output;
}

// The daemon's statuses as its page lists them, each provoked, inside the
// sandbox in dev mode: the program is $0 of each script. `up` waits until the
// daemon started as $1 announced that it runs.
constexpr const char *untilUp = R"sh(
up() {
  polls=0
  while ! grep -q ' running (pid ' /var/log/quillmarch-daemon.dev.log 2>/dev/null; do
    kill -0 "$1" 2>/dev/null && [ $polls -lt 600 ] || { echo "never came up"; exit 90; }
    sleep 0.05
    polls=$((polls + 1))
  done
}
export QUILLMARCH_DAEMON_MODE=dev
)sh";

struct ProvokedStatus {
  const char *name;
  const char *script;
  const char *listedAs; // its line on the page: a number or "other"
  int status;
};

const ProvokedStatus provokedStatuses[] = {
    {"stopped by SIGTERM at rest",
     R"(timeout -s KILL 60 "$0" & pid=$!; up $pid; kill -TERM $pid; wait $pid)", "0", 0},
    {"stopped by a terminal's SIGINT",
     R"(env --default-signal=INT timeout -s KILL 60 "$0" & pid=$!; up $pid; kill -INT $pid;
        wait $pid)",
     "0", 0},
    {"finish-removal with none due",
     R"(mkdir -p /Library/PrivilegedHelperTools '/Library/Application Support'
        program=/Library/PrivilegedHelperTools/com.corvanta.daemon.dev
        cp "$0" $program && timeout -s KILL 60 $program --finish-removal)",
     "0", 0},
    {"an argument it does not take", R"(timeout -s KILL 60 "$0" --quiet)", "64", 64},
    {"its lock file cannot be made",
     R"(mount -t tmpfs -o ro qm-read-only /var/run && timeout -s KILL 60 "$0")", "73", 73},
    {"another daemon of its mode runs",
     R"(timeout -s KILL 60 "$0" & pid=$!; up $pid; timeout -s KILL 60 "$0"; status=$?
        kill -TERM $pid; wait $pid; exit $status)",
     "75", 75},
    {"finish-removal from another program than the installed one",
     R"(timeout -s KILL 60 "$0" --finish-removal)", "other", 2},
};

// Each status the page lists is one the daemon gives, as the page says; and
// what it prints on a person's terminal holds none of its internal lines.
TEST_F(DaemonStartTest, GivesEachStatusItsPageListsAndNoInternalLinesOnTheTerminal) {
  const Outcome help = run({QM_DAEMON_PATH, "--help"});
  ASSERT_EQ(help.exitStatus, 0) << help.output;
  const auto section = help.output.find("Exit status:\n");
  ASSERT_NE(section, std::string::npos) << help.output;
  std::set<std::string> listed;
  std::istringstream lines(help.output.substr(section));
  for (std::string line; std::getline(lines, line);) {
    std::smatch code;
    if (std::regex_match(line, code, std::regex(R"(  ([0-9]+|other)  .*)"))) {
      listed.insert(code[1]);
    }
  }
  std::set<std::string> provoked;
  for (const ProvokedStatus &c : provokedStatuses) {
    provoked.insert(c.listedAs);
    const Outcome outcome =
        run({QM_SANDBOX_SCRIPT, "/bin/sh", "-c", std::string(untilUp) + c.script, QM_DAEMON_PATH});
    EXPECT_EQ(outcome.exitStatus, c.status) << c.name << "\n" << outcome.output;
    EXPECT_EQ(outcome.output.find("crash-report:"), std::string::npos) << c.name << "\n"
                                                                       << outcome.output;
  }
  EXPECT_EQ(provoked, listed) << help.output;
}

} // namespace
} // namespace qm
