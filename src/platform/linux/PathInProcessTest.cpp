/*
 * Forks a child whose working folder, open descriptors and standard input differ from the test's
 * own, then resolves a table of paths through openInProcess with the child's pid. Results are
 * compared with the expected files by device and inode, so two spellings of one file count as
 * equal. The child must have finished its set-up before the first lookup, which the pipe in
 * Waiting's constructor sees to, and the folder tree must stay in place until the last one.
 */
#include "platform/linux/PathInProcess.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::platform::procfs {
namespace {

namespace fs = std::filesystem;

// A descriptor number this test process leaves closed: in the child it
// holds a folder.
constexpr int folderFd = 87;

// A child waiting in `work`, with a folder open as `folderFd` and a file as
// its standard input: what its names mean differs from what they mean here.
class Waiting {
public:
  // Returns once the child is set up or has given up. The child keeps its write end of the pipe
  // open until the folder change and both dup2 calls have succeeded; a failed step exits with 126,
  // which closes that end too, so the constructor does not hang on it.
  Waiting(const fs::path &work, const fs::path &folder, const fs::path &input) {
    int ready[2] = {-1, -1};
    EXPECT_EQ(::pipe(ready), 0);
    const files::Descriptor readyRead(ready[0]);
    files::Descriptor readyWrite(ready[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      const int in = ::open(input.c_str(), O_RDONLY);
      if (::chdir(work.c_str()) != 0 || dir < 0 || in < 0 || ::dup2(dir, folderFd) < 0 ||
          ::dup2(in, 0) < 0) {
        ::_exit(126);
      }
      ::close(ready[1]);
      // The child has to stay alive, since its working folder and descriptors under /proc can be
      // followed only while it runs.
      while (true) {
        ::pause();
      }
    }
    // The child's copy alone is left: the read ends once the child is ready.
    readyWrite.reset();
    // No byte is ever written: read returns 0 when the last write end closes, and that end of file
    // is the signal.
    char byte;
    while (::read(readyRead.get(), &byte, 1) > 0) {
    }
  }
  ~Waiting() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same child a second time.
  Waiting(const Waiting &) = delete;
  Waiting &operator=(const Waiting &) = delete;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

// Device and inode together name a file whatever path led to it. A negative descriptor gives
// nullopt, which is what a path expected to lead nowhere compares equal to.
std::optional<std::pair<dev_t, ino_t>> identity(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    return std::nullopt;
  }
  return std::pair{info.st_dev, info.st_ino};
}

std::optional<std::pair<dev_t, ino_t>> identity(const fs::path &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return std::pair{info.st_dev, info.st_ino};
}

// Every name a process gives a file means what it means to that process.
TEST(PathInProcessTest, APathIsLookedUpAsTheProcessLooksItUp) {
  const fs::path base =
      fs::temp_directory_path() / ("qm-path-in-process-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "work");
  fs::create_directories(base / "held");
  for (const char *file : {"work/game.py", "held/inner.py", "input.py"}) {
    std::ofstream(base / file) << file << "\n";
  }
  // A relative link target counts from the link's own folder, so this one leads from work to
  // held/inner.py.
  fs::create_symlink("../held/inner.py", base / "work/relative.py");
  // Looked up as the test itself, this link would lead to the test's working folder instead of the
  // child's.
  fs::create_symlink("/proc/self/cwd/game.py", base / "work/own.py");
  // With the number closed here, a lookup that wrongly used the test's own descriptors finds
  // nothing instead of some other file.
  ASSERT_EQ(::fcntl(folderFd, F_GETFD), -1);
  Waiting child(base / "work", base / "held", base / "input.py");
  const std::string fd = std::to_string(folderFd);
  const std::string absolute = (base / "work/game.py").string();

  // An expected nullopt means the path must lead nowhere. In the last row the descriptor holds the
  // folder held, which has no game.py, so finding the one in the working folder would be wrong.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"game.py", base / "work/game.py"},
      {"./game.py", base / "work/game.py"},
      {"../work/game.py", base / "work/game.py"},
      {absolute, base / "work/game.py"},
      {"/../.." + absolute, base / "work/game.py"},
      {"/proc/self/cwd/game.py", base / "work/game.py"},
      {"/proc/thread-self/cwd/game.py", base / "work/game.py"},
      {"/proc/self/cwd/../work/game.py", base / "work/game.py"},
      {"/proc/self/root/proc/self/cwd/game.py", base / "work/game.py"},
      {"/proc/self/fd/" + fd + "/inner.py", base / "held/inner.py"},
      {"/dev/fd/" + fd + "/inner.py", base / "held/inner.py"},
      {"/dev/fd/../fd/" + fd + "/inner.py", base / "held/inner.py"},
      {"/dev/stdin", base / "input.py"},
      {"/proc/self/fd/0", base / "input.py"},
      {"relative.py", base / "held/inner.py"},
      {"own.py", base / "work/game.py"},
      {"/proc/self/cwd/missing.py", std::nullopt},
      {"/proc/self/fd/" + fd + "/game.py", std::nullopt},
  };
  const files::Descriptor procFolder(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(procFolder);
  const int proc = procFolder.get();
  for (const auto &[path, expected] : cases) {
    const auto found = openInProcess(proc, child.pid(), path);
    EXPECT_EQ(identity(found.get()), expected ? identity(*expected) : std::nullopt) << path;
  }
  // The expected path is made canonical because the temporary folder may itself be reached through
  // a link.
  EXPECT_EQ(pathOf(openInProcess(proc, child.pid(), "/proc/self/fd/" + fd + "/inner.py")),
            fs::canonical(base / "held/inner.py").string());
  fs::remove_all(base);
}

} // namespace
} // namespace qm::platform::procfs
