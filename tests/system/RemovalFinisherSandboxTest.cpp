// The real finisher ("--finish-removal") run from its installed path inside
// the sandbox, over recorder stand-ins for the service manager and the notice
// command, a test password file and tmpfs homes and unit folder.

#include "support/SandboxedTest.h"
#include "system/removal/RemovalSandbox.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using testing::readText;
using testing::waitFor;
using namespace testing::removal;

bool entryExists(const fs::path &path) { return fs::exists(fs::symlink_status(path)); }

struct FinisherRun {
  pid_t pid = -1;
  int wait() const {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
};

FinisherRun startFinisher() {
  FinisherRun run;
  // Laid out before fork: the child may not allocate.
  const std::vector<const char *> environment{"QUILLMARCH_DAEMON_MODE=dev",
                                              "PATH=/usr/bin:/bin:/usr/sbin:/sbin", nullptr};
  run.pid = ::fork();
  if (run.pid == 0) {
    ::execle(installedDaemon.c_str(), installedDaemon.c_str(), "--finish-removal", nullptr,
             environment.data());
    ::_exit(127);
  }
  return run;
}

class RemovalFinisherSandboxTest : public PrivateRemovalSandboxTest {
protected:
  void prepareInside() override {
    ASSERT_NO_FATAL_FAILURE(plantConsoleUserAda());
    ASSERT_NO_FATAL_FAILURE(installRecorder("/usr/bin/systemctl", "systemctl"));
    plant(work / "show",
          "LoadState=loaded\nActiveState=active\nExecStart={ path=" + installedDaemon.string() +
              " ; argv[]=" + installedDaemon.string() + " ; ignore_errors=no }\n");
    installDaemon();
    plant(statePath, "{}");
    plant(stateDir / "lock_in_queue.json", "[]");
    plant(stateDir / "enrolled", "");
    plant(markerPath, R"({"v":5,"flavour":"dev","phase":"removing","actionIds":[1],)"
                      R"("checkpoints":{},"acks":{}})");
    // The app's folders, and the storage its web view names after the program.
    for (const char *folder :
         {".local/share/com.corvanta.QuillmarchMac.dev", ".config/com.corvanta.QuillmarchMac.dev",
          ".local/share/quillmarch-app/storage", ".cache/quillmarch-app"}) {
      plant(adaHome / folder / "file", "x");
    }
    fs::create_directories(adaHome / "elsewhere");
    fs::create_directories(adaHome / ".cache");
    fs::create_directory_symlink(adaHome / "elsewhere",
                                 adaHome / ".cache/com.corvanta.QuillmarchMac.dev");
    for (const auto &entry : fs::recursive_directory_iterator(adaHome)) {
      ::lchown(entry.path().c_str(), 1000, 1000);
    }
    ::chown(adaHome.c_str(), 1000, 1000);
  }
};

TEST_F(RemovalFinisherSandboxTest, AKilledRunIsFinishedByTheNextAndLeavesOnlyTheEmptyState) {
  if (!inside) {
    return;
  }
  // The first run is killed while it stops the service: nothing is removed yet.
  plant(work / "hold", "");
  const FinisherRun first = startFinisher();
  ASSERT_TRUE(waitFor(30, [] {
    return readText(work / "systemctl.log").value_or("").find("disable") != std::string::npos;
  }));
  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(first.wait(), -SIGKILL);
  EXPECT_TRUE(entryExists(markerPath));
  EXPECT_TRUE(entryExists(statePath));
  fs::remove(work / "hold");

  // The service is gone now; the next run finishes the removal.
  plant(work / "show", "LoadState=not-found\nActiveState=inactive\nExecStart=\n");
  EXPECT_EQ(startFinisher().wait(), 0);

  EXPECT_TRUE(onlyTheEmptyFilterStateLeft());
  for (const fs::path &gone :
       {markerPath, unitFile, installedDaemon,
        adaHome / ".local/share/com.corvanta.QuillmarchMac.dev",
        adaHome / ".config/com.corvanta.QuillmarchMac.dev", adaHome / ".local/share/quillmarch-app",
        adaHome / ".cache/quillmarch-app"}) {
    EXPECT_FALSE(entryExists(gone)) << gone;
  }
  // A linked folder is refused, and what it points to stays.
  EXPECT_TRUE(entryExists(adaHome / ".cache/com.corvanta.QuillmarchMac.dev"));
  EXPECT_TRUE(fs::exists(adaHome / "elsewhere"));

  const std::string systemctl = readText(work / "systemctl.log").value_or("");
  EXPECT_NE(systemctl.find("disable --now -- com.corvanta.QuillmarchMac.Sievelark.service"),
            std::string::npos)
      << systemctl;
  EXPECT_NE(systemctl.find("daemon-reload"), std::string::npos) << systemctl;
  const std::string notice = readText(work / "runuser.log").value_or("");
  EXPECT_NE(notice.find("-u ada"), std::string::npos) << notice;
  EXPECT_NE(notice.find("/usr/bin/notify-send"), std::string::npos) << notice;
}

} // namespace
} // namespace qm
