#pragma once

// Apps for system tests that kill processes: only ever run inside the
// sandbox, whose PID namespace holds nothing but the test's own processes.

#include "support/ExecArgs.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::testing {

// An app as the desktop starts it: in a session of its own, so in none of
// the daemon's process groups. Sleeps until killed; reaped at the end.
class AppProcess {
public:
  explicit AppProcess(const std::filesystem::path &executable)
      : AppProcess(std::vector<std::string>{executable.string(), "1000"}) {}
  // Runs `argv` (its first word is the program's path); with `user`, as that
  // user (uid and gid alike, no other groups), with HOME set to `home` and
  // started there when one is given.
  explicit AppProcess(std::vector<std::string> argv, std::optional<uid_t> user = std::nullopt,
                      const std::string &home = {}) {
    std::vector<std::pair<std::string, std::string>> set;
    if (user && !home.empty()) {
      set.emplace_back("HOME", home);
    }
    const ExecArgs program(std::move(argv), set);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0 ||
                   (!home.empty() && ::chdir(home.c_str()) != 0))) {
        ::_exit(126);
      }
      program.exec();
    }
  }
  ~AppProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AppProcess(const AppProcess &) = delete;
  AppProcess &operator=(const AppProcess &) = delete;

  bool ended() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
    }
    return status_.has_value();
  }
  bool killed() { return ended() && WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGKILL; }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A ".app" folder on the sandbox's /Applications whose executable is a copy
// of sleep under a name of its own.
inline std::filesystem::path makeApp(const std::string &folder, const std::string &id,
                                     const std::string &exe) {
  const std::filesystem::path app = std::filesystem::path("/Applications") / folder;
  std::filesystem::create_directories(app / "Contents" / "MacOS");
  std::ofstream(app / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>" << id << "</string></dict></plist>\n";
  const std::filesystem::path executable = app / "Contents" / "MacOS" / exe;
  std::filesystem::copy_file("/bin/sleep", executable,
                             std::filesystem::copy_options::overwrite_existing);
  return executable;
}

// A local user with a home of their own on a fresh tmpfs over /home: an
// entry in the sandbox's own password and group files.
inline void addLocalUser(const std::string &name, uid_t uid) {
  static bool homesMounted = false;
  if (!homesMounted) {
    ::mount("qm-homes", "/home", "tmpfs", 0, "mode=0755");
    homesMounted = true;
  }
  const std::filesystem::path home = std::filesystem::path("/home") / name;
  std::filesystem::create_directories(home);
  ::chown(home.c_str(), uid, uid);
  std::ofstream("/etc/passwd", std::ios::app)
      << name << ":x:" << uid << ":" << uid << "::" << home.string() << ":/bin/sh\n";
  std::ofstream("/etc/group", std::ios::app) << name << ":x:" << uid << ":\n";
}

// Writes `text` to `path` (folders made), owned by `uid`, with `mode`.
inline void writeOwned(const std::filesystem::path &path, const std::string &text, uid_t uid,
                       std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, mode);
  ::chown(path.c_str(), uid, uid);
}

