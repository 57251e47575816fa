// The administrator helper as root over the real system paths, inside the
// sandbox: tmpfs over the unit folder and the package's program folder, and a
// stand-in systemctl that records every call.

#include "admin-helper/AdminHelper.h"
#include "base/files/FileLock.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SystemdServiceControl.h"
#include "support/SandboxedTest.h"
#include "support/StandInSystemctl.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::runCommand;

// Runs the built helper program and checks what it leaves behind: exit status, file contents and
// modes, and the ordered list of systemctl calls. SetUp enters the sandbox, lays down a fresh
// payload and empties the call record, and each test returns early when it finds itself outside.
// The constants name the paths the tests write to or inspect. Within a test the steps build on
// each other, so a later check often relies on files and recorded calls left by an earlier run.
// The lock test is the exception: it drives AdminHelper in this process with its own callbacks.
constexpr const char *innerVariable = "QM_ADMIN_HELPER_TEST_INNER";
const std::string helperProgram = QM_ADMIN_HELPER_PATH;
const std::string payload = "/usr/libexec/quillmarch/quillmarch-daemon";
const std::string filterProgram = "/usr/libexec/quillmarch/sievelark";
const std::string installed = "/Library/PrivilegedHelperTools/com.corvanta.daemon";
const std::string daemonUnit = "/etc/systemd/system/com.corvanta.daemon.service";
const std::string filterUnit = "/etc/systemd/system/com.corvanta.QuillmarchMac.Sievelark.service";
const std::string stateDir = "/Library/Application Support/Quillmarch";
const std::string marker = "/Library/Application Support/Quillmarch.removing";
const std::string lockFile = "/Library/Application Support/Quillmarch.removal.lock";
const std::string showDaemon =
    "show --property=LoadState,UnitFileState,ActiveState -- com.corvanta.daemon.service";

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes. The explicit chmod makes the mode exact whatever the umask. Opening follows a link, so
// a path that may be one has to be removed first.
void write(const std::string &path, const std::string &text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Hides whatever the folder held before, so files a test needs there must be written after the
// mount. A failed ASSERT leaves this function but not its caller.
void mountTmpfs(const std::string &path, const std::string &options = "mode=0755") {
  fs::create_directories(path);
  ASSERT_EQ(runCommand({"mount", "-t", "tmpfs", "-o", options, "qm-admin-helper", path}).exitStatus,
            0);
}

std::vector<std::string> calls() { return testing::systemctlCalls(); }

// Looks at a link itself rather than its target. A path that does not exist gives all zeros, which
// fails a mode check but equals root's uid, so an owner check needs a mode check beside it.
struct stat statOf(const std::string &path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

class AdminHelperSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    mountTmpfs("/etc/systemd/system");
    mountTmpfs("/usr/libexec");
    ASSERT_TRUE(testing::bindStandInSystemctl());
    ::chmod("/usr/libexec", 0755);
    write(payload, "daemon v2", 0755);
    write(filterProgram, "filter", 0755);
    // Drops the calls recorded so far, so that calls() afterwards shows just what the next helper
    // runs did.
    fs::remove(testing::kSystemctlCallsFile);
  }
  testing::CommandOutcome helper(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{helperProgram};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(argv);
  }
  bool inside = false;
};

