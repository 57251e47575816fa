/*
 * Opens a path as another process would resolve it, from that process's root or working folder,
 * and turns an open descriptor back into a path. The walk takes one name at a time from a queue
 * and keeps a descriptor of the place reached. A link's text goes to the front of the queue, so
 * its names are walked before the rest. Names in a proc file system are handled apart, since
 * "self" there depends on who looks. A step that fails ends the walk with an invalid descriptor.
 */
#include "platform/linux/PathInProcess.h"

#include "platform/linux/ProcFile.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace qm::platform::procfs {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int maxLinks = 40;
// The root folder of a proc file system has this inode number.
constexpr ino_t procRootInode = 1;

// Inode numbers are unique only within one device, so both must match. A failed fstat counts as
// different.
bool sameFile(int one, int other) {
  struct stat a {};
  struct stat b {};
  return ::fstat(one, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool onProc(int fd) {
  struct statfs system {};
  return ::fstatfs(fd, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// The inode number alone would not do, as other file systems use 1 too.
bool isProcRoot(int fd) {
  struct stat info {};
  return onProc(fd) && ::fstat(fd, &info) == 0 && info.st_ino == procRootInode;
}

// Puts the names of `path` before those still to walk, in order and without empty parts: "../x/"
// before a waiting "c" leaves "..", "x", "c".
void pushFront(std::deque<std::string> &names, std::string_view path) {
  std::deque<std::string> front;
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end > start) {
      front.emplace_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  names.insert(names.begin(), front.begin(), front.end());
}

// The pid `pid` has in the proc file system at `procRoot`: the same one in
// the caller's own, else the innermost of its namespaces', where a process
// that mounted a proc of its own sees itself.
std::optional<std::string> pidIn(int procRoot, int ownProc, std::int32_t pid) {
  struct stat at {};
  struct stat own {};
  if (::fstat(procRoot, &at) != 0 || ::fstat(ownProc, &own) != 0) {
    return std::nullopt;
  }
  // Same device means the same proc file system, where the pid needs no translation.
  if (at.st_dev == own.st_dev) {
    return std::to_string(pid);
  }
  const auto status = readSmall(ownProc, std::to_string(pid) + "/status", 16 * 1024);
  const auto line = status ? status->find("\nNSpid:") : std::string::npos;
  if (line == std::string::npos) {
    return std::nullopt;
  }
  // The ids run from the outermost namespace to the innermost: after "NSpid:", a rest of
  // "\t4242\t7" gives "7". The 7 skipped characters are the newline and "NSpid:".
  std::string_view ids = std::string_view(*status).substr(line + 7);
  ids = ids.substr(0, ids.find('\n'));
  while (!ids.empty() && (ids.back() == ' ' || ids.back() == '\t')) {
    ids.remove_suffix(1);
  }
  const auto last = ids.find_last_of(" \t");
  const std::string_view innermost = last == std::string_view::npos ? ids : ids.substr(last + 1);
  std::int32_t inner = 0;
  const auto [end, error] =
      std::from_chars(innermost.data(), innermost.data() + innermost.size(), inner);
  if (error != std::errc() || end != innermost.data() + innermost.size() || inner <= 0) {
    return std::nullopt;
  }
  return std::to_string(inner);
}

} // namespace

// A link in the last place is followed too. `linkOwners` may be null; otherwise the owner of each
// link met is appended, and those already added stay there when the walk fails later.
files::Descriptor openInProcess(int procFolder, std::int32_t pid, std::string_view path,
                                std::vector<std::uint32_t> *linkOwners) {
  if (procFolder < 0 || pid <= 0 || path.empty()) {
    return files::Descriptor();
  }
  const std::string own = std::to_string(pid);
  files::Descriptor root(
      ::openat(procFolder, (own + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return files::Descriptor();
  }
  // The root is duplicated because `at` is replaced as the walk goes on, while `root` must stay
  // open for ".." and absolute links.
  files::Descriptor at(path.front() == '/' ? ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)
                                           : ::openat(procFolder, (own + "/cwd").c_str(),
                                                      O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) {
    return files::Descriptor();
  }
  std::deque<std::string> names;
  pushFront(names, path);
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      // The process's root is its top: ".." there stays.
      if (!sameFile(at.get(), root.get())) {
        files::Descriptor up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up.valid()) {
          return files::Descriptor();
        }
        at = std::move(up);
      }
      continue;
    }
    // "self" of a proc file system names whoever looks: here, the process.
    if ((name == "self" || name == "thread-self") && isProcRoot(at.get())) {
      const auto inProc = pidIn(at.get(), procFolder, pid);
      if (!inProc) {
        return files::Descriptor();
      }
      if (name == "thread-self") {
        // Pushed in reverse, so that for pid 7 the walk goes through "7", "task", "7": the
        // process's main thread.
        names.push_front(*inProc);
        names.push_front("task");
      }
      name = *inProc;
    }
    // With O_PATH and O_NOFOLLOW a link is opened itself, so the fstat below sees the link and not
    // its target.
    files::Descriptor next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      return files::Descriptor();
    }
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) {
      return files::Descriptor();
    }
    if (!S_ISLNK(info.st_mode)) {
      at = std::move(next);
      continue;
    }
    // The 40th link is still followed and the 41st ends the walk, so links that lead to each other
    // cannot keep it going.
    if (++links > maxLinks) {
      return files::Descriptor();
    }
    if (linkOwners != nullptr) {
      linkOwners->push_back(static_cast<std::uint32_t>(info.st_uid));
    }
    // A process's own links under /proc (its descriptors, folder, root)
    // lead to the file itself, which their text may not name: the kernel
    // follows them. The links of the proc root itself are plain text.
    if (onProc(at.get()) && !isProcRoot(at.get())) {
      files::Descriptor followed(::openat(at.get(), name.c_str(), O_PATH | O_CLOEXEC));
      if (!followed.valid()) {
        return files::Descriptor();
      }
      at = std::move(followed);
      continue;
    }
    char text[PATH_MAX];
    // The empty name reads the very link opened above, even if its name has since been given to
    // another file. A text that fills the buffer may be cut short, so it is refused.
    const ssize_t length = ::readlinkat(next.get(), "", text, sizeof text);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
      return files::Descriptor();
    }
    const std::string_view target(text, static_cast<std::size_t>(length));
    pushFront(names, target);
    // An absolute target starts again from the process's root, not the caller's. A relative one
    // goes on from `at`, which is still the folder holding the link.
    if (target.front() == '/') {
      files::Descriptor top(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
      if (!top.valid()) {
        return files::Descriptor();
      }
      at = std::move(top);
    }
  }
  return at;
}

// Gives the path as the kernel reports it for the caller's own descriptor.
std::optional<std::string> pathOf(const files::Descriptor &handle) {
  if (!handle.valid()) {
    return std::nullopt;
  }
  const std::string link = "/proc/self/fd/" + std::to_string(handle.get());
  char text[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), text, sizeof text);
  // Descriptors without a path, such as pipes, show a text that does not start with a slash.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text || text[0] != '/') {
    return std::nullopt;
  }
  struct stat info {};
  // A file with no name left is refused: the kernel would show its old path with " (deleted)"
  // after it. The link count is not asked of folders.
  if (::fstat(handle.get(), &info) != 0 || (!S_ISDIR(info.st_mode) && info.st_nlink == 0)) {
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

} // namespace qm::platform::procfs
