// Process enumeration and app identity.
#include "base/process/ScriptInterpreter.h"
#include "daemon/apps/AppKillEnforcer.h"
#include "platform/AppBundleLayout.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qm::AppKillEnforcer {

namespace {

std::uint64_t nowNs(const Env &env) { return env.clocks ? env.clocks->continuousNs() : 0; }

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> components;
  for (std::size_t start = 0;;) {
    const auto end = path.find('/', start);
    components.push_back(path.substr(start, end - start));
    if (end == std::string_view::npos) {
      return components;
    }
    start = end + 1;
  }
}

void pruneCaches(const Env &env) {
  if (env.cache) {
    env.cache->prune(nowNs(env));
  }
  if (env.desktopIds) {
    env.desktopIds->prune(nowNs(env));
  }
}

// Writes the summary at most once a minute, the first time always.
void reportBirthDrops(const Env &env, int count, std::int32_t firstPid) {
  if (!env.birthDropLog) {
    return;
  }
  const std::uint64_t now = nowNs(env);
  {
    std::lock_guard guard(env.birthDropLog->lock);
    auto &last = env.birthDropLog->lastLoggedAt;
    if (last && now - *last < BirthDropLog::intervalNs) {
      return;
    }
    last = now;
  }
  env.log("AppKillEnforcer: " + std::to_string(count) +
          " policy-matched process(es) dropped this scan: birth time unreadable or changed "
          "between reads (first pid " +
          std::to_string(firstPid) + "); not signalled (fail-safe), retried next scan");
}

// A listed entry that names a protected process is logged once while listed,
// not on every tick.
void reportProtected(const Env &env, KillDecisionContext::Kind kind, const std::string &entry,
                     std::int32_t pid, const std::string &executablePath,
                     const std::optional<platform::RunningFile> &file) {
  if (env.refusals && !env.refusals->firstRefusal(kind, entry)) {
    return;
  }
  const char *mode = kind == KillDecisionContext::Kind::blacklist ? "blacklist" : "autoTrack";
  env.log(std::string("AppKillEnforcer[") + mode + "]: never killing " + shown(entry) + " (pid " +
          std::to_string(pid) + ", exe " + shownExecutable(executablePath, file) +
          "): one of this system's programs or a process the session needs");
}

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

} // namespace

void refreshIdentitySources(const Env &env) {
  if (env.bundles) {
    env.bundles->refreshDesktopEntries();
  }
}

std::vector<std::string> appBundlePaths(const std::vector<std::string_view> &components,
                                        std::size_t limit) {
  return platform::appBundlePaths(components, limit);
}

std::vector<BundleIdentityCache::Found> appFolderChain(const std::vector<std::string> &appPaths,
                                                       const Env &env, ScanMemo *memo) {
  std::vector<BundleIdentityCache::Found> chain;
  if (!env.bundles || !env.cache) {
    return chain;
  }
  for (const auto &appPath : appPaths) {
    std::optional<BundleIdentityCache::Found> found;
    if (auto known = memo ? memo->ids.find(appPath) : decltype(memo->ids.end()){};
        memo && known != memo->ids.end()) {
      found = known->second;
    } else {
      found = env.cache->bundleIdentity(*env.bundles, appPath, nowNs(env));
      if (memo) {
        memo->ids.emplace(appPath, found);
      }
    }
    if (found) {
      chain.push_back(std::move(*found));
    }
  }
  return chain;
}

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
    ScanMemo scanOnly;
    ScanMemo &used = memo ? *memo : scanOnly;
    if (env.processes && (namedForSomeUser(entriesRunning(executablePath, env, used)) ||
                          inAUsersAppFolder(executablePath, env, used))) {
      user = env.processes->userOf(pid);
    }
  }
  return identityOf(executablePath, {}, desktopAppId, user, env, memo);
}

