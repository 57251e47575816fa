// The naming of every running process of one scan: cheap verdicts first,
// then the listed files the kernel saw opened, then, apart, content read in
// turns.
#include "daemon/apps/AppKillEnforcerNaming.h"
#include "daemon/apps/AppKillEnforcer.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qm::AppKillEnforcer {

// What one scan's naming left for content to tell.
struct PendingContent {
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
  // Processes that run one program in one unit share their identity: decided
  // once per scan, and once per user where a user's own entry names the
  // program.
  struct ProgramDecisions {
    bool byUser = false;
    std::map<std::optional<std::uint32_t>, Decision> users;
  };
  // A process whose verdict waits for content, kept with its program.
  struct Deferred {
    ProcessSightingCache::Sighting sighting;
    std::optional<std::uint32_t> user;
    ProgramDecisions *decisions;
  };

  ExecutableFingerprints::Listing listing;
  ScanMemo memo;
  // By program: the scan's sightings share one program object per program,
  // so its address names it, and the deferred sightings keep it alive.
  std::unordered_map<const ProcessSightingCache::Program *, ProgramDecisions> decisions;
  std::vector<Deferred> deferred;
};

namespace detail {

namespace {

// What the names of `program` say, and by what is known of its files'
// content, without reading any.
PendingContent::Decision decide(const ExecutableFingerprints::Listing &listing,
                                const ListedName &listedName, const Env &env, ScanMemo &memo,
                                const ProcessSightingCache::Program &program,
                                const std::optional<std::uint32_t> &user, bool freshRun) {
  const auto &scripts = program.scripts;
  PendingContent::Decision decision;
  decision.freshRun = freshRun;
  Identity &found = decision.identity;
  found = identityOf(program.executablePath, scripts, program.desktopAppId, user, env, &memo);
  decision.match = listedName(found);
  // A user's file with a listed program's content is that app, whatever
  // name, entry or folder the user gave it. A file root owns keeps its name
  // (the content comparison leaves it out): apps built on one runtime can
  // ship the very same executable.
  if (!decision.match && listing) {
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
}

} // namespace


std::shared_ptr<PendingContent> nameCheaply(const std::set<std::string> &listed,
                                            const ListedName &listedName, const Env &env,
                                            ProcessSightingCache &sightingCache, ScanMemo &memo,
                                            const std::function<void(const Named &)> &visit,
                                            const std::function<void()> &beforeOpens) {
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
    return nullptr;
  }
  const std::int32_t self = processes.selfPid();
  auto pending = std::make_shared<PendingContent>();
  ExecutableFingerprints::Listing &listing = pending->listing;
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
        if (program->scriptsAsked) {
          interpreters.push_back({processes.userOf(pid).value_or(unknownAccount), pid});
        }
      }
      sightingCache.readScriptsAgain(interpreters);
    }
    return openers;
  };
  // Processes that run one program in one unit share their identity: decided
  // once per scan, and once per user where a user's own entry names the
  // program.
  using ProgramDecisions = PendingContent::ProgramDecisions;
  auto &decisions = pending->decisions;
  // Processes whose verdict waits for content to be read: every cheap
  // verdict is visited before any content is read.
  auto &deferred = pending->deferred;
  struct Unmatched {
    const ProcessSightingCache::Sighting *sighting;
    std::optional<std::uint32_t> user;
    ProgramDecisions *decisions;
  };
  std::vector<Unmatched> unmatched;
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
      decided =
          decisionsOf->second.users
              .emplace(user, decide(listing, listedName, env, memo, *program, user, fresh))
              .first;
    } else if (fresh && !decided->second.freshRun && !decided->second.match) {
      decided->second = decide(listing, listedName, env, memo, *program, user, true);
    }
    if (!decided->second.unread.empty()) {
      deferred.push_back({sighting, user, &decisionsOf->second});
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
    if (beforeOpens) {
      beforeOpens();
    }
    for (const std::int32_t pid : takeOpens()) {
      const auto at =
          std::ranges::lower_bound(sightings, pid, {}, &ProcessSightingCache::Sighting::pid);
      if (at == sightings.end() || at->pid != pid || pid < 2 || pid == self ||
          visitedEarly.contains(pid)) {
        continue;
      }
      const auto &program = *at->program;
      if (auto opened = openedListedFile(pid, listing, env)) {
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
        const auto &decision = one.decisions->users.at(one.user);
        visit(Named{*one.sighting, one.user, one.decisions->byUser, decision.identity,
                    decision.match});
      }
    }
    env.openers->forgetEnded([&](std::int32_t pid) { return processes.startTimeMicros(pid); });
  }
  std::erase_if(deferred, [&](const PendingContent::Deferred &one) {
    return openedRuns.contains(one.sighting.pid);
  });
  if (deferred.empty()) {
    return nullptr;
  }
  // What the cheap verdicts asked of the app folders serves the reads' too.
  pending->memo = std::move(memo);
  return pending;
}

void nameOnceRead(PendingContent &pending, const ListedName &listedName, const Env &env,
                  const std::function<void(const Named &)> &visit) {
  const auto &processes = *env.processes;
  const auto &listing = pending.listing;
  // Content is read in a bounded share, by account and then by process,
  // each program's files once however many processes run it. A process
  // still waiting is judged in a later scan.
  std::vector<ExecutableFingerprints::Waiting> waiting;
  std::set<const PendingContent::Decision *> asked;
  for (const auto &one : pending.deferred) {
    const auto &decision = one.decisions->users.at(one.user);
    if (!asked.insert(&decision).second) {
      continue;
    }
    const std::int32_t pid = one.sighting.pid;
    const auto account = one.user ? one.user : processes.userOf(pid);
    waiting.push_back({account.value_or(decision.unread.front().ownerUid), pid, decision.unread,
                       decision.programUnread});
  }
  env.fingerprints->readWaiting(listing, waiting, processes);
  for (const auto &one : pending.deferred) {
    auto &decision = one.decisions->users.at(one.user);
    if (!decision.unread.empty()) {
      decision = decide(listing, listedName, env, pending.memo, *one.sighting.program, one.user,
                        decision.freshRun);
    }
    if (decision.unread.empty()) {
      visit(
          Named{one.sighting, one.user, one.decisions->byUser, decision.identity, decision.match});
    }
  }
}

} // namespace detail
} // namespace qm::AppKillEnforcer
