/*
 * Reads facts about processes from /proc: which file a process runs, the text of small files, and
 * single fields of a line. The file lookups all go through statxAt, and programFileOf and
 * programFileAt narrow the result of programFileMountedAt to a plain stat. Reading and parsing are
 * separate steps: statField and nextField return views into the text they are given, so that text
 * must outlive them. Failure comes back as nullopt or false, not as an exception of this code's
 * own.
 */
#include "platform/linux/ProcFile.h"

#include "base/files/Descriptor.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace qm::platform::procfs {

// Zero and negative numbers name no single process and are refused. For the root "/proc" and pid
// 42 the path looked up is "/proc/42/exe".
std::optional<struct stat> programFileOf(const std::string &procRoot, int pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  return programFileAt(AT_FDCWD, procRoot + "/" + std::to_string(pid) + "/exe");
}

namespace {

// Looks up `path` from `at`, or `at` itself when the flags hold AT_EMPTY_PATH. Links are followed,
// as neither caller asks otherwise.
std::optional<MountedStat> statxAt(int at, const char *path, int flags) {
  struct statx got {};
  if (::statx(at, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &got) != 0) {
    // Only a kernel without statx falls back to the older calls, which leave mountId at its
    // default. Other errors are an answer about the file itself and end the lookup.
    if (errno != ENOSYS) {
      return std::nullopt;
    }
    MountedStat plain;
    const bool read = (flags & AT_EMPTY_PATH) != 0 ? ::fstat(at, &plain.info) == 0
                                                   : ::fstatat(at, path, &plain.info, 0) == 0;
    return read ? std::optional(plain) : std::nullopt;
  }
  MountedStat file;
  struct stat &info = file.info;
  // The device number comes in two halves here; joined by makedev, it can be compared with an
  // st_dev from stat.
  info.st_dev = ::makedev(got.stx_dev_major, got.stx_dev_minor);
  info.st_rdev = ::makedev(got.stx_rdev_major, got.stx_rdev_minor);
  info.st_ino = got.stx_ino;
  info.st_mode = got.stx_mode;
  info.st_nlink = got.stx_nlink;
  info.st_uid = got.stx_uid;
  info.st_gid = got.stx_gid;
  info.st_size = static_cast<off_t>(got.stx_size);
  info.st_blksize = got.stx_blksize;
  info.st_blocks = static_cast<blkcnt_t>(got.stx_blocks);
  info.st_atim = {got.stx_atime.tv_sec, got.stx_atime.tv_nsec};
  info.st_mtim = {got.stx_mtime.tv_sec, got.stx_mtime.tv_nsec};
  info.st_ctim = {got.stx_ctime.tv_sec, got.stx_ctime.tv_nsec};
  // A kernel may leave a requested field out, and the mask tells which ones it filled in. Without
  // this check an unfilled number would pass for a real mount.
  if ((got.stx_mask & STATX_MNT_ID) != 0) {
    file.mountId = got.stx_mnt_id;
  }
  return file;
}

} // namespace

std::optional<MountedStat> statMounted(int at, const std::string &path) {
  return statxAt(at, path.c_str(), 0);
}

std::optional<MountedStat> statMounted(int fd) { return statxAt(fd, "", AT_EMPTY_PATH); }

std::optional<MountedStat> programFileMountedAt(int at, const std::string &exe) {
  // Following the link needs no read right on the file, and one call.
  auto program = statMounted(at, exe);
  // A link that leads to a folder or a device is not taken for a program.
  if (!program || !S_ISREG(program->info.st_mode)) {
    return std::nullopt;
  }
  return program;
}

std::optional<struct stat> programFileAt(int at, const std::string &exe) {
  const auto program = programFileMountedAt(at, exe);
  return program ? std::optional(program->info) : std::nullopt;
}

std::optional<std::string> readSmall(const std::string &path, std::size_t maxBytes) {
  return readSmall(AT_FDCWD, path, maxBytes);
}

// pread takes its own position, so the descriptor's offset is neither used nor moved, and the same
// descriptor can be read again from the start. A file of exactly maxBytes is accepted; one byte
// more gives false, and `text` may then hold only a part.
bool readWholeFromStart(int fd, std::size_t maxBytes, std::string &text) {
  text.clear();
  char buffer[16384];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // The error test must come first, as -1 cast to an unsigned type would be a huge size. The
    // subtraction cannot wrap, because `text` never grows beyond maxBytes.
    if (got < 0 || static_cast<std::size_t>(got) > maxBytes - text.size()) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// A file longer than maxBytes gives nullopt, never a shortened text: with a limit of 10, ten bytes
// are returned and eleven are refused.
std::optional<std::string> readSmall(int at, const std::string &path, std::size_t maxBytes) {
  const files::Descriptor file(::openat(at, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  bool ok = true;
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // After a read error the text gathered so far is discarded too.
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (static_cast<std::size_t>(got) > maxBytes - text.size()) {
      ok = false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // The kernel hands its files' text out whole when the buffer can take
    // it: a short read is the end, and asking again for it costs a call.
    if (static_cast<std::size_t>(got) < sizeof buffer) {
      break;
    }
  }
  return ok ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

// Fields are numbered from 1 as in /proc/PID/stat, and only those after the name can be asked for.
// The name, field 2, may itself hold spaces and brackets, so counting starts after the last ")".
// In "7 (a) b) S 1", field 3 is "S" and field 4 is "1".
std::optional<std::string_view> statField(std::string_view stat, int field) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || field < 3) {
    return std::nullopt;
  }
  std::string_view rest = stat.substr(close + 1);
  for (int current = 3;; ++current) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    // Without a following separator `end` is npos and substr takes the rest, so the last field is
    // found even with no line break after it.
    const std::string_view value = rest.substr(0, end);
    if (current == field) {
      return value;
    }
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(end);
  }
}

// Field 22 is the start time in clock ticks since boot. At 100 ticks a second, 250 ticks give
// 2,500,000 microseconds.
std::optional<std::uint64_t> startTimeMicros(std::string_view stat) {
  const auto field = statField(stat, 22);
  if (!field) {
    return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), ticks);
  // The whole field must be a number: digits followed by anything else are refused.
  if (error != std::errc() || end != field->data() + field->size()) {
    return std::nullopt;
  }
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) {
    return std::nullopt;
  }
  // Multiplying first keeps the fraction of a second that dividing first would cut off.
  return ticks * 1'000'000 / static_cast<std::uint64_t>(ticksPerSecond);
}

// Takes the next field off the front of `line`, so repeated calls walk along it: "  ab cd" gives
// "ab" and leaves " cd". An empty result means no field was left. Only spaces separate, so a tab
// or line break stays part of the field.
std::string_view nextField(std::string_view &line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const std::string_view value = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return value;
}

} // namespace qm::platform::procfs
