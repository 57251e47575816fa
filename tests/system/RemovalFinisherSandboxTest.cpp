// The real finisher ("--finish-removal") run from its installed path inside
// the sandbox, over recorder stand-ins for the service manager and the notice
// command, a test password file and tmpfs homes and unit folder.

#include "daemon/dns/FilterStateWriter.h"
#include "support/SandboxedTest.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::waitFor;

constexpr const char *innerVariable = "QM_REMOVAL_FINISHER_TEST_INNER";
const fs::path installed = "/Library/PrivilegedHelperTools/com.corvanta.daemon.dev";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path markerPath = "/Library/Application Support/Quillmarch.dev.removing";
const fs::path unitFile = "/etc/systemd/system/com.corvanta.daemon.dev.service";
const fs::path home = "/home/ada";
const fs::path work = "/run/finisher-test";

void plant(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool entryExists(const fs::path &path) { return fs::exists(fs::symlink_status(path)); }

void bindOver(const fs::path &target, const fs::path &source) {
  ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
}

// A stand-in that appends its arguments to "<work>/<name>.log" and answers
// "show" with the reading in "<work>/show" (gone by default); "disable"
// waits while "<work>/hold" exists.
void installRecorder(const fs::path &target, const std::string &name) {
  const fs::path script = work / (name + ".sh");
  plant(script, "#!/bin/sh\n"
                "echo \"$*\" >> " +
                    (work / (name + ".log")).string() +
                    "\n"
                    "case \"$1\" in\n"
                    "show) cat " +
                    (work / "show").string() +
                    " ;;\n"
                    "disable) while [ -e " +
                    (work / "hold").string() +
                    " ]; do sleep 0.05; done ;;\n"
                    "esac\n"
                    "exit 0\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  bindOver(target, script);
}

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
  run.pid = ::fork();
  if (run.pid == 0) {
    ::execle(installed.c_str(), installed.c_str(), "--finish-removal", nullptr,
             std::vector<const char *>{"QUILLMARCH_DAEMON_MODE=dev",
                                       "PATH=/usr/bin:/bin:/usr/sbin:/sbin", nullptr}
                 .data());
    ::_exit(127);
  }
  return run;
}

class RemovalFinisherSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    // Everything below lives in this sandbox's mount namespace only.
    for (const char *folder : {"/etc/systemd/system", "/home"}) {
      ASSERT_EQ(::mount("qm-test", folder, "tmpfs", 0, "mode=0755"), 0) << folder;
    }
    fs::create_directories(work);
    plant(work / "passwd", "root:x:0:0:root:/root:/bin/sh\n"
                           "ada:x:1000:1000:Ada:/home/ada:/bin/sh\n");
    plant(work / "group", "root:x:0:\nada:x:1000:\n");
    bindOver("/etc/passwd", work / "passwd");
    bindOver("/etc/group", work / "group");
    installRecorder("/usr/bin/systemctl", "systemctl");
    installRecorder("/usr/sbin/runuser", "runuser");
    plant(work / "show",
          "LoadState=loaded\nActiveState=active\nExecStart={ path=" + installed.string() +
              " ; argv[]=" + installed.string() + " ; ignore_errors=no }\n");
    // The console user's graphical session, as logind describes it.
    plant("/run/systemd/seats/seat0", "ACTIVE=c1\n");
    plant("/run/systemd/sessions/c1", "UID=1000\nCLASS=user\nTYPE=x11\n");

    fs::create_directories(installed.parent_path());
    fs::copy_file(QM_DAEMON_PATH, installed);
    fs::permissions(installed,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    plant(unitFile, "[Service]\nExecStart=" + installed.string() + "\n");
    plant(stateDir / "state.json", "{}");
    plant(stateDir / "lock_in_queue.json", "[]");
    plant(stateDir / "enrolled", "");
    plant(markerPath, R"({"v":5,"flavour":"dev","phase":"removing","actionIds":[1],)"
                      R"("checkpoints":{},"acks":{}})");
    for (const char *folder : {".local/share/com.corvanta.QuillmarchMac.dev",
                               ".config/com.corvanta.QuillmarchMac.dev"}) {
      plant(home / folder / "file", "x");
    }
    fs::create_directories(home / "elsewhere");
    fs::create_directories(home / ".cache");
    fs::create_directory_symlink(home / "elsewhere",
                                 home / ".cache/com.corvanta.QuillmarchMac.dev");
    for (const auto &entry : fs::recursive_directory_iterator(home)) {
      ::lchown(entry.path().c_str(), 1000, 1000);
    }
    ::chown(home.c_str(), 1000, 1000);
  }
  bool inside = false;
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
  EXPECT_TRUE(entryExists(stateDir / "state.json"));
  fs::remove(work / "hold");

  // The service is gone now; the next run finishes the removal.
  plant(work / "show", "LoadState=not-found\nActiveState=inactive\nExecStart=\n");
  EXPECT_EQ(startFinisher().wait(), 0);

  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(stateDir)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"filter_state.json"});
  EXPECT_TRUE(FilterStateWriter::isEmptyTerminal(stateDir / "filter_state.json"));
  for (const fs::path &gone :
       {markerPath, unitFile, installed, home / ".local/share/com.corvanta.QuillmarchMac.dev",
        home / ".config/com.corvanta.QuillmarchMac.dev"}) {
    EXPECT_FALSE(entryExists(gone)) << gone;
  }
  // A linked folder is refused, and what it points to stays.
  EXPECT_TRUE(entryExists(home / ".cache/com.corvanta.QuillmarchMac.dev"));
  EXPECT_TRUE(fs::exists(home / "elsewhere"));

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
