#pragma once

// Children, programs and folders that the process table's tests look at
// through /proc.

#include "base/files/Descriptor.h"
#include "platform/ProcessTable.h"
#include "platform/linux/OwnMounts.h"
#include "support/ExecArgs.h"
#include "support/WaitFor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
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

namespace qm::platform::processTesting {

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

// A file's whole text, a kernel file's too; nullopt when it cannot be read.
inline std::optional<std::string> readAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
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
    const testing::ExecArgs program(std::move(argv));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(execDone[0]);
      ::setpgid(0, 0);
      if ((options.folder >= 0 && ::fchdir(options.folder) != 0) ||
          (options.uid && (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0))) {
        ::_exit(126);
      }
      program.exec();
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

inline std::string programBytes() {
  std::ifstream in("/bin/sleep", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf() << "qm running-file test\n";
  return bytes.str();
}

inline RunningFile fileAt(int fd) {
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
inline RunningFile writeProgram(int folder, const char *name, const std::string &bytes) {
  const files::Descriptor program(
      ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  EXPECT_TRUE(program);
  EXPECT_EQ(::write(program.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fileAt(program.get());
}

// The same in the folder at `directory`, held open only while it is written.
inline RunningFile writeProgramIn(const fs::path &directory, const char *name,
                                  const std::string &bytes) {
  const files::Descriptor folder(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return writeProgram(folder.get(), name, bytes);
}

// `/bin/true`'s first page mapped as `protection` (MAP_FAILED when it cannot
// be), with no descriptor left open for it.
inline void *mappedTrue(int protection) {
  const files::Descriptor file(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  return file ? ::mmap(nullptr, 4096, protection, MAP_PRIVATE, file.get(), 0) : MAP_FAILED;
}

// A descriptor number the tests hand their children a file under.
inline constexpr int handedFd = 87;

} // namespace qm::platform::processTesting
