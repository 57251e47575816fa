#include "platform/linux/LinuxProcessTable.h"

#include "base/crypto/Sha256.h"
#include "base/files/Descriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
    gate_.reset(gate[1]);
    execDone_.reset(execDone[0]);
  }
  ~Child() {
    // Let go before the reap: a child still at the gate ends of itself.
    gate_.reset();
    execDone_.reset();
    reap();
  }

  // Returns once the exec has happened (the close-on-exec pipe ends).
  void exec() {
    char byte = 1;
    ASSERT_EQ(::write(gate_.get(), &byte, 1), 1);
    while (::read(execDone_.get(), &byte, 1) > 0) {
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
  files::Descriptor gate_;
  files::Descriptor execDone_;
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

// A file's whole text, a kernel file's too; nullopt when it cannot be read.
std::optional<std::string> readAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()> &condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A child that runs `argv` in a process group of its own, from the folder
// `folder` and as the user `uid` when given; returned once the exec has
// happened. The group is killed and the child reaped at the end.
struct StartOptions {
  int folder = -1;
  std::optional<uid_t> uid;
};
class Started {
public:
  explicit Started(std::vector<std::string> argv, StartOptions options = {}) {
    int execDone[2] = {-1, -1};
    EXPECT_EQ(::pipe2(execDone, O_CLOEXEC), 0);
    const files::Descriptor execRead(execDone[0]);
    files::Descriptor execWrite(execDone[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(execDone[0]);
      ::setpgid(0, 0);
      if ((options.folder >= 0 && ::fchdir(options.folder) != 0) ||
          (options.uid && (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0))) {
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
    // The child's copy alone is left: the read ends with its exec.
    execWrite.reset();
    char byte;
    while (::read(execRead.get(), &byte, 1) > 0) {
    }
  }
  ~Started() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Started(const Started &) = delete;
  Started &operator=(const Started &) = delete;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

std::string programBytes() {
  std::ifstream in("/bin/sleep", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf() << "qm running-file test\n";
  return bytes.str();
}

RunningFile fileAt(int fd) {
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  return RunningFile{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::uint32_t>(info.st_uid),
      // A memfd's mount is the kernel's own, in no namespace.
      !OwnMounts().has(static_cast<std::uint64_t>(info.st_dev))};
}

// A copy of a program under `folder`, executable, with its file's identity.
RunningFile writeProgram(int folder, const char *name, const std::string &bytes) {
  const files::Descriptor program(
      ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  EXPECT_TRUE(program);
  EXPECT_EQ(::write(program.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fileAt(program.get());
}

// The same in the folder at `directory`, held open only while it is written.
RunningFile writeProgramIn(const fs::path &directory, const char *name, const std::string &bytes) {
  const files::Descriptor folder(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return writeProgram(folder.get(), name, bytes);
}

// `/bin/true`'s first page mapped as `protection` (MAP_FAILED when it cannot
// be), with no descriptor left open for it.
void *mappedTrue(int protection) {
  const files::Descriptor file(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  return file ? ::mmap(nullptr, 4096, protection, MAP_PRIVATE, file.get(), 0) : MAP_FAILED;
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
    eventually([&] {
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

// A running program's file cannot be written, so a change of its mode alone
// (a tight chmod loop) never keeps its content from being read.
TEST(LinuxProcessTableTest, ARunningFileIsHashedWhileItsModeKeepsChanging) {
  LinuxProcessTable table;
  const fs::path directory = fs::temp_directory_path() / ("qm-chmod-" + std::to_string(::getpid()));
  fs::create_directories(directory);
  const std::string bytes = programBytes();
  const RunningFile file = writeProgramIn(directory, "app", bytes);
  Started child({(directory / "app").string(), "1000"});
  std::atomic<bool> stop = false;
  std::thread chmodLoop([&] {
    for (int turn = 0; !stop; ++turn) {
      ::chmod((directory / "app").c_str(), turn % 2 == 0 ? 0700 : 0755);
    }
  });
  int hashed = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    hashed += table.runningFileSha256(child.pid(), file) == crypto::sha256Hex(bytes) ? 1 : 0;
  }
  stop = true;
  chmodLoop.join();
  EXPECT_EQ(hashed, 20);
  fs::remove_all(directory);
}

// What a scan saw of a running file can be a tick old: a touch since moves
// its times, not what it holds, and must not keep it from being read. What
// was read comes with the change time the file had as it was read.
TEST(LinuxProcessTableTest, ARunningFileIsSampledWhateverItsTimesSayNow) {
  LinuxProcessTable table;
  const fs::path directory = fs::temp_directory_path() / ("qm-touch-" + std::to_string(::getpid()));
  fs::create_directories(directory);
  const std::string bytes = programBytes();
  const RunningFile seen = writeProgramIn(directory, "app", bytes);
  Started child({(directory / "app").string(), "1000"});
  const timespec later[2] = {{::time(nullptr) + 60, 0}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (directory / "app").c_str(), later, 0), 0);
  struct stat now {};
  ASSERT_EQ(::stat((directory / "app").c_str(), &now), 0);
  const auto read = table.readRunningFiles(
      child.pid(), {seen}, false,
      [](const RunningFile &, const std::optional<FileSample> &) { return true; });
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].sample);
  EXPECT_EQ(read[0].sha256, crypto::sha256Hex(bytes));
  EXPECT_EQ(read[0].ctimeNs,
            static_cast<std::int64_t>(now.st_ctim.tv_sec) * 1'000'000'000 + now.st_ctim.tv_nsec);
  // Nor does a change of its mode while it is read: only a write could
  // change what it holds, and a running program cannot be written.
  std::atomic<bool> stop = false;
  std::thread chmodLoop([&] {
    for (int turn = 0; !stop; ++turn) {
      ::chmod((directory / "app").c_str(), turn % 2 == 0 ? 0700 : 0755);
    }
  });
  int sampled = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    sampled += table.readRunningFiles(child.pid(), {seen}, false,
                                      [](const auto &, const auto &) { return false; })[0]
                       .sample
                   ? 1
                   : 0;
  }
  stop = true;
  chmodLoop.join();
  EXPECT_EQ(sampled, 20);
  // Another file of the same times is not it.
  RunningFile other = seen;
  other.ino += 1;
  EXPECT_FALSE(table
                   .readRunningFiles(child.pid(), {other}, false,
                                     [](const auto &, const auto &) { return true; })[0]
                   .sample);
  fs::remove_all(directory);
}

// The script is found past the options that take an argument, read as the
// interpreter that runs reads them, also when the system's loader runs the
// interpreter (past the loader's own options).
TEST(LinuxProcessTableTest, AScriptIsFoundPastTheInterpretersOptions) {
  LinuxProcessTable table;
  const fs::path folder = fs::temp_directory_path() / ("qm-script-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path script = folder / "app.sh";
  std::ofstream(script) << "sleep 1000\n";
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const std::vector<std::vector<std::string>> cases = {
      {"/bin/bash", "-O", "extglob", "-o", "posix", script.string()},
      {loader, "--inhibit-cache", "--argv0", "x", "/bin/bash", "-O", "extglob", script.string()},
      {loader, "/bin/bash", script.string()},
  };
  for (const auto &argv : cases) {
    if (argv[0] == loader && !fs::exists(loader)) {
      continue;
    }
    Started shell(argv);
    ASSERT_TRUE(eventually([&] { return !table.scriptsRun(shell.pid()).empty(); })) << argv[0];
    EXPECT_EQ(table.scriptsRun(shell.pid()),
              std::vector<std::string>{fs::canonical(script).string()})
        << argv[0];
  }
  fs::remove_all(folder);
}

// What an interpreter runs as its own program is what it was told to run:
// its standard input when it reads its program there and that is a file,
// the module it was told to run as Python finds it (its own working folder
// and PYTHONPATH, read from the process), the startup files its environment
// or options name. A file it only reads, its standard input as data, a
// FIFO, and the startup files it does not read, run nothing.
TEST(LinuxProcessTableTest, AnInterpretersScriptsAreWhatItWasToldToRun) {
  LinuxProcessTable table;
  const fs::path folder =
      fs::temp_directory_path() / ("qm-scripts-run-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "pkg");
  fs::create_directories(folder / "lib");
  const auto write = [&](const fs::path &file, const std::string &text) {
    std::ofstream(folder / file) << text;
  };
  write("g.py", "import time\ntime.sleep(1000)\n");
  write("h.py", "import time\ntime.sleep(1000)  # h\n");
  write("lib/m.py", "import time\ntime.sleep(1000)  # m\n");
  fs::create_directories(folder / "decoy");
  fs::create_directories(folder / "ns");
  write("ns/__main__.py", "# a namespace package's, which a module found later hides\n");
  write("ns.py", "import time\ntime.sleep(1000)  # ns\n");
  write("decoy/m.py", "# not what runs\n");
  write("pkg/__main__.py", "import time\ntime.sleep(1000)  # pkg\n");
  write("s.sh", "while :; do sleep 1000; done\n");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const std::string f = folder.string();
  struct Case {
    // Run by a shell from `f`; the interpreter it ends in.
    std::string run;
    std::string interpreter;
    std::vector<std::string> scripts;
  };
  const auto at = [&](const char *name) { return fs::canonical(folder / name).string(); };
  const Case cases[] = {
      {"exec python3 - < g.py", "python3", {at("g.py")}},
      {"exec python3 < g.py", "python3", {at("g.py")}},
      {"exec bash < s.sh", "bash", {at("s.sh")}},
      {"exec bash -s < s.sh", "bash", {at("s.sh")}},
      {"exec python3 -m g", "python3", {at("g.py")}},
      {"exec python3 -m pkg", "python3", {at("pkg/__main__.py")}},
      {"exec python3 -m runpy g", "python3", {at("g.py")}},
      {"cd / && exec env PYTHONPATH=/nowhere:" + f + "/lib python3 -m m",
       "python3",
       {at("lib/m.py")}},
      {"exec python3 -m ns", "python3", {at("ns/__main__.py"), at("ns.py")}},
      // A PWD its parent made up hides no module found past its folder.
      {"cd / && exec env PWD=" + f + "/decoy PYTHONPATH=" + f + "/lib /usr/bin/python3 -m m",
       "python3",
       {at("lib/m.py"), at("decoy/m.py")}},
      // However much of the environment comes before.
      {"big=$(head -c 120000 /dev/zero | tr '\\0' x) && cd / && exec env A=$big B=$big C=$big "
       "PYTHONPATH=" +
           f + "/lib python3 -m m",
       "python3",
       {at("lib/m.py")}},
      {"exec env PYTHONSTARTUP=g.py python3 -i < /dev/null", "python3", {at("g.py")}},
      {"exec env BASH_ENV=s.sh bash -c 'sleep 1000; :'", "bash", {at("s.sh")}},
      {"exec env ENV=s.sh sh -i < /dev/null 2>/dev/null", "dash", {at("s.sh")}},
      {"exec bash --rcfile s.sh -i < /dev/null 2>/dev/null", "bash", {at("s.sh")}},
      {"exec python3 h.py < g.py", "python3", {at("h.py")}},
      // Only read, or not read at all.
      {"exec python3 -c 'open(\"g.py\").read(); import time; time.sleep(1000)' < g.py",
       "python3",
       {}},
      {"exec bash -c 'read -r _ < s.sh; sleep 1000; :'", "bash", {}},
      {"exec python3 - <> fifo", "python3", {}},
      {"exec env PYTHONSTARTUP=g.py python3 h.py", "python3", {at("h.py")}},
      {"exec env BASH_ENV=s.sh sh -c 'sleep 1000; :'", "dash", {}},
      {"exec env PYTHONPATH=lib python3 -I -c 'import time; time.sleep(1000)' -m m", "python3", {}},
  };
  const files::Descriptor workFolder(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(workFolder);
  const int cwd = workFolder.get();
  for (const auto &c : cases) {
    // The shell it starts from is not the interpreter it ends in.
    const std::string shell = c.interpreter == "dash" ? "/bin/bash" : "/bin/sh";
    Started started({shell, "-c", c.run}, {.folder = cwd});
    ASSERT_TRUE(eventually([&] {
      const auto program = table.runningProgram(started.pid());
      return program && fs::path(program->path).filename().string().starts_with(c.interpreter);
    })) << c.run;
    EXPECT_TRUE(eventually([&] { return table.scriptsRun(started.pid()) == c.scripts; }))
        << c.run << ": " << ::testing::PrintToString(table.scriptsRun(started.pid()));
  }
  // bash's script is the file it holds open, wherever its path leads since.
  fs::create_symlink(folder / "s.sh", folder / "l.sh");
  Started bash({"/bin/bash", (folder / "l.sh").string()}, {.folder = cwd});
  // Once it has opened its script.
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(bash.pid()) + "/fd/255", error) ==
           folder / "s.sh";
  }));
  ASSERT_EQ(table.scriptsRun(bash.pid()), std::vector{at("s.sh")});
  fs::remove(folder / "l.sh");
  fs::create_symlink(folder / "h.py", folder / "l.sh");
  EXPECT_EQ(table.scriptsRun(bash.pid()), std::vector{at("s.sh")});
  fs::remove_all(folder);
}

// The variables that name files are read once for each program image a
// process runs: what it writes over its environment since changes nothing,
// while the image an exec starts, on the same pid, is read anew.
TEST(LinuxProcessTableTest, AnEnvironmentIsReadOncePerProgramImage) {
  const auto randomized = readAll("/proc/sys/kernel/randomize_va_space");
  if (!randomized || randomized->starts_with('0')) {
    GTEST_SKIP() << "the system places programs at fixed addresses (randomize_va_space 0)";
  }
  LinuxProcessTable table;
  const fs::path folder =
      fs::temp_directory_path() / ("qm-environ-once-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "a.sh") << ":\n";
  std::ofstream(folder / "b.sh") << ":\n";
  ASSERT_EQ(::mkfifo((folder / "go").c_str(), 0600), 0);
  const std::string a = (folder / "a.sh").string();
  const std::string b = (folder / "b.sh").string();
  // bash reads BASH_ENV at its start; once let go, it runs another bash
  // whose BASH_ENV names the other file.
  Started bash({"/usr/bin/env", "BASH_ENV=" + a, "/bin/bash", "-c",
                "read -r _ < " + (folder / "go").string() + "; exec /usr/bin/env BASH_ENV=" + b +
                    " /bin/bash -c 'sleep 1000; :'"});
  ASSERT_TRUE(eventually([&] { return table.scriptsRun(bash.pid()) == std::vector{a}; }));
  // The process's environment now says b.sh, where a.sh's name lay.
  const std::string pid = std::to_string(bash.pid());
  const auto environ = readAll("/proc/" + pid + "/environ");
  const auto stat = readAll("/proc/" + pid + "/stat");
  ASSERT_TRUE(environ && stat);
  const auto at = environ->find("BASH_ENV=" + a);
  ASSERT_NE(at, std::string::npos);
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 50 && fields >> field; ++number) {
  }
  const files::Descriptor memory(::open(("/proc/" + pid + "/mem").c_str(), O_RDWR | O_CLOEXEC));
  const auto where = static_cast<off_t>(std::stoull(field) + at + 9 + a.size() - 4);
  if (!memory || ::pwrite(memory.get(), "b", 1, where) != 1) {
    GTEST_SKIP() << "another process's memory cannot be written through /proc here";
  }
  ASSERT_NE(readAll("/proc/" + pid + "/environ")->find("BASH_ENV=" + b), std::string::npos);
  EXPECT_EQ(table.scriptsRun(bash.pid()), std::vector{a});
  { std::ofstream(folder / "go") << "go\n"; }
  EXPECT_TRUE(eventually([&] { return table.scriptsRun(bash.pid()) == std::vector{b}; }))
      << ::testing::PrintToString(table.scriptsRun(bash.pid()));
  fs::remove_all(folder);
}

// A link another account made leads nowhere for a process: one it planted
// where root's Python looks for a module (which Python itself never runs,
// its own library's coming first) to a listed file. The link's own account
// follows it. A script named from where it started counts beside one found
// where it moved to.
TEST(LinuxProcessTableTest, ALinkAnotherAccountMadeLeadsNowhere) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to plant another account's files";
  }
  constexpr uid_t other = 4242;
  LinuxProcessTable table;
  const fs::path folder =
      fs::temp_directory_path() / ("qm-scripts-planted-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  for (const char *sub : {"a/json", "b/json", "c/sub"}) {
    fs::create_directories(folder / sub);
  }
  const auto write = [&](const fs::path &file, const std::string &text, uid_t owner) {
    std::ofstream(folder / file) << text;
    ASSERT_EQ(::chown((folder / file).c_str(), owner, owner), 0);
  };
  const std::string sleeper = "import time\ntime.sleep(1000)\n";
  write("listed.py", sleeper, 0);
  write("a/json/tool.py", sleeper, other);
  fs::create_symlink(folder / "listed.py", folder / "b/json/tool.py");
  ASSERT_EQ(::lchown((folder / "b/json/tool.py").c_str(), other, other), 0);
  write("c/t.py", "import os, time\nos.chdir('sub')\ntime.sleep(1000)\n", 0);
  write("c/sub/t.py", sleeper, other);
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((folder / "fifo").c_str(), 0666), 0);
  const auto at = [&](const char *name) { return fs::canonical(folder / name).string(); };
  struct Case {
    const char *in;
    std::string run;
    std::optional<uid_t> uid;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      // Another account's file is named (its content speaks for its owner
      // alone); its link to a listed file leads nowhere.
      {"a", "exec /usr/bin/python3 -m json.tool <> ../fifo", std::nullopt, {at("a/json/tool.py")}},
      {"b", "exec /usr/bin/python3 -m json.tool <> ../fifo", std::nullopt, {}},
      {"b", "exec /usr/bin/python3 -m json.tool <> ../fifo", other, {at("listed.py")}},
      // Its own script where it started too, not only what it finds where
      // it went.
      {"c", "exec /usr/bin/python3 t.py", std::nullopt, {at("c/sub/t.py"), at("c/t.py")}},
  };
  for (const auto &c : cases) {
    const files::Descriptor cwd(::open((folder / c.in).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cwd);
    Started started({"/bin/sh", "-c", c.run}, {.folder = cwd.get(), .uid = c.uid});
    ASSERT_TRUE(eventually([&] {
      const auto program = table.runningProgram(started.pid());
      return program && fs::path(program->path).filename().string().starts_with("python3");
    })) << c.run;
    EXPECT_TRUE(eventually([&] { return table.scriptsRun(started.pid()) == c.scripts; }))
        << c.in << ": " << c.run << ": "
        << ::testing::PrintToString(table.scriptsRun(started.pid()));
  }
  fs::remove_all(folder);
}

// A descriptor number the tests hand their children a file under.
constexpr int handedFd = 87;

// A script handed to its interpreter as a descriptor is the file the
// process holds open, not what that name means to the reader; Python given a
// folder runs the folder's main script, through the links to it.
TEST(LinuxProcessTableTest, AScriptHandedAsADescriptorOrAFolderIsTheFileItNames) {
  LinuxProcessTable table;
  const fs::path folder = fs::temp_directory_path() / ("qm-handed-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "app");
  const fs::path shell = folder / "app.sh";
  const fs::path python = folder / "app.py";
  std::ofstream(shell) << "sleep 1000\n";
  std::ofstream(python) << "import time\ntime.sleep(1000)\n";
  fs::create_symlink(python, folder / "app/__main__.py");
  // Handed over under a number this process has not open: the name means
  // another file, or none, to the reader.
  ASSERT_EQ(::fcntl(handedFd, F_GETFD), -1);
  const std::string fd = std::to_string(handedFd);
  const auto handed = [&](const std::string &run, const fs::path &script) {
    return std::vector<std::string>{"/bin/bash", "-c",
                                    "exec " + run + " " + fd + "<" + script.string()};
  };
  const std::pair<std::vector<std::string>, fs::path> cases[] = {
      {handed("/bin/bash /dev/fd/" + fd, shell), shell},
      {handed("/bin/bash /proc/self/fd/" + fd, shell), shell},
      {handed("/bin/bash /dev/./fd/" + fd, shell), shell},
      {handed("/usr/bin/python3 /dev/fd/" + fd, python), python},
      {{"/usr/bin/python3", (folder / "app").string()}, python},
      {{"/lib64/ld-linux-x86-64.so.2", "/usr/bin/python3", python.string()}, python},
      // Its own folder and a folder it holds open, not the reader's.
      {{"/bin/bash", "-c", "cd " + folder.string() + " && exec /bin/bash /proc/self/cwd/app.sh"},
       shell},
      {handed("/usr/bin/python3 /proc/self/fd/" + fd + "/app.py", folder), python},
  };
  for (const auto &[argv, script] : cases) {
    if (!fs::exists(argv[0])) {
      continue;
    }
    Started started(argv);
    const std::vector<std::string> expected = {fs::canonical(script).string()};
    ASSERT_TRUE(eventually([&] { return table.scriptsRun(started.pid()) == expected; }))
        << argv.back() << ": " << table.scriptsRun(started.pid()).size();
  }
  fs::remove_all(folder);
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
    eventually([&] {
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
  ASSERT_TRUE(eventually([&] { return table.userOf(user.pid()) == 4242u; }));
  EXPECT_EQ(table.userOf(root.pid()), 0u);
  EXPECT_EQ(table.userOf(::getpid()), ::geteuid());
  EXPECT_EQ(table.userName(0), "root");
}

} // namespace
} // namespace qm::platform

namespace qm::platform {
namespace {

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
