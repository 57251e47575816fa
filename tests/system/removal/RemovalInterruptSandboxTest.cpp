// A committed removal whose finisher dies at any of its steps: the real
// finisher, installed at the service's own paths inside the sandbox, is
// stopped as a step begins and killed there with SIGKILL. Then either a boot
// of the sandbox's stand-in service manager (it starts every enabled unit and
// nothing else) or scripts/uninstall must carry the removal to its one end
// state.

#include "daemon/dns/FilterStateWriter.h"
#include "support/SandboxedTest.h"
#include "system/removal/RemovalSandbox.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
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
using testing::runCommand;
using testing::waitFor;
using testing::removal::bindOver;
using testing::removal::finisherRunning;
using testing::removal::installRecorder;
using testing::removal::plant;
using testing::removal::work;

// The production flavour's paths: scripts/uninstall knows only those.
const fs::path supportDir = "/Library/Application Support";
const fs::path stateDir = supportDir / "Quillmarch";
const fs::path markerPath = supportDir / "Quillmarch.removing";
const fs::path lockPath = supportDir / "Quillmarch.removal.lock";
const fs::path programFolder = "/Library/PrivilegedHelperTools";
const fs::path program = programFolder / "com.corvanta.daemon";
const fs::path units = "/etc/systemd/system";
const std::string daemonUnit = "com.corvanta.daemon.service";
const std::string resumeUnit = "com.corvanta.daemon.finish-removal.service";
const std::string filterUnit = "com.corvanta.QuillmarchMac.Sievelark.service";
const fs::path services = "/run/qm-services";
const std::string markerText =
    R"({"v":5,"flavour":"prod","phase":"removing","actionIds":[1],"checkpoints":{},"acks":{}})";

struct User {
  const char *name;
  unsigned uid;
};
const User users[] = {{"ada", 1000}, {"bob", 1001}};

fs::path homeOf(const User &user) { return fs::path("/home") / user.name; }

// The app's folders, and its login item.
const std::vector<std::string> appFolders = {
    ".local/share/com.corvanta.QuillmarchMac", ".cache/com.corvanta.QuillmarchMac",
    ".config/com.corvanta.QuillmarchMac", ".config/autostart/com.corvanta.QuillmarchMac.desktop"};

bool entryExists(const fs::path &path) { return fs::exists(fs::symlink_status(path)); }

void clearFolder(const fs::path &folder) {
  std::error_code ignored;
  for (const auto &entry : fs::directory_iterator(folder, ignored)) {
    fs::remove_all(entry.path(), ignored);
  }
}

testing::CommandOutcome systemctl(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv{"/usr/bin/systemctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runCommand(argv);
}

bool daemonRunning() {
  auto pid = readText(services / (daemonUnit + ".pid"));
  if (!pid || pid->empty()) {
    return false;
  }
  pid->erase(pid->find_last_not_of('\n') + 1);
  const auto stat = readText("/proc/" + *pid + "/stat");
  return stat && stat->find(") Z ") == std::string::npos;
}

// The finisher as the coordinator starts it, stopped where `step` begins.
class StoppedFinisher {
public:
  explicit StoppedFinisher(const std::string &step) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string stopAt = "QM_FINISHER_STOP_AT=" + step;
      const std::string log = (work / "finisher.log").string();
      ::freopen(log.c_str(), "a", stderr);
      ::execle(program.c_str(), program.c_str(), "--finish-removal", nullptr,
               std::vector<const char *>{"QUILLMARCH_DAEMON_MODE=prod",
                                         "PATH=/usr/bin:/bin:/usr/sbin:/sbin", stopAt.c_str(),
                                         nullptr}
                   .data());
      ::_exit(127);
    }
  }
  // True once it stopped itself at its step; then it is killed there.
  bool killAtStep() {
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
      return false;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

private:
  pid_t pid_ = -1;
};

class RemovalInterruptSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::enterSandbox(inside, "QM_REMOVAL_INTERRUPT_TEST_INNER", QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    // Everything scripts/uninstall may remove or update lives on tmpfs here.
    for (const char *folder : {"/etc/systemd/system", "/home", "/usr/libexec", "/usr/local",
                               "/usr/share/applications", "/usr/share/polkit-1"}) {
      if (fs::is_directory(folder)) {
        ASSERT_EQ(::mount("qm-test", folder, "tmpfs", 0, "mode=0755"), 0) << folder;
      }
    }
    fs::create_directories(work);
    ASSERT_NO_FATAL_FAILURE(bindOver("/usr/bin/systemctl",
                                     fs::path(QM_SOURCE_DIR) / "tests/support/sandbox-systemctl"));
    if (fs::exists("/usr/bin/systemd-run")) {
      ASSERT_NO_FATAL_FAILURE(bindOver(
          "/usr/bin/systemd-run", fs::path(QM_SOURCE_DIR) / "tests/support/sandbox-systemd-run"));
    }
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    std::string group = "root:x:0:\n";
    for (const User &user : users) {
      const std::string id = std::to_string(user.uid);
      passwd += std::string(user.name) + ":x:" + id + ":" + id + "::" + homeOf(user).string() +
                ":/bin/sh\n";
      group += std::string(user.name) + ":x:" + id + ":\n";
    }
    plant(work / "passwd", passwd);
    plant(work / "group", group);
    ASSERT_NO_FATAL_FAILURE(bindOver("/etc/passwd", work / "passwd"));
    ASSERT_NO_FATAL_FAILURE(bindOver("/etc/group", work / "group"));
    // Ada is at the screen; her notices are recorded, not shown.
    plant("/run/systemd/seats/seat0", "ACTIVE=c1\n");
    plant("/run/systemd/sessions/c1", "UID=1000\nCLASS=user\nTYPE=x11\n");
    ASSERT_NO_FATAL_FAILURE(installRecorder("/usr/sbin/runuser", "runuser"));
  }

  // An installed, enrolled service whose removal the backend committed and
  // the coordinator moved to its last phase; both users have app folders.
  static void installCommittedRemoval() {
    for (const fs::path &folder : {fs::path("/Library"), units, fs::path("/home"), services}) {
      clearFolder(folder);
    }
    fs::create_directories(programFolder);
    fs::copy_file(QM_DAEMON_PATH, program);
    fs::permissions(program, fs::perms(0755));
    plant(units / daemonUnit, "[Service]\nExecStart=" + program.string() +
                                  "\n\n[Install]\nWantedBy=multi-user.target\n");
    plant(units / filterUnit, "[Service]\nExecStart=/usr/libexec/quillmarch/sievelark\n");
    for (const std::string &unit : {daemonUnit, filterUnit}) {
      ASSERT_EQ(systemctl({"enable", "--", unit}).exitStatus, 0) << unit;
    }
    // The service runs, as it does when its coordinator starts the finisher;
    // a sleeping process stands in for it, so no coordinator of its own races
    // the finisher under test.
    const auto started =
        runCommand({"/bin/sh", "-c", "setsid sleep 600 >/dev/null 2>&1 & echo $!"});
    plant(services / (daemonUnit + ".pid"), started.output);
    ASSERT_TRUE(daemonRunning());
    plant(stateDir / "state.json", "{}");
    plant(stateDir / "lock_in_queue.json", "[]");
    plant(stateDir / "enrolled", "");
    plant(markerPath, markerText);
    plant("/var/log/quillmarch-daemon.log", "log");
    for (const User &user : users) {
      for (const std::string &item : appFolders) {
        plant(item.ends_with(".desktop") ? homeOf(user) / item : homeOf(user) / item / "file", "x");
      }
      for (const auto &entry : fs::recursive_directory_iterator(homeOf(user))) {
        ::lchown(entry.path().c_str(), user.uid, user.uid);
      }
      ::chown(homeOf(user).c_str(), user.uid, user.uid);
    }
    fs::remove(work / "finisher.log");
  }

  // The removal ended: the marker, every unit and the program gone, every
  // user's app folders gone, the lock and the empty program folder gone, and
  // only the EMPTY filter state left.
  static void expectTheEndState() {
    for (const fs::path &gone :
         {markerPath, lockPath, program, programFolder, units / daemonUnit, units / resumeUnit,
          units / filterUnit, services / (daemonUnit + ".enabled"),
          services / (resumeUnit + ".enabled"), services / (filterUnit + ".enabled"),
          fs::path("/var/log/quillmarch-daemon.log")}) {
      EXPECT_FALSE(entryExists(gone)) << gone;
    }
    for (const User &user : users) {
      for (const std::string &folder : appFolders) {
        EXPECT_FALSE(entryExists(homeOf(user) / folder)) << homeOf(user) / folder;
      }
    }
    std::vector<std::string> left;
    for (const auto &entry : fs::recursive_directory_iterator("/Library")) {
      left.push_back(entry.path().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"/Library/Application Support", stateDir.string(),
                                              (stateDir / "filter_state.json").string()}));
    EXPECT_TRUE(FilterStateWriter::isEmptyTerminal((stateDir / "filter_state.json").string()));
    EXPECT_FALSE(daemonRunning());
  }

  // A committed removal whose finisher was killed as `step` began.
  static void interruptAt(const char *step) {
    ASSERT_NO_FATAL_FAILURE(installCommittedRemoval());
    StoppedFinisher finisher(step);
    ASSERT_TRUE(finisher.killAtStep()) << finisherLog();
    ASSERT_TRUE(entryExists(program)) << "the program must outlive the kill";
  }

  static std::string finisherLog() {
    return readText(work / "finisher.log").value_or("") +
           readText("/var/log/qm-services/" + resumeUnit + ".log").value_or("");
  }

  bool inside = false;
};

