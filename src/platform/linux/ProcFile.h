#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace qm::platform::procfs {

// Reads a small kernel file under /proc in one go, without the fstat a
// general reader needs (kernel files report size 0). nullopt when it cannot be
// opened or read, or holds more than `maxBytes`.
// A kernel file written in one piece (stat, cgroup) is read with one call: its
// text comes whole when it fits.
std::optional<std::string> readSmall(const std::string &path, std::size_t maxBytes = 4096);
// The same, for `path` relative to the folder `at` (AT_FDCWD: the working one).
std::optional<std::string> readSmall(int at, const std::string &path, std::size_t maxBytes = 4096);

// The whole text of a kernel file held open (a table read again whenever the
// kernel flags it changed), from its start, into `text`; false when a read
// fails or it holds more than `maxBytes`.
bool readWholeFromStart(int fd, std::size_t maxBytes, std::string &text);

// From the text of /proc/<pid>/stat: the fields after the command name, which
// may itself hold spaces and parentheses, so the split starts after the last
// ')'. Field numbers are those of proc(5): 3 is the state.
std::optional<std::string_view> statField(std::string_view stat, int field);

// The next space-separated field of a line of a kernel table (maps,
// mountinfo), taken off the front of `line`; empty when none is left.
std::string_view nextField(std::string_view &line);

// A file as the kernel reports it, and the id of the mount it is reached
// through (none where the kernel gives none).
struct MountedStat {
  struct stat info {};
  std::optional<std::uint64_t> mountId;
};
// `path` relative to the folder `at`, links followed (so /proc/<pid>/exe and
// map_files lead to the file itself); nullopt when it cannot be read.
std::optional<MountedStat> statMounted(int at, const std::string &path);
// The open file `fd`.
std::optional<MountedStat> statMounted(int fd);

// The file a process runs, reached through `<procRoot>/<pid>/exe` (which
// leads to it whatever mount namespace the process is in). Every reader of a
// process's program goes through here: the process table, the peers of the
// control socket and the code identity judge one file.
std::optional<struct stat> programFileOf(const std::string &procRoot, int pid);
// The same for the link `exe` names relative to the folder `at`; nullopt
// also when it leads to no regular file (a kernel thread).
std::optional<struct stat> programFileAt(int at, const std::string &exe);
// The same, with the mount it is reached through.
std::optional<MountedStat> programFileMountedAt(int at, const std::string &exe);

// The start time of /proc/<pid>/stat (field 22, clock ticks since boot) in
// microseconds.
std::optional<std::uint64_t> startTimeMicros(std::string_view stat);

} // namespace qm::platform::procfs
