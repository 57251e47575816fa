#include "platform/linux/DesktopEntryIndex.h"

#include "platform/linux/DesktopEntryPrograms.h"

#include "base/files/AtomicFile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

namespace qm::platform {

namespace {

std::string canonical(const std::string &path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

std::string folderOf(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

void addOnce(std::vector<std::string> &list, const std::string &item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(item);
  }
}

// The entries of a folder and of its sub-folders one level down, whose ids
// carry the sub-folder's name: "kde4/app.desktop" is "kde4-app".
void listEntries(const std::string &folder, const std::string &prefix, int depth,
                 std::vector<std::pair<std::string, std::string>> &into) {
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  std::size_t seen = 0;
  while (const dirent *entry = ::readdir(dir)) {
    if (++seen > DesktopEntryIndex::maxEntriesPerFolder) {
      break;
    }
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
    if (depth == 0 && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      listEntries(path, prefix + name + "-", depth + 1, into);
    }
  }
  ::closedir(dir);
}

} // namespace

DesktopEntryIndex::DesktopEntryIndex(std::function<std::vector<std::string>()> folders,
                                     std::vector<std::string> searchPath)
    : folders_(std::move(folders)), searchPath_(std::move(searchPath)) {}

std::vector<std::string> DesktopEntryIndex::defaultSearchPath() {
  return {"/usr/local/sbin", "/usr/local/bin",   "/usr/sbin", "/usr/bin", "/sbin", "/bin",
          "/usr/games",      "/usr/local/games", "/snap/bin"};
}

std::vector<std::string> DesktopEntryIndex::idsRunning(const std::string &path) {
  refreshIfChanged();
  std::lock_guard guard(lock_);
  const auto found = idsByProgram_.find(path);
  return found == idsByProgram_.end() ? std::vector<std::string>{} : found->second;
}

std::vector<std::string> DesktopEntryIndex::programsOf(const std::string &id) {
  refreshIfChanged();
  std::lock_guard guard(lock_);
  const auto found = programsById_.find(id);
  return found == programsById_.end() ? std::vector<std::string>{} : found->second;
}

std::vector<DesktopEntryIndex::FolderStamp>
DesktopEntryIndex::stamps(const std::vector<std::string> &folders) const {
  std::vector<FolderStamp> out;
  for (const auto &folder : folders) {
    struct stat info {};
    FolderStamp stamp{folder};
    if (::stat(folder.c_str(), &info) == 0) {
      stamp.dev = info.st_dev;
      stamp.ino = info.st_ino;
      stamp.mtimeNs =
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    }
    out.push_back(std::move(stamp));
  }
  return out;
}

void DesktopEntryIndex::refreshIfChanged() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(lock_);
    if (built_ && now - checkedAt_ < std::chrono::seconds(1)) {
      return;
    }
    checkedAt_ = now;
  }
  const auto folders = folders_();
  auto current = stamps(folders);
  {
    std::lock_guard guard(lock_);
    if (built_ && current == stamps_) {
      return;
    }
    stamps_ = std::move(current);
  }
  rebuild(folders);
}

void DesktopEntryIndex::resolve(const std::string &program, int depth,
                                std::vector<std::string> &into) const {
  std::string found;
  if (program.find('/') == std::string::npos) {
    for (const auto &folder : searchPath_) {
      if (found = canonical(folder + "/" + program); !found.empty()) {
        break;
      }
    }
  } else if (program.front() == '/') {
    found = canonical(program);
  }
  // Launchers of other apps' sandboxes run every app of their kind: known by
  // their units instead.
  static const std::vector<std::string> sharedLaunchers = {
      "flatpak", "snap", "gtk-launch", "gio", "xdg-open", "exo-open", "kioclient5", "env"};
  const auto name = found.substr(found.rfind('/') + 1);
  if (std::find(sharedLaunchers.begin(), sharedLaunchers.end(), name) != sharedLaunchers.end()) {
    return;
  }
  struct stat info {};
  if (found.empty() || ::stat(found.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      std::find(into.begin(), into.end(), found) != into.end()) {
    return;
  }
  into.push_back(found);
  if (depth >= maxScriptDepth) {
    return;
  }
  if (const auto text = files::readFile(found, maxFileBytes); text && text->starts_with("#!")) {
    for (const auto &target : launcherScriptTargets(*text, folderOf(found))) {
      resolve(target, depth + 1, into);
    }
  }
}

void DesktopEntryIndex::rebuild(const std::vector<std::string> &folders) {
  std::map<std::string, std::vector<std::string>> byProgram;
  std::map<std::string, std::vector<std::string>> byId;
  for (const auto &folder : folders) {
    std::vector<std::pair<std::string, std::string>> entries;
    listEntries(folder, "", 0, entries);
    for (const auto &[id, path] : entries) {
      if (byId.contains(id)) {
        continue;
      }
      auto &programs = byId[id];
      if (const auto text = files::readFile(path, maxFileBytes)) {
        for (const auto &program : desktopEntryPrograms(*text)) {
          resolve(program, 0, programs);
        }
      }
      for (const auto &program : programs) {
        addOnce(byProgram[program], id);
      }
    }
  }
  std::lock_guard guard(lock_);
  idsByProgram_ = std::move(byProgram);
  programsById_ = std::move(byId);
  built_ = true;
}

} // namespace qm::platform
