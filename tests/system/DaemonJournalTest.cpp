// The real daemon started as systemd starts a service: standard output and
// error are one stream socket, named by JOURNAL_STREAM. Its lines reach that
// stream with their priorities, and its log file as before.

#include "base/BuildVersion.h"
#include "base/files/Descriptor.h"
#include "support/SandboxedTest.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::readText;

// While enterSandbox leaves `inside` false the test returns at once, so the removals under
// /Library and /var/log run only in the sandboxed pass.
constexpr const char *innerVariable = "QM_DAEMON_JOURNAL_TEST_INNER";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const std::string logPath = "/var/log/quillmarch-daemon.dev.log";

// The daemon in dev mode with fd 1 and fd 2 on `stream`.
class JournalledDaemon {
public:
  // `journalStream` becomes JOURNAL_STREAM as given, whether or not it names `stream`. Arguments
  // and environment are built before the fork, which leaves the child just the duplicating and the
  // exec.
  JournalledDaemon(int stream, const std::string &journalStream) {
    testing::installAppStandIn();
    const testing::ExecArgs daemon({QM_DAEMON_PATH}, {{"QUILLMARCH_DAEMON_MODE", "dev"},
                                                      {"QUILLMARCH_API_URL", "http://127.0.0.1:9"},
                                                      {"JOURNAL_STREAM", journalStream}});
    pid_ = ::fork();
    // The test's sockets are close-on-exec; dup2 leaves that flag off its copies, so fds 1 and 2
    // stay open across the exec.
    if (pid_ == 0) {
      ::dup2(stream, STDOUT_FILENO);
      ::dup2(stream, STDERR_FILENO);
      daemon.exec();
    }
  }
  // Waits for the daemon's end, so the next case can delete its folder and log with no writer
  // left. A failed fork leaves -1, which must not reach kill: that would signal every process it
  // may.
  ~JournalledDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  JournalledDaemon(const JournalledDaemon &) = delete;
  JournalledDaemon &operator=(const JournalledDaemon &) = delete;

private:
  pid_t pid_ = -1;
};

// Everything the stream holds now, without waiting.
void drain(int fd, std::string &into) {
  char buffer[4096];
  pollfd ready{fd, POLLIN, 0};
  // A zero timeout makes poll report at once, so the blocking read is reached only when it can
  // return.
  while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return;
    }
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(DaemonJournalTest, EachLogLineAlsoReachesTheJournalStreamWithItsPriority) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const std::string running =
      "QuillmarchDaemon " + std::string(BuildVersion::shortVersion) + " running (pid ";
  const struct {
    const char *label;
    bool named; // JOURNAL_STREAM names the stream the daemon was given
  } cases[] = {{"the journal's stream", true}, {"a variable naming another file", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Both cases share these paths. Left in place, the first case's log would already hold the
    // running line and end the second case's wait too early.
    fs::remove_all(stateDir);
    fs::remove(logPath);
    // An undecodable state.json: an enforcement-health line at boot.
    fs::create_directories(stateDir);
    std::ofstream(stateDir / "state.json") << "not json";
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    files::Descriptor journalEnd(ends[0]);
    files::Descriptor daemonEnd(ends[1]);
    struct stat stream {};
    ASSERT_EQ(::fstat(daemonEnd.get(), &stream), 0);
    // The variable has the form device:inode. For inode 5120 on device 8 the first case gives
    // 8:5120 and the second 8:5121, well formed but naming another file.
    const std::string variable =
        std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino + (c.named ? 0 : 1));
    std::string journal;
    {
      JournalledDaemon daemon(daemonEnd.get(), variable);
      daemonEnd.reset();
      // Draining on each poll keeps a full socket buffer from blocking the daemon. The second case
      // waits for the log alone, since its stream must stay empty.
      EXPECT_TRUE(testing::waitFor(60, [&] {
        drain(journalEnd.get(), journal);
        return readText(logPath).value_or("").find(running) != std::string::npos &&
               (!c.named || journal.find(running) != std::string::npos);
      })) << readText(logPath).value_or("(no log)");
      // Picks up what arrived after the last poll. The destructor stops the daemon after this, so
      // its shutdown lines are not collected.
      drain(journalEnd.get(), journal);
    }
    journalEnd.reset();
    const std::string log = readText(logPath).value_or("");
    EXPECT_NE(log.find("] QuillmarchDaemon starting (CORVANTA-DAEMON-NO-RESOLVER-QM-V1)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] ENFORCEMENT-HEALTH state.json decode FAILED path="), std::string::npos)
        << log;
    if (!c.named) {
      EXPECT_EQ(journal, "");
      continue;
    }
    // The prefixes are syslog levels: 6 is informational, 3 is an error.
    EXPECT_NE(journal.find("<6>QuillmarchDaemon starting (CORVANTA-DAEMON-NO-RESOLVER-QM-V1)\n"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("<3>ENFORCEMENT-HEALTH state.json decode FAILED path=" +
                           (stateDir / "state.json").string()),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("<6>" + running), std::string::npos) << journal;
    // Every line of the stream carries its priority; none carries the file's stamp.
    std::istringstream lines(journal);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("<6>") || line.starts_with("<3>")) << line;
    }
  }
}

} // namespace
} // namespace qm