TEST_F(AdminHelperSandboxTest, InstallsTheDaemonAndHandsOverACommittedRemoval) {
  if (!inside) {
    return;
  }
  // Nothing is installed yet, so the flag saying that the program was present is left out here and
  // given in the later guarded runs.
  const auto fresh = helper({"--install-daemon", "--marker-was-absent"});
  ASSERT_EQ(fresh.exitStatus, 0) << fresh.output;
  EXPECT_EQ(readText(installed), "daemon v2");
  // The mask drops the file type and keeps setuid, setgid and sticky: a regular file's 0100755
  // becomes 0755, while 0104755 would become 04755 and fail.
  EXPECT_EQ(statOf(installed).st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(installed).st_uid, 0u);
  EXPECT_EQ(statOf(daemonUnit).st_mode & 07777, 0644u);
  // The newlines on both sides make this match a whole line, so a longer path or an added argument
  // fails.
  EXPECT_NE(readText(daemonUnit)->find("\nExecStart=" + installed + "\n"), std::string::npos);
  EXPECT_EQ(statOf(lockFile).st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_directory(stateDir));
  // Compares the whole list in order: the old service is stopped and its state read before the
  // reload, and the unit is enabled last.
  EXPECT_EQ(calls(), (std::vector<std::string>{"disable --now -- com.corvanta.daemon.service",
                                               showDaemon, "daemon-reload",
                                               "enable --now -- com.corvanta.daemon.service"}));

  // A removal that began while the prompt was open: nothing is installed.
  write(payload, "daemon v3", 0755);
  write(marker, "{}", 0600);
  fs::remove(testing::kSystemctlCallsFile);
  const auto guarded = helper({"--install-daemon", "--marker-was-absent", "--program-was-present"});
  EXPECT_EQ(guarded.exitStatus, 77);
  EXPECT_NE(guarded.output.find(AdminHelper::kRemovalBeganText), std::string::npos);
  // The payload is already v3 at this point, so v2 here shows that the refused run copied nothing.
  EXPECT_EQ(readText(installed), "daemon v2");
  EXPECT_TRUE(calls().empty());

  // A marker already there when the app asked: handed over, then installed.
  write(stateDir + "/removal-handover.json", "earlier", 0600);
  write(stateDir + "/removal-requested", "", 0600);
  // Without --marker-was-absent the same marker no longer stops the install.
  const auto handedOver = helper({"--install-daemon"});
  ASSERT_EQ(handedOver.exitStatus, 0) << handedOver.output;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(stateDir + "/removal-requested"));
  EXPECT_EQ(readText(stateDir + "/removal-handover.json"), "earlier");
  int handovers = 0;
  for (const auto &entry : fs::directory_iterator(stateDir)) {
    const std::string name = entry.path().filename();
    // Skips the handover file that was there before the run. What is left must be one new file
    // with the marker's text, so the earlier handover is neither overwritten nor merged.
    if (name.starts_with("removal-handover.") && name != "removal-handover.json") {
      EXPECT_EQ(readText(entry.path()), "{}");
      ++handovers;
    }
  }
  EXPECT_EQ(handovers, 1);
  // The guarded run recorded no calls, so the first entry belongs to this run.
  EXPECT_EQ(calls().front(), "disable --now -- com.corvanta.daemon.service");
  EXPECT_EQ(readText(installed), "daemon v3");
}

TEST_F(AdminHelperSandboxTest, RefusesPayloadsOthersCouldChangeAndKeepsTheOldProgram) {
  if (!inside) {
    return;
  }
  write(installed, "old daemon", 0755);
  // Each case spoils one property and then restores it, so a refusal has a single cause. The
  // link's target is itself root's and 0755, which leaves the link as the reason.
  const struct {
    const char *name;
    std::function<void()> spoil;
    std::function<void()> mend;
  } cases[] = {
      {"writable by others", [] { ::chmod(payload.c_str(), 0757); },
       [] { ::chmod(payload.c_str(), 0755); }},
      {"folder writable by group", [] { ::chmod("/usr/libexec/quillmarch", 0775); },
       [] { ::chmod("/usr/libexec/quillmarch", 0755); }},
      {"a link",
       [] {
         write("/usr/libexec/real-daemon", "linked daemon", 0755);
         fs::remove(payload);
         fs::create_symlink("/usr/libexec/real-daemon", payload);
       },
       [] {
         fs::remove(payload);
         write(payload, "daemon v2", 0755);
       }},
      {"not root's", [] { ::chown(payload.c_str(), 1000, 1000); },
       [] { ::chown(payload.c_str(), 0, 0); }},
  };
  // The checks are EXPECTs so that a failing case still reaches mend() and does not spoil the next
  // one.
  for (const auto &c : cases) {
    c.spoil();
    const auto refused =
        helper({"--install-daemon", "--marker-was-absent", "--program-was-present"});
    EXPECT_EQ(refused.exitStatus, AdminHelper::kPayloadRefused) << c.name << refused.output;
    EXPECT_EQ(readText(installed), "old daemon") << c.name;
    EXPECT_FALSE(fs::exists(daemonUnit)) << c.name;
    c.mend();
  }

  // A copy that fails half-way (the folder is full) keeps the old program.
  mountTmpfs("/Library/PrivilegedHelperTools", "mode=0755,size=16k");
  // The new mount covers the program written earlier, so it is written again.
  write(installed, "old daemon", 0755);
  // 64 KiB cannot fit in the 16 KiB folder, so the copy runs out of space after the payload itself
  // has been accepted.
  write(payload, std::string(64 * 1024, 'x'), 0755);
  const auto full = helper({"--install-daemon", "--marker-was-absent", "--program-was-present"});
  EXPECT_EQ(full.exitStatus, AdminHelper::kCannotWrite) << full.output;
  EXPECT_EQ(readText(installed), "old daemon");
  // One entry means that just the old program remains, with no partial copy beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator("/Library/PrivilegedHelperTools"),
                          fs::directory_iterator()),
            1);
}

