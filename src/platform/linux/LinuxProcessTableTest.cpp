#include "platform/linux/LinuxProcessTable.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <future>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// A child process that runs `program` once the test lets it go, so the test
// can look at it before and after the exec. Killed and reaped at the end.
class Child {
public:
  explicit Child(std::string program) {
    int gate[2];
    int execDone[2];
    EXPECT_EQ(::pipe(gate), 0);
    EXPECT_EQ(::pipe2(execDone, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte;
      ::close(gate[1]);
      ::close(execDone[0]);
      if (::read(gate[0], &byte, 1) == 1) {
        ::execl(program.c_str(), program.c_str(), "1000", static_cast<char *>(nullptr));
      }
      ::_exit(127);
    }
    ::close(gate[0]);
    ::close(execDone[1]);
    gate_ = gate[1];
    execDone_ = execDone[0];
  }
  ~Child() {
    ::close(gate_);
    ::close(execDone_);
    reap();
  }

  // Returns once the exec has happened (the close-on-exec pipe ends).
  void exec() {
    char byte = 1;
    ASSERT_EQ(::write(gate_, &byte, 1), 1);
    while (::read(execDone_, &byte, 1) > 0) {
    }
  }
  void reap() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int gate_ = -1;
  int execDone_ = -1;
};

TEST(LinuxProcessTableTest, ReadsAChildsStartTimePathAndGroup) {
  LinuxProcessTable table;
  const std::string self = fs::read_symlink("/proc/self/exe");
  Child child("/bin/sleep");
  const auto pids = table.pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());

  const auto start = table.startTimeMicros(child.pid());
  ASSERT_TRUE(start);
  EXPECT_EQ(table.executablePath(child.pid()), self);
  EXPECT_EQ(table.processGroup(child.pid()), ::getpgrp());

  // An exec keeps the process and its start time; only the path changes.
  child.exec();
  EXPECT_EQ(table.startTimeMicros(child.pid()), start);
  EXPECT_EQ(table.executablePath(child.pid()), fs::canonical("/bin/sleep"));
  EXPECT_EQ(table.selfPid(), ::getpid());
}

// The newest pid moves with every process started (other processes of the
// machine may move it too).
TEST(LinuxProcessTableTest, TheNewestPidMovesWhenAProcessStarts) {
  LinuxProcessTable table;
  const auto before = table.newestPid();
  ASSERT_TRUE(before);
  Child child("/bin/sleep");
  const auto started = table.newestPid();
  ASSERT_TRUE(started);
  EXPECT_NE(started, before);
  EXPECT_GE(*started, child.pid()) << "no wrap of the pid space within the test";
}

// What a pid names: a thread of this process, another process, or nothing.
TEST(LinuxProcessTableTest, TellsOwnThreadsFromOtherProcessesAndGonePids) {
  using PidUse = ProcessTable::PidUse;
  LinuxProcessTable table;
  std::promise<pid_t> started;
  std::promise<void> done;
  std::thread thread([&started, finished = done.get_future()]() mutable {
    started.set_value(static_cast<pid_t>(::gettid()));
    finished.wait();
  });
  const pid_t threadId = started.get_future().get();
  EXPECT_EQ(table.pidUse(threadId), PidUse::ownThread);
  EXPECT_EQ(table.pidUse(::getpid()), PidUse::ownThread);
  done.set_value();
  thread.join();

  Child child("/bin/sleep");
  const pid_t childPid = child.pid();
  EXPECT_EQ(table.pidUse(childPid), PidUse::other);
  child.reap();
  EXPECT_EQ(table.pidUse(childPid), PidUse::gone);
}

TEST(LinuxProcessTableTest, AHandleNeverReachesAnotherProcess) {
  LinuxProcessTable table;
  Child child("/bin/sleep");
  child.exec();
  const pid_t pid = child.pid();
  auto handle = table.open(pid);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->startTimeMicros());

  child.reap();
  // Whatever process gets the pid now, the handle names the one that ended.
  EXPECT_EQ(handle->sendSignal(SIGKILL), ESRCH);
}

TEST(LinuxProcessTableTest, ADeletedExecutableKeepsItsName) {
  LinuxProcessTable table;
  const fs::path directory = fs::temp_directory_path() / ("qm-proc-" + std::to_string(::getpid()));
  fs::create_directories(directory);
  for (const std::string name : {"qm-test-sleeper", "qm-test-sleeper (deleted)"}) {
    const fs::path copy = directory / name;
    fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
    Child child(copy.string());
    child.exec();
    if (name == "qm-test-sleeper") {
      fs::remove(copy); // the link now reads "... (deleted)"
    }
    EXPECT_EQ(table.executablePath(child.pid()), copy.string()) << name;
  }
  fs::remove_all(directory);
}


// A child that runs `argv` at once, as `uid` when given, in a process group
// of its own; the group is killed and the child reaped at the end.
class Command {
public:
  explicit Command(std::vector<std::string> argv, std::optional<uid_t> uid = std::nullopt) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
        ::_exit(126);
      }
      std::vector<char *> words;
      for (auto &word : argv) {
        words.push_back(word.data());
      }
      words.push_back(nullptr);
      ::execv(words[0], words.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Command() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Command(const Command &) = delete;
  Command &operator=(const Command &) = delete;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

bool eventually(const std::function<bool()> &condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The script is found past the options that take an argument, read as the
// interpreter that runs reads them.
TEST(LinuxProcessTableTest, AScriptIsFoundPastTheInterpretersOptions) {
  LinuxProcessTable table;
  const fs::path folder = fs::temp_directory_path() / ("qm-script-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path script = folder / "app.sh";
  std::ofstream(script) << "sleep 1000\n";
  Command shell({"/bin/bash", "-O", "extglob", "-o", "posix", script.string()});
  ASSERT_TRUE(eventually([&] { return table.scriptPath(shell.pid()).has_value(); }));
  EXPECT_EQ(table.scriptPath(shell.pid()), fs::canonical(script).string());
  fs::remove_all(folder);
}

// A process is a user's only when all its user ids are that user's.
TEST(LinuxProcessTableTest, AProcessRunsAsTheUserOfAllItsIds) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a process as another user";
  }
  LinuxProcessTable table;
  Command root({"/bin/sleep", "1000"});
  Command user({"/bin/sleep", "1000"}, 4242);
  ASSERT_TRUE(eventually([&] { return table.userOf(user.pid()) == 4242u; }));
  EXPECT_EQ(table.userOf(root.pid()), 0u);
  EXPECT_EQ(table.userOf(::getpid()), ::geteuid());
  EXPECT_EQ(table.userName(0), "root");
}

} // namespace
} // namespace qm::platform