Identity identityOf(const std::string &executablePath, const std::vector<std::string> &scripts,
                    const std::optional<std::string> &unitAppId,
                    const std::optional<std::uint32_t> &user, const Env &env, ScanMemo *memo) {
  const auto components = splitPath(executablePath);
  Identity result;
  result.executablePath = executablePath;
  result.executableName = std::string(components.back());
  // An app folder a user made names that user's processes only.
  for (auto &folder : appFolderChain(appBundlePaths(components, bundleDepthLimit), env, memo)) {
    if ((!folder.user || folder.user == user) &&
        std::find(result.chain.begin(), result.chain.end(), folder.id) == result.chain.end()) {
      result.chain.push_back(std::move(folder.id));
    }
  }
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
  const bool unitCounts =
      unitAppId && (entryIds.empty() ||
                    std::find(entryIds.begin(), entryIds.end(), *unitAppId) != entryIds.end());
  std::vector<std::string> front = entryIds;
  if (unitCounts) {
    std::erase(front, *unitAppId);
    front.insert(front.begin(), *unitAppId);
  }
  for (auto id = front.rbegin(); id != front.rend(); ++id) {
    std::erase(result.chain, *id);
    result.chain.insert(result.chain.begin(), *id);
  }
  if (!result.chain.empty()) {
    result.bundleId = result.chain.front();
  }
  return result;
}

