#include "platform/linux/DynamicLoader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <sys/stat.h>

namespace qm::platform::dynamicLoader {

namespace {

// The options of glibc's and musl's loaders that take the next argument.
constexpr std::array<std::string_view, 7> optionsWithArgument = {
    "--library-path", "--inhibit-rpath",         "--audit",
    "--preload",      "--argv0",                 "--glibc-hwcaps-prepend",
    "--glibc-hwcaps-mask",
};

constexpr std::array<const char *, 12> loaderPaths = {
    "/lib64/ld-linux-x86-64.so.2",     "/lib/ld-linux.so.2",
    "/lib/ld-linux-aarch64.so.1",      "/lib/ld-linux-armhf.so.3",
    "/lib64/ld64.so.2",                "/lib/ld64.so.1",
    "/lib/ld-linux-riscv64-lp64d.so.1", "/lib64/ld-linux-x32.so.2",
    "/lib/ld-musl-x86_64.so.1",        "/lib/ld-musl-aarch64.so.1",
    "/lib/ld-musl-armhf.so.1",         "/lib/ld-musl-i386.so.1",
};

template <typename Number>
bool parse(std::string_view text, Number &value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The next field of a maps line, spaces skipped.
std::string_view field(std::string_view &line) {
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

} // namespace

std::optional<std::string> programOperand(std::string_view arguments) {
  bool first = true;
  bool argumentNext = false;
  bool optionsEnded = false;
  for (std::size_t start = 0; start < arguments.size();) {
    auto end = arguments.find('\0', start);
    if (end == std::string_view::npos) {
      end = arguments.size();
    }
    const std::string_view argument = arguments.substr(start, end - start);
    start = end + 1;
    if (std::exchange(first, false) || std::exchange(argumentNext, false)) {
      continue;
    }
    // The loader reads options, each a word of its own starting with "--",
    // up to its first operand or a "--"; the next word is the program.
    if (!optionsEnded && argument.starts_with("--")) {
      optionsEnded = argument == "--";
      argumentNext =
          std::ranges::find(optionsWithArgument, argument) != optionsWithArgument.end();
      continue;
    }
    if (argument.empty()) {
      return std::nullopt;
    }
    return std::string(argument);
  }
  return std::nullopt;
}

std::vector<MappedFile> mappedFiles(std::string_view maps) {
  std::vector<MappedFile> files;
  while (!maps.empty()) {
    const auto newline = maps.find('\n');
    std::string_view line = maps.substr(0, newline);
    maps.remove_prefix(newline == std::string_view::npos ? maps.size() : newline + 1);
    const std::string_view range = field(line);
    field(line); // permissions
    field(line); // offset
    const std::string_view device = field(line);
    const std::string_view inode = field(line);
    const auto pathStart = line.find_first_not_of(' ');
    MappedFile file;
    const auto colon = device.find(':');
    if (colon == std::string_view::npos || !parse(device.substr(0, colon), file.major, 16) ||
        !parse(device.substr(colon + 1), file.minor, 16) || !parse(inode, file.ino, 10) ||
        file.ino == 0 || pathStart == std::string_view::npos) {
      continue;
    }
    file.range = std::string(range);
    file.path = std::string(line.substr(pathStart));
    const bool seen = std::ranges::any_of(files, [&](const MappedFile &known) {
      return known.major == file.major && known.minor == file.minor && known.ino == file.ino;
    });
    if (!seen) {
      files.push_back(std::move(file));
    }
  }
  return files;
}

bool SystemLoaders::contains(std::uint64_t dev, std::uint64_t ino) const {
  std::lock_guard guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  if (!readAt_ || now - *readAt_ >= refreshEvery) {
    files_.clear();
    for (const char *path : loaderPaths) {
      struct stat info {};
      if (::stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0) {
        files_.emplace_back(info.st_dev, info.st_ino);
      }
    }
    readAt_ = now;
  }
  return std::ranges::find(files_, std::pair{dev, ino}) != files_.end();
}

} // namespace qm::platform::dynamicLoader
