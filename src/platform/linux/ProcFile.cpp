#include "platform/linux/ProcFile.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace qm::platform::procfs {

std::optional<struct stat> programFileOf(const std::string &procRoot, int pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  // O_PATH needs no read right on the file.
  const std::string link = procRoot + "/" + std::to_string(pid) + "/exe";
  const int fd = ::open(link.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat program {};
  const bool read = ::fstat(fd, &program) == 0;
  ::close(fd);
  return read ? std::optional<struct stat>(program) : std::nullopt;
}

std::optional<std::string> readSmall(const std::string &path, std::size_t maxBytes) {
  return readSmall(AT_FDCWD, path, maxBytes);
}

std::optional<std::string> readSmall(int at, const std::string &path, std::size_t maxBytes) {
  const int fd = ::openat(at, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  bool ok = true;
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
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
  ::close(fd);
  return ok ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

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

std::optional<std::uint64_t> startTimeMicros(std::string_view stat) {
  const auto field = statField(stat, 22);
  if (!field) {
    return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), ticks);
  if (error != std::errc() || end != field->data() + field->size()) {
    return std::nullopt;
  }
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) {
    return std::nullopt;
  }
  return ticks * 1'000'000 / static_cast<std::uint64_t>(ticksPerSecond);
}

} // namespace qm::platform::procfs