namespace {

// One process of a scan, named as a list names it.
struct Named {
  const ProcessSightingCache::Sighting &sighting;
  // Read only where who runs the program decides what it is.
  std::optional<std::uint32_t> user;
  bool byUser = false;
  const Identity &identity;
  // The listed entry that names it, if any.
  const std::optional<std::string> &match;
  // Named by a listed file the kernel saw it open: the start time it had.
  std::optional<std::uint64_t> openedAt = std::nullopt;
};

// The listed file `pid` opened, as what it runs: a file opened to be run.
// What it names as its own program (ProcessTable::scriptsRun) is judged
// apart; a file only opened is no run of it. Where `readsCount`, a
// blocking scan's, a script interpreter that names no program file (text
// that sources a file, an interactive one, a program on a pipe) and runs as
// a person's account is taken as running a listed file it opened: only the
// open shows a script sourced or run from program text ("-c '. ./game.sh'").
// One that names a script or a module it runs only reads what else it opens
// (another account's server of a listed file's folder, a backup, an
// indexer), and standard input it reads as data is none either. Root's and
// the system's accounts' reads (a package manager's byte-compiler, a
// service that serves a file) are never a run, nor is any read metered. A
// shell that opened the file and then became the interpreter it feeds is
// that interpreter by now.
// The accounts of persons, as the system's tools make them (UID_MIN to
// UID_MAX of login.defs by default): root's and the system's accounts
// (nobody, a web server's) act for others.
bool isPersonsAccount(std::uint32_t uid) { return uid >= 1000 && uid <= 60000; }

// The share of a process whose ids differ or cannot be read.
constexpr std::uint32_t unknownAccount = ~std::uint32_t{0};

struct OpenedEntry {
  std::string entry;
  std::uint64_t startedAt = 0;
  std::optional<std::uint32_t> user;
};
std::optional<OpenedEntry> openedListedFile(std::int32_t pid,
                                            const ProcessSightingCache::Program &program,
                                            const ExecutableFingerprints::Listing &listing,
                                            bool readsCount, const Env &env) {
  const auto &processes = *env.processes;
  const auto startedAt = processes.startTimeMicros(pid);
  const auto opener = startedAt ? env.openers->opener(pid, *startedAt) : std::nullopt;
  if (!opener) {
    return std::nullopt;
  }
  const std::string_view path = program.executablePath;
  const auto user = processes.userOf(pid);
  const bool readsMayRun = readsCount && user && isPersonsAccount(*user) &&
                           process::isScriptInterpreter(path.substr(path.rfind('/') + 1));
  std::optional<platform::ProcessTable::Opens> opens;
  for (const auto &file : opener->files) {
    if (!file.toRun) {
      if (!readsMayRun) {
        continue;
      }
      if (!opens) {
        opens = processes.opensOf(pid);
      }
      if (!opens->mayRun || opens->dataInput == std::pair{file.dev, file.ino}) {
        continue;
      }
    }
    if (auto entry = ExecutableFingerprints::listedEntryOfFile(listing, file.dev, file.ino, user)) {
      return OpenedEntry{std::move(*entry), *startedAt, user};
    }
  }
  return std::nullopt;
}

// Whether both name the same file, whatever its times: a touch between two
// reads of a process changes nothing it runs.
bool sameFile(const std::optional<platform::RunningFile> &a,
              const std::optional<platform::RunningFile> &b) {
  return a.has_value() == b.has_value() && (!a || a->sameFileAs(*b));
}

// Which listed entry an identity names, if any.
using ListedName = std::function<std::optional<std::string>(const Identity &)>;

// The listed entry one of the scripts a process runs is, for `user`'s
// processes: the very file of a listed program under another name (a hard
// link, a descriptor), whoever owns it, or a file of `user`'s own with a
// listed program's content.
std::optional<std::string> listedEntryOfScripts(const ExecutableFingerprints::Listing &listing,
                                                const std::vector<std::string> &scripts,
                                                const std::optional<std::uint32_t> &user,
                                                const Env &env) {
  for (const auto &script : scripts) {
    const auto stamp = env.bundles->regularFileStamp(script);
    if (stamp) {
      if (auto entry = ExecutableFingerprints::listedEntryOfFile(
              listing, static_cast<std::uint64_t>(stamp->dev), stamp->ino, user)) {
        return entry;
      }
      // Another account's copy speaks for that account's processes alone:
      // a module planted in /tmp where root's Python looks, a script left
      // where a root tool moved to.
      if (!stamp->rootOwned && stamp->owner != 0 && stamp->owner != user) {
        continue;
      }
    }
    if (auto entry = env.fingerprints->listedEntryOf(listing, script, *env.bundles, user)) {
      return entry;
    }
  }
  return std::nullopt;
}

// Names every process of one scan as `listed` knows its apps: by the names
// its program has (app folders, desktop entries, its unit) and, where none is
// listed, by the file it runs or that file's content. What a user's own files
// say speaks for that user's processes only. The kill scans and the running
// apps of auto-track both name processes here, so that whatever a blocked app
// is known by, a metered app is known by too.
// `beforeReading` is called once every cheap verdict is visited, before any
// content is read. `readsCount` for a blocking scan only (openedListedFile).
void nameRunning(const std::set<std::string> &listed, const ListedName &listedName, bool readsCount,
                 const Env &env, ProcessSightingCache &sightingCache, ScanMemo &memo,
                 const std::function<void(const Named &)> &visit,
                 const std::function<void()> &beforeReading = {}) {
  const auto &processes = *env.processes;
  // The sightings' room goes back to the cache for the next scan, however
  // this one ends.
  struct HandedBack {
    ProcessSightingCache &cache;
    std::vector<ProcessSightingCache::Sighting> sightings;
    ~HandedBack() { cache.giveBack(std::move(sightings)); }
  };
  // Processes that run their program anew since the last scan: what no
  // listed program matched of their files is read afresh.
  std::vector<std::int32_t> ranAnew;
  const HandedBack held{
      sightingCache, sightingCache.scan(processes, env.bundles.get(), env.execs.get(), &ranAnew)};
  const auto &sightings = held.sightings;
  if (sightings.empty()) {
    return;
  }
  const std::int32_t self = processes.selfPid();
  ExecutableFingerprints::Listing listing;
  if (env.fingerprints && env.bundles) {
    listing = env.fingerprints->beginScan(
        listed,
        [&] {
          std::vector<std::pair<std::string, std::string>> folders;
          for (const auto &folder : env.bundles->appFoldersIn(applicationsFolder)) {
            for (auto &id : bundleIdChain({folder}, env, &memo)) {
              folders.emplace_back(folder, std::move(id));
            }
          }
          return folders;
        },
        *env.bundles);
  }
  const bool byContent = listing != nullptr;
  const bool byOpens = listing && env.opens && env.openers && env.fingerprints;
  // What the kernel told of opens, and each opener's check, costs its
  // account's processes reads of their own: taken once every verdict that
  // needs none is handed on.
  const auto takeOpens = [&] {
    std::set<std::int32_t> openers;
    env.opens->watch(env.fingerprints->listedFiles());
    env.openers->add(env.opens->takeOpened());
    const auto pids = env.openers->pids();
    openers.insert(pids.begin(), pids.end());
    // Opens the kernel dropped told of no opener: every interpreter has what
    // it runs read again, in turns by account from the next scan on. Its
    // environment is kept, and so is what it maps: neither moves with what
    // it opened.
    if (env.opens->takeLost() > 0) {
      std::vector<TurnShares::Party> interpreters;
      for (const auto &[pid, program, provenProtected] : sightings) {
        const std::string_view path = program->executablePath;
        if (process::isScriptInterpreter(path.substr(path.rfind('/') + 1))) {
          interpreters.push_back({processes.userOf(pid).value_or(unknownAccount), pid});
        }
      }
      sightingCache.readScriptsAgain(interpreters);
    }
    return openers;
  };
  // The identity of a program and the listed entry that names it, or the
  // files whose content must still be read to tell.
  struct Decision {
    Identity identity;
    std::optional<std::string> match;
    std::vector<platform::RunningFile> unread;
    bool programUnread = false;
    // Decided for a process that runs its files anew: what no listed
    // program matched is read afresh.
    bool freshRun = false;
  };
  const auto decide = [&](const ProcessSightingCache::Program &program,
                          const std::optional<std::uint32_t> &user, bool freshRun) {
    const auto &scripts = program.scripts;
    Decision decision;
    decision.freshRun = freshRun;
    Identity &found = decision.identity;
    found = identityOf(program.executablePath, scripts, program.desktopAppId, user, env, &memo);
    decision.match = listedName(found);
    // A user's file with a listed program's content is that app, whatever
    // name, entry or folder the user gave it. A file root owns keeps its name
    // (the content comparison leaves it out): apps built on one runtime can
    // ship the very same executable.
    if (!decision.match && byContent) {
      auto entry = listedEntryOfScripts(listing, scripts, user, env);
      if (!entry) {
        auto judged =
            env.fingerprints->judgeRunBy(listing, program.file, program.mapped, user, freshRun);
        entry = std::move(judged.entry);
        decision.unread = std::move(judged.unread);
        decision.programUnread = judged.programUnread;
      }
      if (entry) {
        found.chain.insert(found.chain.begin(), std::move(*entry));
        found.bundleId = found.chain.front();
        decision.match = listedName(found);
      }
    }
    return decision;
  };
  // Processes that run one program in one unit share their identity: decided
  // once per scan, and once per user where a user's own entry names the
  // program. The scan's sightings share one program object per program, so
  // its address names it.
  struct ProgramDecisions {
    bool byUser = false;
    std::map<std::optional<std::uint32_t>, Decision> users;
  };
  std::unordered_map<const ProcessSightingCache::Program *, ProgramDecisions> decisions;
  // Processes whose verdict waits for content to be read: every cheap
  // verdict is handed on before any content is read.
  struct Deferred {
    const ProcessSightingCache::Sighting *sighting;
    std::optional<std::uint32_t> user;
    ProgramDecisions *decisions;
  };
  std::vector<Deferred> deferred;
  std::vector<Deferred> unmatched;
  // Visited with a match before the openers' checks: each process is
  // visited once.
  std::set<std::int32_t> visitedEarly;
  for (const auto &sighting : sightings) {
    const auto &[pid, program, provenProtected] = sighting;
    const std::string &path = program->executablePath;
    const auto &scripts = program->scripts;
    if (pid < 2 || pid == self) {
      continue;
    }
    auto decisionsOf = decisions.find(program.get());
    if (decisionsOf == decisions.end()) {
      ProgramDecisions fresh;
      // A user's entry's program speaks for that user's processes only,
      // whatever file another runs with its content.
      const bool usersContent =
          byContent && ExecutableFingerprints::hasUsersPrograms(listing) &&
          (!scripts.empty() || (program->file && program->file->isUsers()) ||
           std::ranges::any_of(program->mapped, &platform::RunningFile::isUsers));
      // An account's script speaks for that account's processes only
      // (listedEntryOfScripts).
      const bool accountsScript =
          byContent && env.bundles && std::ranges::any_of(scripts, [&](const std::string &script) {
            const auto stamp = env.bundles->regularFileStamp(script);
            return stamp && !stamp->rootOwned && stamp->owner != 0;
          });
      fresh.byUser = env.bundles &&
                     (usersContent || accountsScript ||
                      std::ranges::any_of(programsOf(path, scripts),
                                          [&](const std::string &one) {
                                            return namedForSomeUser(entriesRunning(one, env, memo));
                                          }) ||
                      inAUsersAppFolder(path, env, memo));
      decisionsOf = decisions.emplace(program.get(), std::move(fresh)).first;
    }
    // Only then is the process's user read: most programs no user names.
    const std::optional<std::uint32_t> user =
        decisionsOf->second.byUser ? processes.userOf(pid) : std::nullopt;
    auto decided = decisionsOf->second.users.find(user);
    const bool fresh = std::ranges::binary_search(ranAnew, pid);
    if (decided == decisionsOf->second.users.end()) {
      decided = decisionsOf->second.users.emplace(user, decide(*program, user, fresh)).first;
    } else if (fresh && !decided->second.freshRun && !decided->second.match) {
      decided->second = decide(*program, user, true);
    }
    if (!decided->second.unread.empty()) {
      deferred.push_back({&sighting, user, &decisionsOf->second});
      continue;
    }
    // What does not match may still be an opener's run of a listed file.
    if (byOpens && !decided->second.match) {
      unmatched.push_back({&sighting, user, &decisionsOf->second});
      continue;
    }
    if (byOpens) {
      visitedEarly.insert(pid);
    }
    visit(Named{sighting, user, decisionsOf->second.byUser, decided->second.identity,
                decided->second.match});
  }
  // A process the kernel saw open a listed file runs it, whatever its
  // arguments say now: known before any content is read.
  std::set<std::int32_t> openedRuns;
  if (byOpens) {
    if (beforeReading) {
      beforeReading();
    }
    for (const std::int32_t pid : takeOpens()) {
      const auto at =
          std::ranges::lower_bound(sightings, pid, {}, &ProcessSightingCache::Sighting::pid);
      if (at == sightings.end() || at->pid != pid || pid < 2 || pid == self ||
          visitedEarly.contains(pid)) {
        continue;
      }
      const auto &program = *at->program;
      if (auto opened = openedListedFile(pid, program, listing, readsCount, env)) {
        Identity found = identityOf(program.executablePath, program.scripts, program.desktopAppId,
                                    opened->user, env, &memo);
        std::erase(found.chain, opened->entry);
        found.chain.insert(found.chain.begin(), opened->entry);
        found.bundleId = found.chain.front();
        if (const auto match = listedName(found)) {
          visit(Named{*at, opened->user, true, found, match, opened->startedAt});
          openedRuns.insert(pid);
        }
      }
    }
    for (const auto &one : unmatched) {
      if (!openedRuns.contains(one.sighting->pid)) {
        const Decision &decision = one.decisions->users.at(one.user);
        visit(Named{*one.sighting, one.user, one.decisions->byUser, decision.identity,
                    decision.match});
      }
    }
    env.openers->forgetEnded([&](std::int32_t pid) { return processes.startTimeMicros(pid); });
  }
  std::erase_if(deferred,
                [&](const Deferred &one) { return openedRuns.contains(one.sighting->pid); });
  if (deferred.empty()) {
    return;
  }
  if (beforeReading) {
    beforeReading();
  }
  // Content is read in a bounded share, by account and then by process,
  // each program's files once however many processes run it. A process
  // still waiting is judged in a later scan.
  std::vector<ExecutableFingerprints::Waiting> waiting;
  std::set<const Decision *> asked;
  for (const auto &one : deferred) {
    const Decision &decision = one.decisions->users.at(one.user);
    if (!asked.insert(&decision).second) {
      continue;
    }
    const std::int32_t pid = one.sighting->pid;
    const auto account = one.user ? one.user : processes.userOf(pid);
    waiting.push_back({account.value_or(decision.unread.front().ownerUid), pid, decision.unread,
                       decision.programUnread});
  }
  env.fingerprints->readWaiting(listing, waiting, processes);
  for (const auto &one : deferred) {
    Decision &decision = one.decisions->users.at(one.user);
    if (!decision.unread.empty()) {
      decision = decide(*one.sighting->program, one.user, decision.freshRun);
    }
    if (decision.unread.empty()) {
      visit(
          Named{*one.sighting, one.user, one.decisions->byUser, decision.identity, decision.match});
    }
  }
}

} // namespace

