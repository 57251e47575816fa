#include "platform/linux/LinuxProcessTable.h"

#include "base/crypto/Sha256.h"
#include "base/files/Descriptor.h"
#include "platform/linux/LinuxProcessTableTestFixture.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace processTesting;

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

// Whatever hides the path, the file that runs is read through the process:
// a memfd, a deleted file, a folder too deep for its path to be read, and a
// program the system's loader or a copy of it runs (after its options, from
// its working folder).
TEST(LinuxProcessTableTest, TheRunningFileIsReadThroughTheProcessHoweverItsPathIsHidden) {
  LinuxProcessTable table;
  const std::string bytes = programBytes();
  const std::string digest = crypto::sha256Hex(bytes);
  const fs::path directory =
      fs::temp_directory_path() / ("qm-running-" + std::to_string(::getpid()));
  fs::create_directories(directory);
  const files::Descriptor top(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  const RunningFile plain = writeProgram(top.get(), "app", bytes);
  const RunningFile deleted = writeProgram(top.get(), "deleted", bytes);

  const files::Descriptor inMemoryFile(::memfd_create("qm-app", 0));
  ASSERT_TRUE(inMemoryFile);
  const int memfd = inMemoryFile.get();
  ASSERT_EQ(::write(memfd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const RunningFile inMemory = fileAt(memfd);

  // More than 4,096 bytes of folders, made one at a time.
  files::Descriptor deep(::dup(top.get()));
  const std::string component(200, 'd');
  for (int level = 0; level < 24; ++level) {
    ASSERT_EQ(::mkdirat(deep.get(), component.c_str(), 0755), 0);
    deep = files::Descriptor(
        ::openat(deep.get(), component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  const RunningFile deepFile = writeProgram(deep.get(), "app", bytes);
  const files::Descriptor deepFolder(::openat(deep.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  struct Case {
    const char *name;
    std::vector<std::string> argv;
    int folder;
    RunningFile file;
    std::string path;
  };
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const Case cases[] = {
      {"plain", {(directory / "app").string(), "1000"}, -1, plain, (directory / "app").string()},
      {"memfd", {"/proc/self/fd/" + std::to_string(memfd), "1000"}, -1, inMemory, "/memfd:qm-app"},
      {"deleted",
       {(directory / "deleted").string(), "1000"},
       -1,
       deleted,
       (directory / "deleted").string()},
      {"deep", {"./app", "1000"}, deepFolder.get(), deepFile, ""},
      {"loader",
       {loader, "--inhibit-cache", "--argv0", "viewer", (directory / "app").string(), "1000"},
       -1,
       plain,
       (directory / "app").string()},
      {"a copy of the loader",
       {(directory / "ld").string(), (directory / "app").string(), "1000"},
       -1,
       plain,
       (directory / "app").string()},
      {"loader from its folder",
       {loader, "--library-path", "/nowhere", "./app", "1000"},
       ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
       plain,
       (directory / "app").string()},
  };
  if (fs::exists(loader)) {
    fs::copy_file(loader, directory / "ld");
  }
  for (const auto &c : cases) {
    if ((c.argv[0] == loader || c.argv[0] == (directory / "ld").string()) && !fs::exists(loader)) {
      continue;
    }
    Started child(c.argv, {.folder = c.folder, .uid = std::nullopt});
    if (c.name == std::string("deleted")) {
      fs::remove(directory / "deleted");
    }
    // The loader maps its program a moment after the exec.
    std::optional<RunningProgram> program;
    qm::testing::waitFor(5, [&] {
      program = table.runningProgram(child.pid());
      return !program || program->file == c.file;
    });
    ASSERT_TRUE(program) << c.name;
    EXPECT_EQ(program->path, c.path) << c.name;
    EXPECT_EQ(program->file, c.file) << c.name;
    EXPECT_EQ(program->file->ownerUid, ::geteuid()) << c.name;
    EXPECT_EQ(table.runningFileSha256(child.pid(), c.file), digest) << c.name;
    RunningFile other = c.file;
    other.size += 1;
    EXPECT_EQ(table.runningFileSha256(child.pid(), other), std::nullopt) << c.name;
  }
  // Too deep for a path: removed from the inside out.
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  EXPECT_FALSE(table.runningProgram(1 << 30));
}

// A process runs every file it maps executable: the program a loader was
// handed as a descriptor, however the descriptor is spelt, is what it runs;
// the loader and the libraries are no program of their own.
TEST(LinuxProcessTableTest, AProgramTheLoaderWasHandedAsADescriptorIsWhatItRuns) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) {
    GTEST_SKIP() << "no loader at " << loader;
  }
  LinuxProcessTable table;
  const fs::path directory = fs::temp_directory_path() / ("qm-fd-" + std::to_string(::getpid()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  const RunningFile app = writeProgramIn(directory, "app", programBytes());
  ASSERT_EQ(::fcntl(handedFd, F_GETFD), -1);
  const std::string number = std::to_string(handedFd);
  // A link of the user's own to the descriptor folder.
  fs::create_symlink("/dev/fd", directory / "fds");
  struct Case {
    std::string operand;
    bool named;
  };
  const Case cases[] = {
      {"/dev/fd/" + number, true},
      {"/proc/self/fd/" + number, true},
      {"//dev//fd/" + number, true},
      {(directory / "fds" / number).string(), false},
  };
  struct stat loaderInfo {};
  ASSERT_EQ(::stat(loader.c_str(), &loaderInfo), 0);
  for (const auto &c : cases) {
    Started child({"/bin/bash", "-c",
                   "exec " + loader + " " + c.operand + " 1000 " + number + "<" +
                       (directory / "app").string()});
    std::optional<RunningProgram> program;
    // The loader maps its program, then the libraries.
    const auto runs = [&] {
      return program && !program->mapped.empty() &&
             (program->file == app ||
              std::ranges::find(program->mapped, app) != program->mapped.end());
    };
    qm::testing::waitFor(5, [&] {
      program = table.runningProgram(child.pid());
      return runs();
    });
    EXPECT_TRUE(runs()) << c.operand;
    ASSERT_TRUE(program) << c.operand;
    if (c.named) {
      EXPECT_EQ(program->file, app) << c.operand;
      EXPECT_EQ(program->path, (directory / "app").string()) << c.operand;
    }
    EXPECT_FALSE(program->mapped.empty()) << c.operand; // the C library at least
    for (const auto &file : program->mapped) {
      EXPECT_FALSE(file.ino == loaderInfo.st_ino &&
                   file.dev == static_cast<std::uint64_t>(loaderInfo.st_dev))
          << c.operand;
    }
  }
  fs::remove_all(directory);
}

// A process is a user's only when all its user ids are that user's.
TEST(LinuxProcessTableTest, AProcessRunsAsTheUserOfAllItsIds) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a process as another user";
  }
  LinuxProcessTable table;
  Started root({"/bin/sleep", "1000"});
  Started user({"/bin/sleep", "1000"}, {.folder = -1, .uid = 4242});
  ASSERT_TRUE(qm::testing::waitFor(5, [&] { return table.userOf(user.pid()) == 4242u; }));
  EXPECT_EQ(table.userOf(root.pid()), 0u);
  EXPECT_EQ(table.userOf(::getpid()), ::geteuid());
  EXPECT_EQ(table.userName(0), "root");
}

// The maps' fingerprint is the one a whole read gives, stays while nothing
// is mapped or let go, and moves when a file is mapped executable.
TEST(LinuxProcessTableMapsTest, TheMapsFingerprintMovesWithAFileMappedExecutable) {
  const LinuxProcessTable table;
  const std::int32_t self = table.selfPid();
  const auto read = table.runningProgram(self);
  ASSERT_TRUE(read && read->mappedSignature);
  const auto before = table.mappedSignature(self);
  ASSERT_TRUE(before);
  EXPECT_EQ(before, read->mappedSignature);
  EXPECT_EQ(table.mappedSignature(self), before);
  void *mapped = mappedTrue(PROT_READ | PROT_EXEC);
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_NE(table.mappedSignature(self), before);
  ::munmap(mapped, 4096);
  EXPECT_EQ(table.mappedSignature(self), before);
}

// The counts of the maps move with a file mapped, and again when it is made
// executable, where the mapped sizes alone stay.
TEST(LinuxProcessTableMapsTest, TheMapsCountsMoveWithAMappingAndWithItsRightToRun) {
  const LinuxProcessTable table;
  const std::int32_t self = table.selfPid();
  ASSERT_TRUE(table.mappedSizes(self));
  const auto before = table.mappedSizes(self);
  EXPECT_EQ(table.mappedSizes(self), before);
  void *mapped = mappedTrue(PROT_READ);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto readable = table.mappedSizes(self);
  EXPECT_NE(readable, before);
  ASSERT_EQ(::mprotect(mapped, 4096, PROT_READ | PROT_EXEC), 0);
  EXPECT_NE(table.mappedSizes(self), readable);
  ::munmap(mapped, 4096);
}

TEST(LinuxProcessTableMapsTest, TheMapsCountsAreReadFromTheStatusText) {
  using Sizes = LinuxProcessTable::MappedSizes;
  const struct {
    const char *what;
    const char *status;
    std::optional<Sizes> sizes;
  } cases[] = {
      {"a process", "Name:\tx\nVmSize:\t  10240 kB\nVmExe:\t  200 kB\nVmLib:\t 3000 kB\n",
       Sizes{10240, 3200}},
      {"a kernel thread", "Name:\tkworker\nThreads:\t1\n", std::nullopt},
      {"one count missing", "VmSize:\t10240 kB\nVmExe:\t200 kB\n", std::nullopt},
      {"not a number", "VmSize:\tmany kB\nVmExe:\t200 kB\nVmLib:\t3000 kB\n", std::nullopt},
      {"not in kilobytes", "VmSize:\t10240\nVmExe:\t200 kB\nVmLib:\t3000 kB\n", std::nullopt},
      {"a name that looks like a count",
       "Name:\tVmSize: 1 kB\nVmSize:\t5 kB\nVmExe:\t2 kB\nVmLib:\t3 kB\n", Sizes{5, 5}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LinuxProcessTable::mappedSizesIn(c.status), c.sizes) << c.what;
  }
}

} // namespace
} // namespace qm::platform
