#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qm::platform {

// The desktop entries' view of which program is which app: every entry of
// the applications folders, by the programs its Exec and TryExec name, looked
// up in the search path, with links resolved and launcher scripts followed to
// the programs they exec (the script counts too). Built again when a folder
// changes, looked at no more than once a second. Safe from any thread.
class DesktopEntryIndex {
public:
  static constexpr std::size_t maxEntriesPerFolder = 4096;
  static constexpr std::size_t maxFileBytes = 64 * 1024;
  static constexpr int maxScriptDepth = 3;

  // `folders` gives the applications folders, earlier ones first (an id
  // found twice keeps its first entry); asked again at each rebuild.
  explicit DesktopEntryIndex(std::function<std::vector<std::string>()> folders,
                             std::vector<std::string> searchPath = defaultSearchPath());

  static std::vector<std::string> defaultSearchPath();

  // The ids of the entries that run the program at `path` (links resolved).
  std::vector<std::string> idsRunning(const std::string &path);
  // The programs (links resolved) the entry `id` runs.
  std::vector<std::string> programsOf(const std::string &id);

private:
  struct FolderStamp {
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FolderStamp &) const = default;
  };

  void refreshIfChanged();
  std::vector<FolderStamp> stamps(const std::vector<std::string> &folders) const;
  void rebuild(const std::vector<std::string> &folders);
  void resolve(const std::string &program, int depth, std::vector<std::string> &into) const;

  std::function<std::vector<std::string>()> folders_;
  std::vector<std::string> searchPath_;
  std::mutex lock_;
  std::vector<FolderStamp> stamps_;
  std::chrono::steady_clock::time_point checkedAt_{};
  bool built_ = false;
  std::map<std::string, std::vector<std::string>> idsByProgram_;
  std::map<std::string, std::vector<std::string>> programsById_;
};

} // namespace qm::platform
