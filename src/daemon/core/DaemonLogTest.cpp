#include "daemon/core/DaemonLog.h"

#include "base/files/Descriptor.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/linux/LinuxLogFiles.h"
#include "platform/linux/LinuxUsers.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

// The log over this machine's files and group database.
bool installOnThisMachine(const std::string &path, std::shared_ptr<const platform::Clocks> clocks) {
  return DaemonLog::install(path, path + ".lost", std::move(clocks),
                            std::make_shared<platform::LinuxLogFiles>(), platform::LinuxUsers());
}

// In a forked child: installs the log with the wall clock at
// 2026-01-31T08:15:02.417Z, or exits with code 3.
void installAtFixedTimeOrExit(const std::string &path) {
  auto clocks = std::make_shared<platform::FakeClocks>();
  clocks->setWallNs(1'769'847'302'417'000'000);
  if (!installOnThisMachine(path, clocks)) {
    std::_Exit(3);
  }
}

class DaemonLogDeathTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "daemon-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// Installation redirects the process's own stdout and stderr, so it runs in a
// forked child process that then exits through the exit handler.
TEST_F(DaemonLogDeathTest, CapturesStdoutAndStderrAndDrainsAtExit) {
  const std::string path = (dir_ / "daemon.log").string();
  EXPECT_EXIT(
      {
        // Runs after the log's own exit handler: other threads may still
        // open files then, so fd 1 and fd 2 must not have been freed.
        std::atexit([] {
          if (::fcntl(STDOUT_FILENO, F_GETFD) == -1 || ::fcntl(STDERR_FILENO, F_GETFD) == -1) {
            std::_Exit(4);
          }
        });
        installAtFixedTimeOrExit(path);
        std::fputs("banner\n", stdout);
        std::fflush(stdout);
        // Line-buffered stderr holds the unterminated tail until exit.
        std::fputs("first\nunterminated tail", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[2026-01-31T08:15:02.417Z] banner\n"
                        "[2026-01-31T08:15:02.417Z] first\n"
                        "[2026-01-31T08:15:02.417Z] unterminated tail\n");
}

// A parent may start the daemon with its standard descriptors closed; the
// log must still hold each line once, never feeding on itself.
TEST_F(DaemonLogDeathTest, StartedWithClosedStandardDescriptorsLogsEachLineOnce) {
  const std::vector<std::vector<int>> closedSets = {{STDERR_FILENO},
                                                    {STDOUT_FILENO, STDERR_FILENO},
                                                    {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
  for (const auto &closed : closedSets) {
    const std::string path = (dir_ / ("daemon-" + std::to_string(closed.size()) + ".log")).string();
    EXPECT_EXIT(
        {
          for (int fd : closed) {
            ::close(fd);
          }
          installAtFixedTimeOrExit(path);
          std::fputs("one line\n", stderr);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[2026-01-31T08:15:02.417Z] one line\n") << closed.size();
  }
}

// Under systemd fd 2 is the journal's stream, named by JOURNAL_STREAM: each
// line goes there too, with its priority, and the file stays as it was.
TEST_F(DaemonLogDeathTest, CopiesEveryLineToTheJournalStreamThatStandardErrorWas) {
  const struct {
    const char *name;
    bool named; // JOURNAL_STREAM names the stream handed in as fd 2
    std::string journal;
  } cases[] = {
      {"named", true, "<6>banner\n<3>ENFORCEMENT-HEALTH state.json write FAILED\n<6>last\n"},
      {"another file", false, ""},
  };
  for (const auto &c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    files::Descriptor journalRead(ends[0]);
    files::Descriptor journalWrite(ends[1]);
    struct stat stream {};
    ASSERT_EQ(::fstat(journalWrite.get(), &stream), 0);
    const std::string variable = std::to_string(stream.st_dev) + ":" +
                                 std::to_string(c.named ? stream.st_ino : stream.st_ino + 1);
    const std::string path = (dir_ / (std::string(c.name) + ".log")).string();
    EXPECT_EXIT(
        {
          ::dup2(journalWrite.get(), STDERR_FILENO);
          ::setenv(DaemonLog::journalStreamVariable, variable.c_str(), 1);
          installAtFixedTimeOrExit(path);
          std::fputs("banner\n", stdout);
          std::fflush(stdout);
          std::fputs("ENFORCEMENT-HEALTH state.json write FAILED\nlast\n", stderr);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    journalWrite.reset();
    std::string received;
    char buffer[512];
    for (ssize_t n; (n = ::read(journalRead.get(), buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
    journalRead.reset();
    EXPECT_EQ(received, c.journal) << c.name;

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[2026-01-31T08:15:02.417Z] banner\n"
                          "[2026-01-31T08:15:02.417Z] ENFORCEMENT-HEALTH state.json write FAILED\n"
                          "[2026-01-31T08:15:02.417Z] last\n")
        << c.name;
  }
}

TEST_F(DaemonLogDeathTest, FailedInstallLeavesTheDescriptorsInPlace) {
  struct stat before {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);

  EXPECT_FALSE(installOnThisMachine((dir_ / "missing" / "daemon.log").string(),
                                    std::make_shared<platform::FakeClocks>()));

  struct stat after {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);
}

} // namespace
} // namespace qm