TEST_F(AdminHelperSandboxTest, WaitsForTheRemovalLockAndGivesUpWith75) {
  if (!inside) {
    return;
  }
  fs::create_directories("/Library/Application Support");
  // Has to stay alive until the helper has returned, since the lock must be busy even to the
  // process that holds it.
  auto held = files::FileLock::acquire(lockFile);
  ASSERT_TRUE(held);
  platform::PosixCommandRunner commands;
  platform::SystemdServiceControl services(commands);
  std::vector<std::string> said;
  // The callbacks return at once and the spoken lines are collected in order, so the message can
  // be checked without reading a child's output.
  AdminHelper::Env env{services,
                       AdminHelperPaths{},
                       [&](std::string_view line) { said.emplace_back(line); },
                       [] { return 0.0; },
                       [](double) {},
                       [] { return 0LL; },
                       1,
                       0};
  EXPECT_EQ(AdminHelper(env).installDaemon({}), AdminHelper::kLockBusy);
  // Comparing the whole vector also checks that the waiting message is said once and not repeated.
  EXPECT_EQ(said, std::vector<std::string>{AdminHelper::kStillRemoving});
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_TRUE(calls().empty());
}

TEST_F(AdminHelperSandboxTest, ActivatesTheFilterAndRemovesItOnlyWithoutTheDaemon) {
  if (!inside) {
    return;
  }
  const auto activated = helper({"--activate-filter"});
  ASSERT_EQ(activated.exitStatus, 0) << activated.output;
  EXPECT_EQ(statOf(filterUnit).st_mode & 07777, 0644u);
  EXPECT_NE(readText(filterUnit)->find("\nExecStart=" + filterProgram + "\n"), std::string::npos);
  const std::string unit = "com.corvanta.QuillmarchMac.Sievelark.service";
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "disable --now -- " + unit,
                         "show --property=LoadState,UnitFileState,ActiveState -- " + unit,
                         "daemon-reload", "enable --now -- " + unit}));

  // A bare unit file is enough to stand for an installed daemon: no daemon was installed in this
  // test.
  write(daemonUnit, "[Unit]\n", 0644);
  fs::remove(testing::kSystemctlCallsFile);
  const auto refused = helper({"--remove-filter"});
  EXPECT_EQ(refused.exitStatus, AdminHelper::kFilterStaysWithDaemon);
  EXPECT_NE(refused.output.find(AdminHelper::kFilterStaysText), std::string::npos);
  EXPECT_TRUE(fs::exists(filterUnit));
  // The refusal comes before any systemctl call, so the running filter is left alone.
  EXPECT_TRUE(calls().empty());

  fs::remove(daemonUnit);
  const auto removed = helper({"--remove-filter"});
  EXPECT_EQ(removed.exitStatus, 0) << removed.output;
  EXPECT_FALSE(fs::exists(filterUnit));
  // The removal ends by reading the unit's state, after its other systemctl calls.
  EXPECT_EQ(calls().back(), "show --property=LoadState,UnitFileState,ActiveState -- " + unit);

  // The install accepts no program path from its caller: an extra argument is a usage error.
  EXPECT_EQ(helper({"--install-daemon", "/tmp/other"}).exitStatus, AdminHelper::kUsage);
}

} // namespace
} // namespace qm
