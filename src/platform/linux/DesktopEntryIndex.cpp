/*
 * Builds a map from program paths to desktop entries in small steps and answers lookups from the
 * finished part. refresh() starts a round when the folders changed or the reread interval has
 * passed; step() then lists a folder, reads its entries one by one and publishes the folder's
 * index as a whole. readEntry() parses an entry and resolve() follows its programs through
 * scripts, both charging one budget. workLock_ guards the round and the parse cache, lock_ the
 * published answers and counters; workLock_ is taken first, and lock_ is not held while files are
 * read.
 */
#include "platform/linux/DesktopEntryIndex.h"

#include "platform/linux/DesktopEntryPrograms.h"

#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// Gives an empty string when the path does not exist or cannot be resolved; resolve() takes that
// as "not found".
std::string canonical(const std::string &path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

std::string folderOf(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The seconds are widened before the multiplication, so the product is computed in 64 bits.
std::int64_t nanoseconds(const timespec &time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The entries of a folder and of its sub-folders one level down, whose ids
// carry the sub-folder's name: "kde4/app.desktop" is "kde4-app". At most
// `budget` directory entries are looked at, sub-folders included.
void listEntries(const std::string &folder, const std::string &prefix, int depth,
                 std::size_t &budget, std::vector<std::pair<std::string, std::string>> &into) {
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  // The budget is shared by reference with the sub-folder calls. Names skipped below, "." and ".."
  // among them, have already been charged, so a folder full of hidden files is bounded too.
  while (budget > 0) {
    const dirent *entry = ::readdir(dir);
    if (entry == nullptr) {
      break;
    }
    --budget;
    const std::string name = entry->d_name;
    if (name.empty() || name.front() == '.') {
      continue;
    }
    const std::string path = folder + "/" + name;
    if (name.size() > 8 && name.ends_with(".desktop")) {
      into.emplace_back(prefix + name.substr(0, name.size() - 8), path);
      continue;
    }
    struct stat info {};
    // stat follows links, so a linked folder is entered as well. The depth test comes first and
    // stops at one level, which also ends a link that leads back to its own parent.
    if (depth == 0 && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      listEntries(path, prefix + name + "-", depth + 1, budget, into);
    }
  }
  ::closedir(dir);
}

// Launchers of other apps' sandboxes run every app of their kind: known by
// their units instead.
bool sharedLauncher(std::string_view name) {
  static constexpr std::string_view launchers[] = {"flatpak",  "snap",     "gtk-launch", "gio",
                                                   "xdg-open", "exo-open", "kioclient5", "env"};
  return std::find(std::begin(launchers), std::end(launchers), name) != std::end(launchers);
}

// The users a program reached through a file owned by `owner` speaks for:
// root's file changes nothing; a user's own narrows it to that user, and
// one user's file on another user's way speaks for nobody.
std::optional<std::optional<std::uint32_t>> narrowed(std::optional<std::uint32_t> user,
                                                     std::uint32_t owner) {
  // The outer optional tells whether anyone is left, the inner one who: empty means everyone. With
  // no user and owner 4202 the result is 4202; with user 4201 and owner 4202 it is the outer
  // nullopt. Returning an empty `user` here still gives a filled outer value.
  if (owner == 0 || user == owner) {
    return user;
  }
  if (!user) {
    return std::optional<std::uint32_t>(owner);
  }
  return std::nullopt;
}

} // namespace

// Nothing is read here; the first lookup or refresh() does that. The default clock is steady, so
// setting the system time does not disturb the intervals.
DesktopEntryIndex::DesktopEntryIndex(std::function<std::vector<Folder>()> folders,
                                     std::vector<std::string> searchPath, Limits limits,
                                     Clock clock, log::Sink log)
    : folders_(std::move(folders)), searchPath_(std::move(searchPath)), limits_(limits),
      clock_(clock ? std::move(clock)
                   : Clock([] { return std::chrono::steady_clock::now().time_since_epoch(); })),
      log_(std::move(log)) {}

std::vector<std::string> DesktopEntryIndex::defaultSearchPath() {
  return {"/usr/local/sbin", "/usr/local/bin",   "/usr/sbin", "/usr/bin", "/sbin", "/bin",
          "/usr/games",      "/usr/local/games", "/snap/bin"};
}

std::vector<DesktopEntryRef> DesktopEntryIndex::entriesRunning(const std::string &path) {
  bool refreshed = false;
  {
    // The flag is copied out and the lock dropped before refresh(), which takes lock_ itself;
    // holding it across the call would deadlock.
    std::lock_guard guard(lock_);
    refreshed = refreshed_;
  }
  if (!refreshed) {
    refresh();
  }
  std::vector<DesktopEntryRef> found;
  std::lock_guard guard(lock_);
  for (const auto &folder : published_) {
    // Paths are compared as plain text with resolved ones, so a path that still contains a link
    // finds nothing.
    const auto refs = folder.byProgram.find(path);
    if (refs == folder.byProgram.end()) {
      continue;
    }
    for (const auto &ref : refs->second) {
      if (std::find(found.begin(), found.end(), ref) == found.end()) {
        found.push_back(ref);
      }
    }
  }
  return found;
}

std::vector<EntryProgram> DesktopEntryIndex::programsOf(const std::string &id) {
  bool refreshed = false;
  {
    std::lock_guard guard(lock_);
    refreshed = refreshed_;
  }
  if (!refreshed) {
    refresh();
  }
  std::lock_guard guard(lock_);
  // A folder whose entry of this id has no content is not in its contentById, so the search goes
  // on to later folders.
  for (const auto &folder : published_) {
    if (const auto found = folder.contentById.find(id); found != folder.contentById.end()) {
      return found->second;
    }
  }
  return {};
}

std::uint64_t DesktopEntryIndex::filesOpened() const {
  std::lock_guard guard(lock_);
  return filesOpened_;
}

std::uint64_t DesktopEntryIndex::filesParsed() const {
  std::lock_guard guard(lock_);
  return filesParsed_;
}

std::vector<DesktopEntryIndex::FolderStamp>
DesktopEntryIndex::stamps(const std::vector<Folder> &folders) const {
  std::vector<FolderStamp> out;
  for (const auto &folder : folders) {
    struct stat info {};
    // A folder that cannot be examined keeps zeros, so its later appearance counts as a change.
    // Only the folder itself is stamped: an edit within a sub-folder waits for the reread
    // interval.
    FolderStamp stamp{folder.path};
    if (::stat(folder.path.c_str(), &info) == 0) {
      stamp.dev = info.st_dev;
      stamp.ino = info.st_ino;
      stamp.mtimeNs = nanoseconds(info.st_mtim);
    }
    out.push_back(std::move(stamp));
  }
  return out;
}

void DesktopEntryIndex::refresh() {
  // If another thread is refreshing, this call returns at once and the caller answers from
  // whatever is published by then.
  std::unique_lock work(workLock_, std::try_to_lock);
  if (!work.owns_lock()) {
    return;
  }
  const auto startedAt = clock_();
  if (!round_ && (!checked_ || startedAt - checkedAt_ >= limits_.checkInterval)) {
    checked_ = true;
    checkedAt_ = startedAt;
    auto folders = folders_();
    // The stamps are taken before the folders are listed. A change made during the round therefore
    // differs from them at the next check and starts another round, instead of being missed.
    auto current = stamps(folders);
    // A round under way finishes before the next begins: a folder that keeps
    // changing cannot keep the others from being read.
    if (current != stamps_ || startedAt - roundStartedAt_ >= limits_.rereadInterval) {
      roundStartedAt_ = startedAt;
      startRound(std::move(folders), std::move(current));
    }
  }
  // The clock is read after a step, so each call makes progress even if one step uses up the time.
  // With a limit of 20 ms and steps of 8 ms, the third step ends at 24 ms and is the last.
  while (round_ && step()) {
    if (clock_() - startedAt >= limits_.workPerRefresh) {
      break;
    }
  }
  std::lock_guard guard(lock_);
  // Set even when the round is unfinished: from now on lookups no longer start reading themselves.
  refreshed_ = true;
}

void DesktopEntryIndex::startRound(std::vector<Folder> folders, std::vector<FolderStamp> stamps) {
  Round round;
  round.folders = std::move(folders);
  round.stamps = std::move(stamps);
  // Each folder keeps its last answers until it has been read through again.
  std::vector<FolderIndex> laidOut;
  {
    std::lock_guard guard(lock_);
    for (const auto &folder : round.folders) {
      const auto kept =
          std::find_if(published_.begin(), published_.end(),
                       [&](const FolderIndex &index) { return index.path == folder.path; });
      // Old indexes are matched by path, so they survive a changed folder order, and a folder no
      // longer given is dropped. The result has one index per round folder at the same position,
      // which step() and readEntry() rely on.
      laidOut.push_back(kept == published_.end() ? FolderIndex{folder.path, {}, {}, {}}
                                                 : std::move(*kept));
    }
    published_ = std::move(laidOut);
  }
  round_ = std::move(round);
}

// Must be called with a round under way. A folder with two entries takes four steps: one to list
// it, two to read and one to publish. After the last folder, one more step closes the round.
bool DesktopEntryIndex::step() {
  Round &round = *round_;
  if (round.folderAt == round.folders.size()) {
    // The stamps become current only once everything has been read. Resetting round_ ends the life
    // of `round`, so nothing may use it afterwards.
    stamps_ = std::move(round.stamps);
    round_.reset();
    return false;
  }
  const Folder &folder = round.folders[round.folderAt];
  if (!round.listed) {
    round.entries.clear();
    std::size_t budget = limits_.entriesPerFolder;
    listEntries(folder.path, "", 0, budget, round.entries);
    round.listed = true;
    round.entryAt = 0;
    // The index is built from empty, so entries deleted since the last round vanish when it is
    // published.
    round.building = FolderIndex{folder.path, {}, {}, {}};
    return true;
  }
  if (round.entryAt < round.entries.size()) {
    // The position moves on before the entry is read, so an unreadable entry is passed over rather
    // than tried again.
    const auto &[id, path] = round.entries[round.entryAt++];
    readEntry(id, path, folder);
    return true;
  }
  {
    std::lock_guard guard(lock_);
    published_[round.folderAt] = std::move(round.building);
  }
  ++round.folderAt;
  round.listed = false;
  return true;
}

void DesktopEntryIndex::readEntry(const std::string &id, const std::string &path,
                                  const Folder &folder) {
  Budget budget;
  const auto entry = parsed(path, true, budget);
  if (!entry) {
    reportCutOff(path, budget);
    return;
  }
  // A home's entries are its user's whoever owns the file (a link to a
  // system entry included); elsewhere, an entry is its owner's unless root's.
  const std::optional<std::uint32_t> user =
      folder.user ? folder.user
                  : (entry->stamp.owner == 0 ? std::nullopt
                                             : std::optional<std::uint32_t>(entry->stamp.owner));
  const auto key = std::pair{id, user};
  {
    std::lock_guard guard(lock_);
    // Folders before folderAt were already published in this round, so shadowing is judged by
    // their new content, not by the last round's.
    for (std::size_t earlier = 0; earlier < round_->folderAt; ++earlier) {
      if (published_[earlier].entries.contains(key)) {
        return;
      }
    }
  }
  FolderIndex &index = round_->building;
  // One folder can yield an id twice: "kde4-app.desktop" and "kde4/app.desktop" both become
  // "kde4-app". For the same user the one listed first wins.
  if (!index.entries.insert(key).second) {
    return;
  }
  std::vector<Reached> reached;
  for (const auto &program : entry->names) {
    resolve(program, 0, user, budget, reached);
  }
  reportCutOff(path, budget);
  std::vector<EntryProgram> content;
  for (const auto &program : reached) {
    auto &refs = index.byProgram[program.path];
    const DesktopEntryRef ref{id, program.user};
    if (std::find(refs.begin(), refs.end(), ref) == refs.end()) {
      refs.push_back(ref);
    }
    // If user 4201's entry names a root-owned program, entriesRunning() still finds the entry by
    // it, but programsOf() does not list the program.
    if (!program.user || !program.ownedByRoot) {
      content.push_back({program.path, program.user});
    }
  }
  if (!content.empty()) {
    index.contentById.try_emplace(id, std::move(content));
  }
}

std::optional<DesktopEntryIndex::ParsedFile> DesktopEntryIndex::parsed(const std::string &path,
                                                                       bool entry, Budget &budget) {
  if (budget.files >= limits_.filesPerEntry) {
    budget.cutOff = "after " + std::to_string(limits_.filesPerEntry) + " files";
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling one. The type is then checked on the descriptor,
  // so the stamp describes the very file that is read, even if the path is replaced meanwhile.
  files::Descriptor opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened) {
    return std::nullopt;
  }
  const int fd = opened.get();
  // Charged even when the cached parse is used below, as are the bytes. An entry is thus cut off
  // at the same place whether its files are cached or not.
  ++budget.files;
  {
    std::lock_guard guard(lock_);
    ++filesOpened_;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  const FileStamp stamp{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_size),
                        nanoseconds(info.st_mtim),
                        nanoseconds(info.st_ctim),
                        static_cast<std::uint32_t>(info.st_uid)};
  const auto size = static_cast<std::size_t>(info.st_size);
  // A program too large for a script is taken as it is, unread.
  if (size > limits_.bytesPerFile) {
    return entry ? std::nullopt : std::optional(ParsedFile{stamp, false, {}});
  }
  if (const auto known = parsed_.find(path);
      known != parsed_.end() && known->second.stamp == stamp) {
    if (known->second.script || entry) {
      if (budget.bytes + size > limits_.bytesPerEntry) {
        budget.cutOff = "after " + std::to_string(limits_.bytesPerEntry) + " bytes";
        return std::nullopt;
      }
      budget.bytes += size;
    }
    return known->second;
  }
  // Only a script's text is read in full: a binary costs its first bytes.
  char magic[2] = {};
  // pread leaves the file position at the start. A file shorter than two bytes is no script.
  const bool script = !entry && ::pread(fd, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  ParsedFile file{stamp, script, {}};
  if (entry || script) {
    // A file that fills the budget exactly still fits: with 256 KiB, four files of 64 KiB pass and
    // a fifth of even one byte is cut off.
    if (budget.bytes + size > limits_.bytesPerEntry) {
      budget.cutOff = "after " + std::to_string(limits_.bytesPerEntry) + " bytes";
      return std::nullopt;
    }
    budget.bytes += size;
    const auto text = files::readOpenFile(fd, limits_.bytesPerFile);
    // Closed before the text is parsed.
    opened.reset();
    if (!text) {
      return std::nullopt;
    }
    // No entry follows more names than it may reach files.
    file.names = entry ? desktopEntryPrograms(*text)
                       : launcherScriptTargets(*text, folderOf(path), limits_.filesPerEntry);
    if (file.names.size() > limits_.filesPerEntry) {
      file.names.resize(limits_.filesPerEntry);
    }
    std::lock_guard guard(lock_);
    ++filesParsed_;
  }
  // The cache is emptied as a whole when full, which bounds its memory; the only price is that
  // files are parsed again.
  if (parsed_.size() >= 16384) {
    parsed_.clear();
  }
  parsed_[path] = file;
  return file;
}

// Adds the program and, through its scripts, what it leads to, depth first. `budget` and `into`
// are shared by the whole tree, so an early branch can use up what later ones would need.
void DesktopEntryIndex::resolve(const std::string &program, int depth,
                                std::optional<std::uint32_t> user, Budget &budget,
                                std::vector<Reached> &into) {
  std::string found;
  // A bare name takes the first search folder that has it. A relative path with a slash, such as
  // "bin/tool", matches neither branch and is dropped, as there is no folder to start from.
  if (program.find('/') == std::string::npos) {
    for (const auto &folder : searchPath_) {
      if (found = canonical(folder + "/" + program); !found.empty()) {
        break;
      }
    }
  } else if (program.front() == '/') {
    found = canonical(program);
  }
  // The launcher test uses the name after links are resolved, so a link that ends at "snap" is
  // caught under its own name. Skipping paths already reached ends cycles of scripts that exec
  // each other; the first way to a program decides its user.
  if (found.empty() || sharedLauncher(found.substr(found.rfind('/') + 1)) ||
      std::any_of(into.begin(), into.end(), [&](const Reached &r) { return r.path == found; })) {
    return;
  }
  // With a scriptDepth of 3, scripts at depths 0, 1 and 2 are followed. One at depth 3 is still
  // recorded, but its targets are not.
  const bool followed = depth < limits_.scriptDepth;
  const auto file = parsed(found, false, budget);
  if (!file) {
    return;
  }
  // The script is recorded for those who may name it, before its own owner narrows the users for
  // its targets.
  into.push_back(Reached{found, user, file->stamp.owner == 0});
  if (!file->script || file->names.empty()) {
    return;
  }
  if (!followed) {
    budget.cutOff = "at a depth of " + std::to_string(limits_.scriptDepth) + " scripts";
    return;
  }
  // What a script execs speaks for those its owner may speak for.
  const auto onward = narrowed(user, file->stamp.owner);
  if (!onward) {
    return;
  }
  for (const auto &target : file->names) {
    resolve(target, depth + 1, *onward, budget, into);
  }
}

void DesktopEntryIndex::reportCutOff(const std::string &entryPath, const Budget &budget) {
  if (budget.cutOff.empty()) {
    // An entry that fits again is forgotten here, so a later cut-off is logged anew.
    cutOffLogged_.erase(entryPath);
    return;
  }
  if (!cutOffLogged_.insert(entryPath).second || !log_) {
    return;
  }
  log_("DesktopEntryIndex: stopped reading the desktop entry " + log::escapeOutside(entryPath) +
       " and its launcher scripts " + budget.cutOff + " (" + std::to_string(budget.files) +
       " files, " + std::to_string(budget.bytes) +
       " bytes read); the programs further on are not known by it");
}

} // namespace qm::platform
