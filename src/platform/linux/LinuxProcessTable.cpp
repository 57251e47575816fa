#include "platform/linux/LinuxProcessTable.h"

#include "platform/linux/ProcFile.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm::platform {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

std::string pidDirectory(std::int32_t pid) { return "/proc/" + std::to_string(pid); }

class PidfdHandle final : public ProcessHandle {
public:
  PidfdHandle(const LinuxProcessTable &table, std::int32_t pid, int fd)
      : table_(table), pid_(pid), fd_(fd) {}
  ~PidfdHandle() override { ::close(fd_); }
  PidfdHandle(const PidfdHandle &) = delete;
  PidfdHandle &operator=(const PidfdHandle &) = delete;

  std::optional<std::uint64_t> startTimeMicros() const override {
    return table_.startTimeMicros(pid_);
  }
  int sendSignal(int signal) override {
    if (::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0) {
      return 0;
    }
    return errno;
  }

private:
  const LinuxProcessTable &table_;
  std::int32_t pid_;
  int fd_;
};

} // namespace

std::vector<std::int32_t> LinuxProcessTable::pids() const {
  std::vector<std::int32_t> pids;
  DIR *dir = ::opendir("/proc");
  if (dir == nullptr) {
    return pids;
  }
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size() && pid > 0) {
      pids.push_back(pid);
    }
  }
  ::closedir(dir);
  return pids;
}

std::optional<std::uint64_t> LinuxProcessTable::startTimeMicros(std::int32_t pid) const {
  const auto stat = procfs::readSmall(pidDirectory(pid) + "/stat");
  return stat ? procfs::startTimeMicros(*stat) : std::nullopt;
}

std::optional<std::string> LinuxProcessTable::executablePath(std::int32_t pid) const {
  const std::string link = pidDirectory(pid) + "/exe";
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  // Kernel threads have no executable: the link cannot be read.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
    return std::nullopt;
  }
  std::string path(buffer, static_cast<std::size_t>(length));
  // An executable deleted while it runs reads with a suffix; a file that
  // really carries that suffix is the same file as the link's target.
  if (path.size() > deletedSuffix.size() && path.ends_with(deletedSuffix)) {
    struct stat running {};
    struct stat named {};
    const bool sameFile = ::stat(link.c_str(), &running) == 0 &&
                          ::stat(path.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
                          running.st_ino == named.st_ino;
    if (!sameFile) {
      path.resize(path.size() - deletedSuffix.size());
    }
  }
  return path;
}

std::optional<std::int32_t> LinuxProcessTable::processGroup(std::int32_t pid) const {
  const pid_t group = ::getpgid(pid);
  if (group < 0) {
    return std::nullopt;
  }
  return group;
}

std::int32_t LinuxProcessTable::selfPid() const { return ::getpid(); }

std::int32_t LinuxProcessTable::selfProcessGroup() const { return ::getpgrp(); }

std::unique_ptr<ProcessHandle> LinuxProcessTable::open(std::int32_t pid) const {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    return nullptr;
  }
  return std::make_unique<PidfdHandle>(*this, pid, static_cast<int>(fd));
}

} // namespace qm::platform
