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

// From the text of /proc/<pid>/stat: the fields after the command name, which
// may itself hold spaces and parentheses, so the split starts after the last
// ')'. Field numbers are those of proc(5): 3 is the state.
std::optional<std::string_view> statField(std::string_view stat, int field);

// The file a process runs, as opened through `<procRoot>/<pid>/exe` (which
// reaches it whatever mount namespace the process is in), then fstat'd.
std::optional<struct stat> programFileOf(const std::string &procRoot, int pid);

// The start time of /proc/<pid>/stat (field 22, clock ticks since boot) in
// microseconds.
std::optional<std::uint64_t> startTimeMicros(std::string_view stat);

} // namespace qm::platform::procfs
