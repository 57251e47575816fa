// The identity of a program: its app folders, the desktop entries that run
// it, and the unit it runs in.
#include "daemon/apps/AppKillEnforcer.h"
#include "daemon/apps/AppKillEnforcerNaming.h"
#include "platform/AppBundleLayout.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace qm::AppKillEnforcer {

namespace {

// The views point into the caller's path, which must outlive them. "/usr/bin/game" gives "",
// "usr", "bin", "game"; an empty path still gives one empty component, so back() on the result is
// valid.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> components;
  for (std::size_t start = 0;;) {
    const auto end = path.find('/', start);
    // For the last component end is npos, and substr cuts the oversized count down to what is
    // left.
    components.push_back(path.substr(start, end - start));
    if (end == std::string_view::npos) {
      return components;
    }
    start = end + 1;
  }
}

} // namespace

namespace detail {

std::uint64_t nowNs(const Env &env) { return env.clocks ? env.clocks->continuousNs() : 0; }

// The reference points into the memo, so the memo must outlive its use. An empty answer is
// remembered too. env.bundles is not checked here; callers do that first.
const std::vector<platform::DesktopEntryRef> &entriesRunning(const std::string &program,
                                                             const Env &env, ScanMemo &memo) {
  if (const auto known = memo.entries.find(program); known != memo.entries.end()) {
    return known->second;
  }
  return memo.entries.emplace(program, env.bundles->desktopEntriesRunning(program)).first->second;
}

// The files whose entries name a process: the scripts an interpreter runs,
// else its executable.
std::vector<std::string> programsOf(const std::string &executablePath,
                                    const std::vector<std::string> &scripts) {
  // With scripts the interpreter itself is not looked up: bash running game.sh is named by the
  // entries for game.sh alone.
  return scripts.empty() ? std::vector<std::string>{executablePath} : scripts;
}

// Whether a user's own entry names the program: then who runs it decides
// what it is.
bool namedForSomeUser(const std::vector<platform::DesktopEntryRef> &entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const platform::DesktopEntryRef &entry) { return entry.user.has_value(); });
}

// Whether an app folder a user made encloses the program.
bool inAUsersAppFolder(const std::string &executablePath, const Env &env, ScanMemo &memo) {
  const auto folders =
      appFolderChain(appBundlePaths(splitPath(executablePath), bundleDepthLimit), env, &memo);
  return std::any_of(folders.begin(), folders.end(), [](const BundleIdentityCache::Found &folder) {
    return folder.user.has_value();
  });
}

} // namespace detail

using namespace detail;

void refreshIdentitySources(const Env &env) {
  if (env.bundles) {
    env.bundles->refreshDesktopEntries();
  }
}

std::vector<std::string> appBundlePaths(const std::vector<std::string_view> &components,
                                        std::size_t limit) {
  return platform::appBundlePaths(components, limit);
}

// Keeps the order of appPaths and skips folders without an identity. Duplicate ids stay in,
// because the same id may come with different users and identityOf must filter by user before it
// drops repeats.
std::vector<BundleIdentityCache::Found> appFolderChain(const std::vector<std::string> &appPaths,
                                                       const Env &env, ScanMemo *memo) {
  std::vector<BundleIdentityCache::Found> chain;
  if (!env.bundles || !env.cache) {
    return chain;
  }
  for (const auto &appPath : appPaths) {
    std::optional<BundleIdentityCache::Found> found;
    // The empty iterator only gives the conditional a value when there is no memo; memo is tested
    // before the iterator is compared.
    if (auto known = memo ? memo->ids.find(appPath) : decltype(memo->ids.end()){};
        memo && known != memo->ids.end()) {
      found = known->second;
    } else {
      found = env.cache->bundleIdentity(*env.bundles, appPath, nowNs(env));
      if (memo) {
        // A folder found to have no identity is stored as well, so it is asked about once per
        // memo.
        memo->ids.emplace(appPath, found);
      }
    }
    if (found) {
      chain.push_back(std::move(*found));
    }
  }
  return chain;
}