// A program of `base`'s code made another program by `trailer`, root-owned
// and 0755 at `path`, its folders made. A program is known by what it
// loads, not by what its file holds past that: so `trailer` leads a MiB of
// bytes drawn from it that one more loadable segment maps (a note's program
// header made that segment), and no copy of `base`, nor a program of another
// trailer, loads what it loads.
inline void writeProgram(const std::filesystem::path &path, const std::string &trailer,
                         const std::filesystem::path &base = "/bin/sleep") {
  std::filesystem::create_directories(path.parent_path());
  std::string bytes;
  {
    std::ifstream in(base, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto field = [&](std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int one = width - 1; one >= 0; --one) {
      value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(one)]);
    }
    return value;
  };
  const auto put = [&](std::size_t at, std::uint64_t value, int width) {
    for (int one = 0; one < width; ++one) {
      bytes[at + static_cast<std::size_t>(one)] = static_cast<char>(value >> (8 * one));
    }
  };
  constexpr std::uint64_t page = 4096;
  const bool elf64 = bytes.size() > 64 &&
                     bytes.compare(0, 4,
                                   "\x7f"
                                   "ELF") == 0 &&
                     bytes[4] == 2 && bytes[5] == 1;
  std::optional<std::size_t> note;
  std::uint64_t loadedEnd = 0;
  if (elf64) {
    const std::uint64_t headers = field(0x20, 8);
    const std::uint64_t entry = field(0x36, 2);
    for (std::uint64_t one = 0; one < field(0x38, 2); ++one) {
      const auto at = static_cast<std::size_t>(headers + one * entry);
      const std::uint64_t type = field(at, 4);
      if (type == 1) {
        loadedEnd = std::max(loadedEnd, field(at + 16, 8) + field(at + 40, 8));
      } else if (type == 4) {
        note = at;
      }
    }
  }
  bytes.resize((bytes.size() + page - 1) / page * page, '\0');
  const std::uint64_t offset = bytes.size();
  std::string segment = trailer + "\n";
  std::uint64_t state = std::hash<std::string>()(trailer) | 1;
  while (segment.size() < 256 * page) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    segment.push_back(static_cast<char>(state >> 24));
  }
  bytes += segment;
  if (note) {
    const std::uint64_t address = (loadedEnd + page - 1) / page * page + page;
    put(*note, 1, 4);
    put(*note + 4, 4, 4);
    put(*note + 8, offset, 8);
    put(*note + 16, address, 8);
    put(*note + 24, address, 8);
    put(*note + 32, segment.size(), 8);
    put(*note + 40, segment.size(), 8);
    put(*note + 48, page, 8);
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// A copy of sleep named `name`, in no app folder: an app known by its
// program's name alone.
inline std::filesystem::path makeNamedProgram(const std::string &name) {
  const std::filesystem::path folder = "/run/qm-systest-bin";
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / name;
  std::filesystem::copy_file("/bin/sleep", program,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  return program;
}

// A desktop entry that runs `exec`.
inline std::string desktopEntry(const std::string &exec, const std::string &name = "Qm") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
}

// Root's desktop entries, each an id and the command it runs, on a fresh
// tmpfs over the sandbox's /usr/local/share, where the daemon's desktop looks
// first. False when the tmpfs could not be laid.
inline bool writeSystemEntries(const std::vector<std::pair<std::string, std::string>> &entries) {
  if (::mount("qm-share", "/usr/local/share", "tmpfs", 0, "mode=0755") != 0) {
    return false;
  }
  std::filesystem::create_directories("/usr/local/share/applications");
  for (const auto &[id, exec] : entries) {
    writeOwned("/usr/local/share/applications/" + id + ".desktop", desktopEntry(exec), 0);
  }
  ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
  return true;
}

// The ways an ordinary user runs a program the daemon might not see for what
// it is.
namespace hiddenRun {

inline const std::string loader = "/lib64/ld-linux-x86-64.so.2";

// `run` from an overlay of `lower` on `folder`/ov/m (its layers in ov/u and
// ov/w), in a user and mount namespace of its own.
inline std::vector<std::string> overlayOf(const std::filesystem::path &lower,
                                          const std::filesystem::path &folder,
                                          const std::string &run) {
  return {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
          "mount -t overlay o -o lowerdir=" + lower.string() + ",upperdir=" + folder.string() +
              "/ov/u,workdir=" + folder.string() + "/ov/w " + folder.string() + "/ov/m && exec " +
              folder.string() + "/ov/m/" + run};
}

// `run` with `file` open as its descriptor 3.
inline std::vector<std::string> handed(const std::string &run, const std::filesystem::path &file) {
  return {"/bin/bash", "-c", "exec " + run + " 3<" + file.string()};
}

} // namespace hiddenRun

} // namespace qm::testing
