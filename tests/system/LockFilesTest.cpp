// The lock files of the daemon and the filter inside the sandbox: flock works
// on a descriptor opened for reading, so any account that could open one
// could hold it and stall the daemon (a witness record that cannot be
// committed through a backend outage). None is another account's to open,
// also when an older install left them wider and nobody opened them then.

#include "base/files/Descriptor.h"
#include "daemon/core/BlockingState.h"
#include "support/ChildProcess.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";
const fs::path filterLog = "/run/qm-lock-files-filter.log";
constexpr uid_t nobodyUid = 65534;

// Every lock file the daemon makes, as an older install left them.
const std::vector<fs::path> knownLockFiles = {
    stateDir / "witness_record_v1.lock", stateDir / ".filter_state.json.lock",
    "/Library/Application Support/Quillmarch.dev.removal.lock",
    "/run/com.corvanta.daemon.dev.lock"};

std::string log() { return testing::readText(logPath).value_or(""); }

// Lock files anywhere the daemon or the filter writes: its state folders and
// the run-time folder (/var/run is /run).
std::set<fs::path> lockFilesFound() {
  std::set<fs::path> found;
  for (const fs::path root : {"/Library", "/run"}) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file(error) && it->path().filename().string().ends_with(".lock")) {
        found.insert(it->path());
      }
    }
  }
  return found;
}

TEST(LockFilesTest, NoLockFileOfTheDaemonOrTheFilterIsAnotherAccountsToOpen) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_LOCK_FILES_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  fs::create_directories(stateDir);
  BlockingState state;
  state.authToken = "system-test-token";
  state.deviceId = "system-test-device";
  state.energy = 10;
  ASSERT_TRUE(BlockingState::writeChecked(state, (stateDir / "state.json").string()));
  for (const auto &path : knownLockFiles) {
    std::ofstream{path};
    fs::permissions(path, fs::perms(0644));
  }

  // Nobody opens each while it is wide, locks it and keeps it.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  files::Descriptor readyRead(ready[0]);
  files::Descriptor readyWrite(ready[1]);
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyUid) != 0 || ::setuid(nobodyUid) != 0) {
      ::_exit(70);
    }
    char held = 0;
    for (const auto &path : knownLockFiles) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      held += fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    }
    [[maybe_unused]] const auto told = ::write(readyWrite.get(), &held, 1);
    ::pause();
    ::_exit(0);
  }
  readyWrite.reset();
  char held = 0;
  ASSERT_EQ(::read(readyRead.get(), &held, 1), 1);
  ASSERT_EQ(held, static_cast<char>(knownLockFiles.size()));

  // The backend is down: the daemon stamps the outage's origin in the witness
  // record under its lock, and again at every failed sync.
  fakes::FakeBackend backend;
  backend.on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::text("down", 503));
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] {
    return log().find("Listening on /var/run/com.corvanta.daemon.dev.sock") != std::string::npos;
  })) << log();
  ASSERT_TRUE(testing::waitFor(20, [] {
    const auto record = testing::readText(stateDir / "witness_record_v1.json");
    return record && record->find("k2OriginMono") != std::string::npos;
  })) << log();
  EXPECT_EQ(log().find("k2_arm_failed"), std::string::npos) << log();

  testing::ChildProcess filter({QM_SIEVELARK_PATH}, {}, filterLog);
  ASSERT_TRUE(testing::waitFor(20, [] {
    return testing::readText(filterLog).value_or("").find("FilterDataProvider started") !=
           std::string::npos;
  })) << testing::readText(filterLog).value_or("(no log)");

  const auto found = lockFilesFound();
  for (const auto &path : knownLockFiles) {
    EXPECT_TRUE(found.contains(path)) << path;
  }
  for (const auto &path : found) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    EXPECT_NE(testing::runCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", "--", "/bin/cat", path.string()})
                  .exitStatus,
              0)
        << path << " opened by nobody";
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  readyRead.reset();
}

} // namespace
} // namespace qm