// Keeps the first place of a repeated id. The folder's user plays no part here, unlike in
// identityOf.
std::vector<std::string> bundleIdChain(const std::vector<std::string> &appPaths, const Env &env,
                                       ScanMemo *memo) {
  std::vector<std::string> chain;
  for (auto &found : appFolderChain(appPaths, env, memo)) {
    if (std::find(chain.begin(), chain.end(), found.id) == chain.end()) {
      chain.push_back(std::move(found.id));
    }
  }
  return chain;
}

Identity identity(std::int32_t pid, const std::string &executablePath, const Env &env,
                  ScanMemo *memo) {
  std::optional<std::string> desktopAppId;
  std::optional<std::uint32_t> user;
  if (env.bundles) {
    desktopAppId = env.desktopIds
                       ? env.desktopIds->desktopAppId(*env.bundles, pid, executablePath, nowNs(env))
                       : env.bundles->desktopAppId(pid);
    // Gives the two checks below a memo to share when the caller passed none.
    ScanMemo scanOnly;
    ScanMemo &used = memo ? *memo : scanOnly;
    // The user is read only when a user's own entry or folder is involved; otherwise it stays
    // empty, which changes nothing since no name depends on it.
    if (env.processes && (namedForSomeUser(entriesRunning(executablePath, env, used)) ||
                          inAUsersAppFolder(executablePath, env, used))) {
      user = env.processes->userOf(pid);
    }
  }
  return identityOf(executablePath, {}, desktopAppId, user, env, memo);
}

// Builds the chain from the most to the least telling name: the unit if it counts, then desktop
// entries, then app folders. The caller supplies scripts, unit and user, so nothing is read from
// the process here.
Identity identityOf(const std::string &executablePath, const std::vector<std::string> &scripts,
                    const std::optional<std::string> &unitAppId,
                    const std::optional<std::uint32_t> &user, const Env &env, ScanMemo *memo) {
  const auto components = splitPath(executablePath);
  Identity result;
  result.executablePath = executablePath;
  result.executableName = std::string(components.back());
  // An app folder a user made names that user's processes only.
  for (auto &folder : appFolderChain(appBundlePaths(components, bundleDepthLimit), env, memo)) {
    // An unknown user never equals a folder's user, so a process whose user could not be read gets
    // no name from a user's folder.
    if ((!folder.user || folder.user == user) &&
        std::find(result.chain.begin(), result.chain.end(), folder.id) == result.chain.end()) {
      result.chain.push_back(std::move(folder.id));
    }
  }
  // Kept even when the unit is left out of the chain below; the kill scan compares it with a
  // second read of the process.
  result.desktopAppId = unitAppId;
  // A user's own entries speak for that user's processes only.
  std::vector<std::string> entryIds;
  if (env.bundles) {
    ScanMemo scanOnly;
    for (const auto &program : programsOf(executablePath, scripts)) {
      for (const auto &entry : entriesRunning(program, env, memo ? *memo : scanOnly)) {
        if ((!entry.user || entry.user == user) &&
            std::find(entryIds.begin(), entryIds.end(), entry.id) == entryIds.end()) {
          entryIds.push_back(entry.id);
        }
      }
    }
  }
  // Entries that name the program outrank a unit that disagrees with them: with entries A and B,
  // unit B counts and unit X does not. Without entries the unit stands alone.
  const bool unitCounts =
      unitAppId && (entryIds.empty() ||
                    std::find(entryIds.begin(), entryIds.end(), *unitAppId) != entryIds.end());
  std::vector<std::string> front = entryIds;
  if (unitCounts) {
    std::erase(front, *unitAppId);
    front.insert(front.begin(), *unitAppId);
  }
  // Walking backwards keeps the order of front, since each id goes in at the start; erasing it
  // first keeps it single. With front B, A and folders C, A the chain becomes A, C and then B, A,
  // C.
  for (auto id = front.rbegin(); id != front.rend(); ++id) {
    std::erase(result.chain, *id);
    result.chain.insert(result.chain.begin(), *id);
  }
  // With an empty chain bundleId stays unset, and the process can still be matched by its
  // executable name.
  if (!result.chain.empty()) {
    result.bundleId = result.chain.front();
  }
  return result;
}

} // namespace qm::AppKillEnforcer
