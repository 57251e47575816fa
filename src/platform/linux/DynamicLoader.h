#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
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
// The arguments the loader hands its program (those after the operand),
// still NUL-separated; nullopt when there is no operand.
std::optional<std::string_view> programArguments(std::string_view arguments);
// The first argument the loader hands its program, the name it was invoked
// under: "--argv0"'s when given, or else the operand as written; nullopt
// when there is no operand.
std::optional<std::string_view> programInvokedAs(std::string_view arguments);

// One file mapped into a process, from the text of /proc/<pid>/maps: the
// address range of its first mapping (a name in /proc/<pid>/map_files), its
// device and inode, its path text, and whether any of its mappings may run.
struct MappedFile {
  std::string range;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t ino = 0;
  std::string path;
  bool executable = false;

  bool operator==(const MappedFile &) const = default;
};
// Where each file of a list of mapped files was listed, by its device and
// inode: a map of thousands of files is listed in one pass, each file once.
class MappedFilePlaces {
public:
  // The place of the file with these numbers; `place` becomes its place when
  // it had none.
  std::size_t placeOf(const MappedFile &file, std::size_t place);

private:
  struct KeyHash {
    std::size_t
    operator()(const std::tuple<std::uint32_t, std::uint32_t, std::uint64_t> &key) const;
  };
  std::unordered_map<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>, std::size_t, KeyHash>
      places_;
};
// Each mapped file once, in the order of the maps.
std::vector<MappedFile> mappedFiles(std::string_view maps);

// Whether a file is one of the system's loaders: the root-owned files at the
// loaders' standard paths (looked up again now and then: an update replaces
// them), or a copy of one (another file of the same size and content). Safe
// from any thread.
class SystemLoaders {
public:
  static constexpr std::chrono::seconds refreshEvery{60};
  static constexpr std::size_t maxCopiesKept = 256;

  struct File {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
  };
  // `contentSha256` gives the file's hash, asked only when its size is a
  // loader's.
  bool isLoader(const File &file,
                const std::function<std::optional<std::string>()> &contentSha256) const;

private:
  struct Loader {
    File file;
    std::string path;
    std::optional<std::string> digest;
  };
  void refresh() const;

  mutable std::mutex lock_;
  mutable std::vector<Loader> loaders_;
  mutable std::optional<std::chrono::steady_clock::time_point> readAt_;
  // What the files of a loader's size turned out to be.
  mutable std::map<std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>, bool>
      copies_;
};

} // namespace dynamicLoader

} // namespace qm::platform