std::vector<Candidate> enumerate(const KillMode &mode, const Env &env,
                                 const CandidatesHandOn &handOn) {
  std::vector<Candidate> candidates;
  const KillDecisionContext context = mode.context();
  if (!env.processes || context.apps.empty()) {
    return candidates;
  }
  const auto &processes = *env.processes;
  ProcessSightingCache scanOnly;
  ProcessSightingCache &sightingCache = env.sightings ? *env.sightings : scanOnly;
  const std::int32_t ownGroup = processes.selfProcessGroup();
  ScanMemo memo;
  int dropped = 0;
  std::int32_t firstDropped = 0;
  const auto listedName = [&](const Identity &found) {
    return shouldKillProcess(found.chain, found.executableName, context);
  };
  nameRunning(
      context.apps, listedName, context.kind == KillDecisionContext::Kind::blacklist, env,
      sightingCache, memo,
      [&](const Named &named) {
        if (!named.match) {
          return;
        }
        const auto &[pid, program, provenProtected] = named.sighting;
        const std::string &path = program->executablePath;
        const auto &scripts = program->scripts;
        Identity found = named.identity;
        if (processes.processGroup(pid) == ownGroup) {
          return;
        }
        // Proven once, a protected process stays so while it keeps its pid and
        // program: no later failure to read it again can expose it.
        if (provenProtected || isProtectedProcess(pid, found.executablePath, found.executableName,
                                                  env, program->file)) {
          sightingCache.markProtected(pid);
          reportProtected(env, context.kind, *named.match, pid, found.executablePath,
                          program->file);
          return;
        }
        // The identity counts only when it was read again, unchanged, between two
        // equal start-time reads: then it belongs to the process of that start
        // time. Most processes never match, so they cost no read of their own.
        const auto firstStart = processes.startTimeMicros(pid);
        const auto runningAgain = processes.runningProgram(pid);
        const auto desktopAgain = env.bundles ? env.bundles->desktopAppId(pid) : std::nullopt;
        const auto scriptsAgain =
            scripts.empty() ? std::vector<std::string>{} : processes.scriptsRun(pid);
        const auto userAgain = processes.userOf(pid);
        const auto secondStart = processes.startTimeMicros(pid);
        if (!firstStart || firstStart != secondStart ||
            (named.openedAt && firstStart != named.openedAt) || !runningAgain ||
            runningAgain->path != path || !sameFile(runningAgain->file, program->file) ||
            desktopAgain != found.desktopAppId || scriptsAgain != scripts ||
            (named.byUser && userAgain != named.user)) {
          sightingCache.forget(pid);
          if (env.desktopIds) {
            env.desktopIds->forget(pid);
          }
          if (dropped++ == 0) {
            firstDropped = pid;
          }
          return;
        }
        candidates.push_back(Candidate{pid, *named.match, found.bundleId, std::move(found.chain),
                                       std::move(found.executableName), context.kind, *firstStart,
                                       userAgain, runningAgain->file});
      },
      [&] {
        if (handOn && !candidates.empty()) {
          handOn(std::exchange(candidates, {}));
        }
      });
  if (dropped > 0) {
    reportBirthDrops(env, dropped, firstDropped);
  }
  if (env.refusals) {
    env.refusals->keepListed(context.kind, context.apps);
  }
  pruneCaches(env);
  return candidates;
}

RunningApps runningAppChains(const std::set<std::string> &tracked, const Env &env) {
  RunningApps running;
  if (env.processes) {
    ProcessSightingCache scanOnly;
    ScanMemo memo;
    const auto listedName = [&](const Identity &found) -> std::optional<std::string> {
      const auto named = std::find_if(found.chain.begin(), found.chain.end(),
                                      [&](const std::string &id) { return tracked.contains(id); });
      return named == found.chain.end() ? std::nullopt : std::optional(*named);
    };
    // What a process only reads is never metered.
    nameRunning(tracked, listedName, false, env, env.sightings ? *env.sightings : scanOnly, memo,
                [&](const Named &named) {
                  if (named.identity.chain.empty()) {
                    return;
                  }
                  for (const auto &id : named.identity.chain) {
                    running.witnesses.try_emplace(
                        id,
                        RunningApps::Witness{named.sighting.pid, named.identity.executableName});
                  }
                  running.chains.insert(named.identity.chain);
                });
  }
  pruneCaches(env);
  refreshIdentitySources(env);
  return running;
}

} // namespace qm::AppKillEnforcer