// Every step the finisher may die at, in its order.
const char *const steps[] = {"R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8", "R9", "R10", "R11"};

TEST_F(RemovalInterruptSandboxTest, AFinisherKilledAtAnyStepIsFinishedByTheNextBoot) {
  if (!inside) {
    return;
  }
  for (const char *step : steps) {
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(interruptAt(step));

    ASSERT_EQ(systemctl({"sandbox-boot"}).exitStatus, 0);
    EXPECT_TRUE(waitFor(60, [] {
      return !entryExists(markerPath) && !entryExists(program) && !finisherRunning() &&
             !daemonRunning();
    })) << finisherLog();
    expectTheEndState();
    // A second boot finds nothing to start.
    EXPECT_EQ(systemctl({"sandbox-boot"}).exitStatus, 0);
    EXPECT_FALSE(finisherRunning());
  }
}

TEST_F(RemovalInterruptSandboxTest, UninstallFinishesAFinisherKilledAtAnyStep) {
  if (!inside) {
    return;
  }
  for (const char *step : steps) {
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(interruptAt(step));

    const auto uninstalled = runCommand({std::string(QM_SOURCE_DIR) + "/scripts/uninstall"});
    EXPECT_EQ(uninstalled.exitStatus, 0) << uninstalled.output;
    EXPECT_NE(uninstalled.output.find("uninstall: the service's finisher completed the removal"),
              std::string::npos)
        << uninstalled.output;
    expectTheEndState();
  }
}

TEST_F(RemovalInterruptSandboxTest, UninstallSaysWhatComesOfAMarkerItCannotFinish) {
  if (!inside) {
    return;
  }
  const auto uninstall = [] {
    return runCommand({std::string(QM_SOURCE_DIR) + "/scripts/uninstall"});
  };

  // An empty marker planted by root beside an installed service is no
  // removal: nothing is removed, and nothing is said to resume.
  ASSERT_NO_FATAL_FAILURE(installCommittedRemoval());
  plant(markerPath, "");
  const auto planted = uninstall();
  EXPECT_EQ(planted.exitStatus, 75) << planted.output;
  EXPECT_EQ(planted.output.find("resumes at"), std::string::npos) << planted.output;
  EXPECT_NE(planted.output.find("so nothing was removed and nothing resumes by itself"),
            std::string::npos)
      << planted.output;
  for (const fs::path &kept : {program, units / daemonUnit, stateDir / "state.json", markerPath}) {
    EXPECT_TRUE(entryExists(kept)) << kept;
  }
  EXPECT_FALSE(entryExists(units / resumeUnit));

  // A marker left once the service is gone is cleared, and said so.
  ASSERT_NO_FATAL_FAILURE(installCommittedRemoval());
  for (const std::string &unit : {daemonUnit, filterUnit}) {
    systemctl({"disable", "--now", "--", unit});
    fs::remove(units / unit);
  }
  fs::remove(program);
  fs::remove("/var/log/quillmarch-daemon.log");
  fs::remove_all(stateDir);
  ASSERT_TRUE(FilterStateWriter::write(FilterStateWriter::emptyTerminal(), stateDir.string(),
                                       [](std::string_view) {}));
  fs::remove(stateDir / ".filter_state.json.lock");
  for (const User &user : users) {
    fs::remove_all(homeOf(user));
  }
  const auto leftover = uninstall();
  EXPECT_EQ(leftover.exitStatus, 0) << leftover.output;
  EXPECT_NE(leftover.output.find("uninstall: removed " + markerPath.string() +
                                 ", left without the service's unit"),
            std::string::npos)
      << leftover.output;
  expectTheEndState();
}

} // namespace
} // namespace qm
