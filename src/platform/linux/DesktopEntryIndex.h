#pragma once

#include "base/log/LogLine.h"
#include "platform/BundleInfo.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::platform {

// What one desktop entry may cost, whoever wrote it, and how the folders are
// read again.
struct DesktopEntryLimits {
  // Directory entries looked at per applications folder, its sub-folders
  // included.
  std::size_t entriesPerFolder = 4096;
  // Files one entry reaches (its own file, the programs and scripts it
  // names, those its scripts exec).
  std::size_t filesPerEntry = 32;
  // Bytes read of one entry's file and its scripts together.
  std::size_t bytesPerEntry = 256 * 1024;
  // Bytes of one file: a larger one is not read.
  std::size_t bytesPerFile = 64 * 1024;
  // Scripts followed from the entry, one into the next.
  int scriptDepth = 3;
  // Reading time per refresh; the rest waits for the next one.
  std::chrono::nanoseconds workPerRefresh = std::chrono::milliseconds(20);
  // How often the folders are looked at for changes.
  std::chrono::nanoseconds checkInterval = std::chrono::seconds(1);
  // How often they are read again all the same: an entry or script edited in
  // place changes no folder. Files whose stamp is the same are not parsed.
  std::chrono::nanoseconds rereadInterval = std::chrono::seconds(60);
};

// The desktop entries' view of which program is which app: every entry of
// the applications folders, by the programs its Exec and TryExec name, looked
// up in the search path, with links resolved and launcher scripts followed to
// the programs they exec (the script counts too).
//
// Anyone can write entries and scripts into their own folders, so what one
// entry costs is bounded (files and bytes read, script depth), files are
// parsed again only when their stamp changed, and the folders are read again
// in shares of bounded time (refresh()), never inside a lookup: a lookup
// answers at once from what was read, each folder's answers replaced when
// that folder has been read through. What a bound cuts off is logged once
// with its entry. Safe from any thread.
class DesktopEntryIndex {
public:
  using Limits = DesktopEntryLimits;

  // An applications folder, and the user whose own it is (a home's), whose
  // processes alone its entries speak for.
  struct Folder {
    std::string path;
    std::optional<std::uint32_t> user;
  };

  using Clock = std::function<std::chrono::nanoseconds()>;

  // `folders` gives the applications folders, earlier ones first (an id
  // found twice for the same users keeps its first entry); asked again at
  // each check.
  explicit DesktopEntryIndex(std::function<std::vector<Folder>()> folders,
                             std::vector<std::string> searchPath = defaultSearchPath(),
                             Limits limits = {}, Clock clock = {},
                             log::Sink log = log::stderrSink());

  static std::vector<std::string> defaultSearchPath();

  // The entries that run the program at `path` (links resolved). Before the
  // first refresh, takes one share of reading first.
  std::vector<DesktopEntryRef> entriesRunning(const std::string &path);
  // The programs (links resolved) of the first entry `id` whose content
  // speaks for everyone: an entry root installed, or a user's entry's own
  // files (a system program a user's entry names is no app's content).
  std::vector<EntryProgram> programsOf(const std::string &id);
  // Checks the folders (at most once per check interval) and goes on reading
  // them for at most the work of one refresh. Never waits for another
  // thread's refresh.
  void refresh();

  // Files opened so far, and of them those parsed (not found unchanged).
  std::uint64_t filesOpened() const;
  std::uint64_t filesParsed() const;

private:
  struct FolderStamp {
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FolderStamp &) const = default;
  };
  // What one folder's entries say.
  struct FolderIndex {
    std::string path;
    std::map<std::string, std::vector<DesktopEntryRef>> byProgram;
    std::map<std::string, std::vector<EntryProgram>> contentById;
    // (id, user) of each entry taken: a later folder's same pair is shadowed.
    std::set<std::pair<std::string, std::optional<std::uint32_t>>> entries;
  };
  struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint32_t owner = 0;
    bool operator==(const FileStamp &) const = default;
  };
  // A file's names as parsed: an entry's programs, a script's exec targets.
  struct ParsedFile {
    FileStamp stamp;
    bool script = false;
    std::vector<std::string> names;
  };
  // One program an entry reaches, and the users it speaks for.
  struct Reached {
    std::string path;
    std::optional<std::uint32_t> user;
    bool ownedByRoot = false;
  };
  // What one entry may still read.
  struct Budget {
    std::size_t files = 0;
    std::size_t bytes = 0;
    std::string cutOff;
  };
  // A pass over all folders, taken in shares.
  struct Round {
    std::vector<Folder> folders;
    std::vector<FolderStamp> stamps;
    std::size_t folderAt = 0;
    bool listed = false;
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t entryAt = 0;
    FolderIndex building;
  };

  std::vector<FolderStamp> stamps(const std::vector<Folder> &folders) const;
  void startRound(std::vector<Folder> folders, std::vector<FolderStamp> stamps);
  // Reads the next entry (or lists the next folder); false when the round
  // is done.
  bool step();
  void readEntry(const std::string &id, const std::string &path, const Folder &folder);
  // The parsed file at `path`, read only when its stamp changed; nullopt when
  // it is no regular file, too large, or over the budget.
  std::optional<ParsedFile> parsed(const std::string &path, bool entry, Budget &budget);
  void resolve(const std::string &program, int depth, std::optional<std::uint32_t> user,
               Budget &budget, std::vector<Reached> &into);
  void reportCutOff(const std::string &entryPath, const Budget &budget);

  std::function<std::vector<Folder>()> folders_;
  std::vector<std::string> searchPath_;
  Limits limits_;
  Clock clock_;
  log::Sink log_;

  // Refreshes take turns: the round, the parse cache and the logged cut-offs
  // are touched only under it.
  std::mutex workLock_;
  std::optional<Round> round_;
  std::vector<FolderStamp> stamps_;
  std::chrono::nanoseconds checkedAt_{};
  std::chrono::nanoseconds roundStartedAt_{};
  bool checked_ = false;
  std::unordered_map<std::string, ParsedFile> parsed_;
  std::set<std::string> cutOffLogged_;

  // What lookups answer from, one per folder in order.
  mutable std::mutex lock_;
  std::vector<FolderIndex> published_;
  bool refreshed_ = false;
  std::uint64_t filesOpened_ = 0;
  std::uint64_t filesParsed_ = 0;
};

} // namespace qm::platform
