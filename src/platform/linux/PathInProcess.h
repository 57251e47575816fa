#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform::procfs {

// An O_PATH descriptor, closed with its holder.
class PathHandle {
public:
  explicit PathHandle(int fd = -1) : fd_(fd) {}
  ~PathHandle();
  PathHandle(PathHandle &&other) noexcept : fd_(other.release()) {}
  PathHandle &operator=(PathHandle &&other) noexcept;
  PathHandle(const PathHandle &) = delete;
  PathHandle &operator=(const PathHandle &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// The file `path` names when the process `pid` opens it, looked up as that
// process would: a relative path from its working folder, an absolute one
// from its root (which ".." never leaves), and every name that means "the
// opener" (/proc/self, /proc/thread-self, and so /dev/fd/N and /dev/stdin,
// which lead there) as that process's own, never the caller's. A descriptor
// of a folder leads into the folder it holds. `procFolder` is /proc held
// open. An invalid handle when the path leads nowhere.
// With `ownedBy`, every link the path passes through must be root's or that
// user's, else it leads nowhere: a link another account made (in /tmp, in a
// shared folder) never speaks for this process.
PathHandle openInProcess(int procFolder, std::int32_t pid, std::string_view path,
                         std::optional<std::uint32_t> ownedBy = std::nullopt);

// The text of the path the open file `handle` is reached by, as the caller
// sees it; nullopt when it has none (deleted, or not a file of a path).
std::optional<std::string> pathOf(const PathHandle &handle);

} // namespace qm::platform::procfs
