#include "daemon/apps/InstalledInterpreters.h"

#include "base/process/ScriptInterpreter.h"
#include "daemon/apps/AppKillEnforcerNaming.h"
#include "daemon/apps/LoadedIdentity.h"
#include "daemon/apps/PageSample.h"

#include <algorithm>
#include <array>

namespace qm::AppKillEnforcer {

namespace {

// The names interpreters are installed under, each family's versions too.
std::vector<std::string> candidateNames() {
  std::vector<std::string> names = {"sh",   "bash",   "dash",  "zsh",     "ksh",   "mksh",
                                    "fish", "node",   "nodejs", "tclsh",  "wish",  "python",
                                    "python2", "python3", "perl", "ruby", "lua", "php"};
  for (int minor = 0; minor <= 20; ++minor) {
    names.push_back("python3." + std::to_string(minor));
    names.push_back("lua5." + std::to_string(minor));
    names.push_back("php8." + std::to_string(minor));
    names.push_back("php7." + std::to_string(minor));
    names.push_back("ruby3." + std::to_string(minor));
  }
  names.emplace_back("python2.7");
  return names;
}

constexpr std::array<std::string_view, 2> installFolders = {"/usr/bin", "/usr/local/bin"};

} // namespace

void InstalledInterpreters::beginScan(const platform::BundleInfo &bundles) {
  readsThisScan_.clear();
  if (scans_++ % relookScans != 0) {
    return;
  }
  std::vector<Installed> found;
  for (const auto folder : installFolders) {
    for (const auto &name : candidateNames()) {
      std::string path = std::string(folder) + "/" + name;
      const auto stamp = bundles.regularFileStamp(path);
      if (!stamp || !stamp->rootOwned) {
        continue;
      }
      // One file under several names goes by its longest, which holds its
      // version (python3.11, whose version names its user site folder).
      const auto same = std::ranges::find_if(found, [&](const Installed &one) {
        return one.stamp.dev == stamp->dev && one.stamp.ino == stamp->ino;
      });
      if (same == found.end()) {
        found.push_back({std::move(path), name, *stamp});
      } else if (name.size() > same->name.size()) {
        same->name = name;
      }
    }
  }
  // What was read before is kept while its file is unchanged.
  for (auto &one : found) {
    const auto before = std::ranges::find_if(
        installed_, [&](const Installed &old) { return old.stamp == one.stamp; });
    if (before != installed_.end()) {
      one.shape = before->shape;
      one.shapeRead = before->shapeRead;
    }
  }
  if (found.size() != installed_.size() ||
      !std::ranges::equal(found, installed_, [](const Installed &a, const Installed &b) {
        return a.stamp == b.stamp && a.name == b.name;
      })) {
    judged_.clear();
  }
  installed_ = std::move(found);
}

InstalledInterpreters::Found
InstalledInterpreters::interpreterOf(std::int32_t pid, const platform::RunningFile &file,
                                     const platform::ProcessTable &processes,
                                     const platform::BundleInfo &bundles) {
  for (const auto &one : installed_) {
    if (static_cast<std::uint32_t>(one.stamp.dev) == static_cast<std::uint32_t>(file.dev) &&
        one.stamp.ino == file.ino) {
      return {one.name};
    }
  }
  // Only a user's file may be a copy: one root owns on the system's own
  // mounts was installed by an administrator, and keeps its name.
  if (!file.isUsers() || installed_.empty()) {
    return {};
  }
  const Key key{file.dev, file.ino, file.size, file.ctimeNs};
  if (const auto known = judged_.find(key); known != judged_.end()) {
    return {known->second};
  }
  for (auto &one : installed_) {
    if (!one.shapeRead) {
      one.shape = bundles.contentShape(one.path, one.stamp, loadedShapeOf);
      one.shapeRead = true;
    }
  }
  // No file smaller than an interpreter's segments can hold them, nor one
  // of another size where only its digest is known: most of a user's
  // programs cost no read.
  const auto mayBe = [&](const Installed &one) {
    if (!one.shape) {
      return false;
    }
    if (one.shape->loadedBytes.empty()) {
      return one.stamp.size == file.size;
    }
    std::int64_t loaded = 0;
    for (const auto bytes : one.shape->loadedBytes) {
      loaded += bytes;
    }
    return file.size >= loaded;
  };
  if (std::ranges::none_of(installed_, mayBe)) {
    return {};
  }
  // Shared by the account the process runs as, never by the owner the file
  // shows: a file on a user's own mount can show any owner.
  const std::uint32_t account = processes.userOf(pid).value_or(~std::uint32_t{0});
  if (int &reads = readsThisScan_[account]; reads++ >= readsPerScan) {
    return {std::nullopt, true};
  }
  // An interpreter is a program the loader takes: its own headers say where
  // its bytes lie, so no listed layout is sampled besides.
  const auto read = processes.readRunningFiles(
      pid, {file}, sampling(/*withTails=*/false),
      [](const platform::RunningFile &, const std::optional<platform::FileSample> &sample) {
        return !sample;
      });
  if (read.size() != 1 || (!read.front().sample && !read.front().sha256)) {
    return {std::nullopt, true};
  }
  const auto &content = read.front();
  std::optional<std::string> name;
  for (const auto &one : installed_) {
    if (!mayBe(one)) {
      continue;
    }
    if ((content.sample && !one.shape->loadedBytes.empty() &&
         content.sample->loadedBytes == one.shape->loadedBytes &&
         takenAsProgram(*one.shape, *content.sample)) ||
        (content.sha256 && content.sha256 == one.shape->sha256)) {
      name = one.name;
      break;
    }
  }
  if (judged_.size() >= maxJudged) {
    judged_.erase(judged_.begin());
  }
  judged_.emplace(key, name);
  return {name};
}

} // namespace qm::AppKillEnforcer
