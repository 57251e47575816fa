/*
 * Deletes a path in a forked child that has switched to the given user's ids, while the parent
 * waits with a deadline. The account data is looked up in the parent, the child reports its result
 * through its exit code, and the parent passes that code on or kills the child when time runs out.
 */
#include "platform/linux/UserFileRemoval.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm::platform::UserFileRemoval {

namespace {

constexpr int kFailed = 1;
constexpr int kLink = 3;
constexpr int kTimedOut = 124;
constexpr int kCouldNotStart = 127;

// Runs in the child only.
[[noreturn]] void removeInChild(uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                                const std::string &path, bool tree) {
  // The order matters: setgroups and setgid need the privilege that setuid gives up, so the uid
  // changes last. The ids are then read back before anything is removed.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
      ::getuid() != uid || ::geteuid() != uid) {
    ::_exit(kCouldNotStart);
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    ::_exit(errno == ENOENT ? 0 : kFailed);
  }
  if (!tree) {
    ::_exit(::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : kFailed);
  }
  if (S_ISLNK(info.st_mode)) {
    ::_exit(kLink);
  }
  // remove_all removes links inside the tree, never what they point to.
  std::error_code error;
  // The error_code overload reports failures without throwing, so the child still ends through
  // _exit below.
  std::filesystem::remove_all(path, error);
  ::_exit(error ? kFailed : 0);
}

} // namespace

int removeAsUser(std::uint32_t uid, const std::string &path, bool tree, double timeoutSeconds) {
  // Everything the child needs is read before the fork.
  struct passwd entry {};
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return kCouldNotStart;
  }
  const gid_t gid = entry.pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist returns -1 and puts the needed size in count. A user
  // in 70 groups fails with 64, and the second call has room for 70.
  if (::getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) {
      return kCouldNotStart;
    }
  }
  groups.resize(static_cast<std::size_t>(count));

  const pid_t child = ::fork();
  if (child < 0) {
    return kCouldNotStart;
  }
  if (child == 0) {
    removeInChild(uid, gid, groups, path, tree);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeoutSeconds));
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      // A child ended by a signal gives 128 plus its number, so signal 9 reads as 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (done < 0 && errno != EINTR) {
      return kFailed;
    }
    // Checked after waitpid, so a child that has already finished keeps its own status even past
    // the deadline. After the kill, the blocking waitpid reaps the child so that no zombie stays.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace qm::platform::UserFileRemoval
