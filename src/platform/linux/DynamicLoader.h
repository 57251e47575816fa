#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::platform {

// The system's dynamic loader run as a program ("ld-linux-x86-64.so.2 APP
// ARGS"): it runs APP, so a process of it is APP's.
namespace dynamicLoader {

// The program the loader runs, from the NUL-separated arguments of its
// process: the first operand after the loader's own options (some of which
// take an argument); nullopt when there is none.
std::optional<std::string> programOperand(std::string_view arguments);

// One file mapped into a process, from the text of /proc/<pid>/maps: the
// address range of its first mapping (a name in /proc/<pid>/map_files), its
// device and inode, and its path text.
struct MappedFile {
  std::string range;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t ino = 0;
  std::string path;

  bool operator==(const MappedFile &) const = default;
};
// Each mapped file once, in the order of the maps.
std::vector<MappedFile> mappedFiles(std::string_view maps);

// Whether a file is one of the system's loaders, by device and inode: the
// root-owned files at the loaders' standard paths, looked up again now and
// then (an update replaces them). Safe from any thread.
class SystemLoaders {
public:
  static constexpr std::chrono::seconds refreshEvery{60};
  bool contains(std::uint64_t dev, std::uint64_t ino) const;

private:
  mutable std::mutex lock_;
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> files_;
  mutable std::optional<std::chrono::steady_clock::time_point> readAt_;
};

} // namespace dynamicLoader

} // namespace qm::platform
