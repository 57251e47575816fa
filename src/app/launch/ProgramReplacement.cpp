#include "app/launch/ProgramReplacement.h"

#include "base/files/SameContents.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

class OpenFile {
public:
  explicit OpenFile(const std::string &path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
        missing_(fd_ < 0 && (errno == ENOENT || errno == ENOTDIR)) {}
  ~OpenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;

  std::optional<ProgramReplacement::File> file() const {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    return ProgramReplacement::File{info.st_dev, info.st_ino, info.st_size};
  }
  int fd() const { return fd_; }
  bool missing() const { return missing_; }

private:
  int fd_;
  bool missing_;
};

} // namespace

ProgramReplacement::Verdict
ProgramReplacement::decide(const std::optional<File> &running, const std::optional<File> &installed,
                           bool nothingInstalled,
                           const std::function<std::optional<bool>()> &sameBytes) {
  if (running && nothingInstalled) {
    return Verdict::gone;
  }
  if (!running || !installed) {
    return Verdict::unknown;
  }
  if (running->device == installed->device && running->inode == installed->inode) {
    return Verdict::unchanged;
  }
  if (running->size != installed->size) {
    return Verdict::replaced;
  }
  const auto same = sameBytes();
  if (!same) {
    return Verdict::unknown;
  }
  return *same ? Verdict::unchanged : Verdict::replaced;
}

ProgramReplacement::Verdict ProgramReplacement::look(const std::string &runningPath,
                                                     const std::string &installedPath) {
  const OpenFile running(runningPath);
  const OpenFile installed(installedPath);
  const auto runningFile = running.file();
  return decide(runningFile, installed.file(), installed.missing(), [&] {
    return files::sameContents(running.fd(), installed.fd(), runningFile->size);
  });
}

} // namespace qm
