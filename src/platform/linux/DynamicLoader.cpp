/*
 * Recognises the dynamic loader run as a program and works out what it was asked to run. The
 * argument functions share operandAt, which walks the NUL-separated words and returns offsets into
 * the caller's text. mappedFiles turns the text of a maps file into one record per file, with
 * MappedFilePlaces finding the record a further mapping belongs to. SystemLoaders compares a file
 * with the installed loaders, first by device and inode, then by size and hash; its loader list
 * and cached answers are shared under one lock.
 */
#include "platform/linux/DynamicLoader.h"

#include "base/files/Descriptor.h"

#include "platform/linux/FileDigest.h"
#include "platform/linux/ProcFile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>

namespace qm::platform::dynamicLoader {

namespace {

// The options of glibc's and musl's loaders that take the next argument.
constexpr std::array<std::string_view, 7> optionsWithArgument = {
    "--library-path",         "--inhibit-rpath",     "--audit", "--preload", "--argv0",
    "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask",
};

// Where programs name their loader (their interpreter), for glibc and musl on
// the common architectures; links are followed when they are looked up.
constexpr std::array<const char *, 12> loaderPaths = {
    "/lib64/ld-linux-x86-64.so.2",      "/lib/ld-linux.so.2",       "/lib/ld-linux-aarch64.so.1",
    "/lib/ld-linux-armhf.so.3",         "/lib64/ld64.so.2",         "/lib/ld64.so.1",
    "/lib/ld-linux-riscv64-lp64d.so.1", "/lib64/ld-linux-x32.so.2", "/lib/ld-musl-x86_64.so.1",
    "/lib/ld-musl-aarch64.so.1",        "/lib/ld-musl-armhf.so.1",  "/lib/ld-musl-i386.so.1",
};

// The whole text must be a number: from_chars stops at the first foreign character, so "12x" fails
// on the end check. Empty text and a value too large for Number fail through the error code.
template <typename Number> bool parse(std::string_view text, Number &value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The name of a mapping's range in /proc/<pid>/map_files: the maps pad the
// addresses of low mappings (a program not built position-independent) with
// zeros, and the folder's names carry none.
std::string linkName(std::string_view range) {
  std::string name;
  const auto dash = range.find('-');
  // "00400000-0041f000" becomes "400000-41f000". An address of zeros only becomes "0", so name is
  // not empty after the first round and the dash goes in exactly once.
  for (std::string_view address : {range.substr(0, dash), range.substr(dash + 1)}) {
    const auto digits = address.find_first_not_of('0');
    if (!name.empty()) {
      name += '-';
    }
    name += digits == std::string_view::npos ? std::string_view("0") : address.substr(digits);
  }
  return name;
}

// Where the program operand lies in the arguments, and the name "--argv0"
// gives the program (the last one given, as the loader takes them in turn).
struct Operand {
  std::size_t start = 0;
  std::size_t end = 0;
  // Points into the arguments, so it lasts only as long as their text.
  std::optional<std::string_view> argv0;
};
std::optional<Operand> operandAt(std::string_view arguments) {
  bool first = true;
  std::optional<std::string_view> argumentOf;
  bool optionsEnded = false;
  std::optional<std::string_view> argv0;
  for (std::size_t start = 0; start < arguments.size();) {
    auto end = arguments.find('\0', start);
    if (end == std::string_view::npos) {
      end = arguments.size();
    }
    const std::string_view argument = arguments.substr(start, end - start);
    const std::size_t at = start;
    start = end + 1;
    if (std::exchange(first, false)) {
      continue;
    }
    // A pending option claims this word before it is looked at as an option itself: "--argv0 --
    // /bin/bash" gives the name "--", and after "--preload" the word "--argv0" is a mere value.
    if (const auto option = std::exchange(argumentOf, std::nullopt)) {
      if (*option == "--argv0") {
        argv0 = argument;
      }
      continue;
    }
    // The loader reads options, each a word of its own starting with "--",
    // up to its first operand or a "--"; the next word is the program.
    if (!optionsEnded && argument.starts_with("--")) {
      optionsEnded = argument == "--";
      if (std::ranges::find(optionsWithArgument, argument) != optionsWithArgument.end()) {
        argumentOf = argument;
      }
      continue;
    }
    if (argument.empty()) {
      return std::nullopt;
    }
    return Operand{at, end, argv0};
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> programOperand(std::string_view arguments) {
  const auto at = operandAt(arguments);
  if (!at) {
    return std::nullopt;
  }
  return std::string(arguments.substr(at->start, at->end - at->start));
}

std::optional<std::string_view> programArguments(std::string_view arguments) {
  const auto at = operandAt(arguments);
  if (!at) {
    return std::nullopt;
  }
  // The +1 steps over the operand's NUL. If the text ends without one, as in "ld.so", NUL,
  // "/bin/app" with its 14 characters, end is 14 and substr(15) would throw, hence the cap; the
  // result is then empty, not nullopt.
  return arguments.substr(std::min(at->end + 1, arguments.size()));
}

std::optional<std::string_view> programInvokedAs(std::string_view arguments) {
  const auto at = operandAt(arguments);
  if (!at) {
    return std::nullopt;
  }
  return at->argv0 ? *at->argv0 : arguments.substr(at->start, at->end - at->start);
}

std::size_t MappedFilePlaces::KeyHash::operator()(
    const std::tuple<std::uint32_t, std::uint32_t, std::uint64_t> &key) const {
  const auto [major, minor, ino] = key;
  // Major starts at bit 52 and minor at bit 32, which keeps them clear of a small inode number. A
  // collision costs only time, as the map compares the full key.
  return std::hash<std::uint64_t>()(ino ^ (static_cast<std::uint64_t>(major) << 52) ^
                                    (static_cast<std::uint64_t>(minor) << 32));
}

std::size_t MappedFilePlaces::placeOf(const MappedFile &file, std::size_t place) {
  return places_.try_emplace({file.major, file.minor, file.ino}, place).first->second;
}

std::vector<MappedFile> mappedFiles(std::string_view maps) {
  std::vector<MappedFile> files;
  MappedFilePlaces places;
  while (!maps.empty()) {
    const auto newline = maps.find('\n');
    std::string_view line = maps.substr(0, newline);
    maps.remove_prefix(newline == std::string_view::npos ? maps.size() : newline + 1);
    // The fields come off the front of line in column order, so the offset has to be taken even
    // though it is not used. What is left is the path, which may hold spaces.
    const std::string_view range = procfs::nextField(line);
    const std::string_view permissions = procfs::nextField(line);
    procfs::nextField(line); // offset
    const std::string_view device = procfs::nextField(line);
    const std::string_view inode = procfs::nextField(line);
    const auto pathStart = line.find_first_not_of(' ');
    MappedFile file;
    const auto colon = device.find(':');
    // Inode 0 marks a mapping with no file behind it, such as [heap]. Device numbers are
    // hexadecimal, the inode decimal.
    if (colon == std::string_view::npos || !parse(device.substr(0, colon), file.major, 16) ||
        !parse(device.substr(colon + 1), file.minor, 16) || !parse(inode, file.ino, 10) ||
        file.ino == 0 || pathStart == std::string_view::npos) {
      continue;
    }
    file.executable = permissions.find('x') != std::string_view::npos;
    // files.size() is the place a new file would get, so another answer means it is already
    // listed. A second mapping of file 0 gets 0 back while the size is 1: only its right to run is
    // merged in, and the first range and path stay.
    if (const std::size_t place = places.placeOf(file, files.size()); place != files.size()) {
      files[place].executable = files[place].executable || file.executable;
      continue;
    }
    file.range = linkName(range);
    file.path = std::string(line.substr(pathStart));
    files.push_back(std::move(file));
  }
  return files;
}

// Expects lock_ to be held, since it rewrites members that isLoader reads.
void SystemLoaders::refresh() const {
  const auto now = std::chrono::steady_clock::now();
  if (readAt_ && now - *readAt_ < refreshEvery) {
    return;
  }
  readAt_ = now;
  std::vector<Loader> loaders;
  for (const char *path : loaderPaths) {
    struct stat info {};
    // stat follows links, so what is recorded is the file behind the path; a path that does not
    // exist on this system is skipped.
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0) {
      continue;
    }
    Loader loader{
        {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
         static_cast<std::int64_t>(info.st_size),
         static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec},
        path,
        std::nullopt};
    // An unchanged loader keeps its hash.
    for (const auto &known : loaders_) {
      if (known.file.dev == loader.file.dev && known.file.ino == loader.file.ino &&
          known.file.size == loader.file.size && known.file.mtimeNs == loader.file.mtimeNs) {
        loader.digest = known.digest;
      }
    }
    loaders.push_back(std::move(loader));
  }
  if (loaders.size() != loaders_.size()) {
    copies_.clear();
  }
  loaders_ = std::move(loaders);
}

bool SystemLoaders::isLoader(
    const File &file, const std::function<std::optional<std::string>()> &contentSha256) const {
  // Held to the end, during contentSha256 too, so that callback must not call isLoader on the same
  // object: the mutex is not recursive.
  std::lock_guard guard(lock_);
  refresh();
  bool sameSize = false;
  for (const auto &loader : loaders_) {
    if (loader.file.dev == file.dev && loader.file.ino == file.ino) {
      return true;
    }
    sameSize = sameSize || loader.file.size == file.size;
  }
  if (!sameSize) {
    return false;
  }
  // Size and modification time are in the key, so a file in which either has changed is hashed
  // afresh.
  const auto key = std::tuple{file.dev, file.ino, file.size, file.mtimeNs};
  if (const auto known = copies_.find(key); known != copies_.end()) {
    return known->second;
  }
  // A failed hash is not remembered, so the next call asks again.
  const auto digest = contentSha256();
  if (!digest) {
    return false;
  }
  bool copy = false;
  for (auto &loader : loaders_) {
    if (loader.file.size != file.size) {
      continue;
    }
    // A loader is hashed only once a file of its size turns up. If it cannot be opened its digest
    // stays empty and cannot equal the file's, which is known to be set here.
    if (!loader.digest) {
      if (const files::Descriptor opened(
              ::open(loader.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
          opened) {
        loader.digest = sha256OfOpenFile(opened.get());
      }
    }
    copy = copy || loader.digest == digest;
  }
  // Dropping the whole cache keeps it bounded; lost answers are worked out again when asked for.
  if (copies_.size() >= maxCopiesKept) {
    copies_.clear();
  }
  copies_.emplace(key, copy);
  return copy;
}

} // namespace qm::platform::dynamicLoader
