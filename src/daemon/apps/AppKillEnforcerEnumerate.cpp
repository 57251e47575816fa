// The kill scans' candidates and the running apps of auto-track, each from
// the naming of the running processes.
#include "daemon/apps/AppKillEnforcer.h"
#include "daemon/apps/AppKillEnforcerNaming.h"
#include "daemon/apps/ScriptRuns.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

namespace qm::AppKillEnforcer {

using namespace detail;
using detail::Named;

namespace {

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

// Whether both name the same file, whatever its times: a touch between two
// reads of a process changes nothing it runs.
bool sameFile(const std::optional<platform::RunningFile> &a,
              const std::optional<platform::RunningFile> &b) {
  return a.has_value() == b.has_value() && (!a || a->sameFileAs(*b));
}

// What one part of a kill scan signals: each match read again, unchanged,
// between two equal start-time reads.
class Collected {
public:
  Collected(const KillMode &mode, const Env &env)
      : context_(mode.context()), env_(env),
        sightingCache_(env.sightings ? *env.sightings : scanOnly_),
        ownGroup_(env.processes ? env.processes->selfProcessGroup() : 0) {}

  const KillDecisionContext &context() const { return context_; }
  ProcessSightingCache &sightingCache() { return sightingCache_; }
  detail::ListedName listedName() const {
    return [this](const Identity &found) {
      return shouldKillProcess(found.chain, found.executableName, context_);
    };
  }
  std::vector<Candidate> take() { return std::exchange(candidates_, {}); }

  void visit(const Named &named) {
    const auto &processes = *env_.processes;
    const auto &env = env_;
    const auto &context = context_;
    auto &sightingCache = sightingCache_;
    if (!named.match) {
      return;
    }
    const auto &[pid, program, provenProtected] = named.sighting;
    const std::string &path = program->executablePath;
    const auto &scripts = program->scripts;
    Identity found = named.identity;
    if (processes.processGroup(pid) == ownGroup_) {
      return;
    }
    // Proven once, a protected process stays so while it keeps its pid and
    // program: no later failure to read it again can expose it.
    if (provenProtected ||
        isProtectedProcess(pid, found.executablePath, found.executableName, env, program->file)) {
      sightingCache.markProtected(pid);
      reportProtected(env, context.kind, *named.match, pid, found.executablePath, program->file);
      return;
    }
    // The identity counts only when it was read again, unchanged, between two
    // equal start-time reads: then it belongs to the process of that start
    // time. Most processes never match, so they cost no read of their own.
    // What it maps is not compared: reading its whole map again would
    // have one account's process of thousands of mappings hold back the
    // kills of every process named after it.
    const auto firstStart = processes.startTimeMicros(pid);
    const auto runningAgain = processes.runningProgramWithoutMapped(pid);
    const auto desktopAgain = env.bundles ? env.bundles->desktopAppId(pid) : std::nullopt;
    const auto scriptsAgain =
        scripts.empty()
            ? std::vector<std::string>{}
            : scriptsRun(processes, pid, program->scriptsAsked.value_or(ScriptsAsked{}));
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
      if (dropped_++ == 0) {
        firstDropped_ = pid;
      }
      return;
    }
    candidates_.push_back(Candidate{pid, *named.match, found.bundleId, std::move(found.chain),
                                    std::move(found.executableName), context.kind, *firstStart,
                                    userAgain, runningAgain->file});
  }

  // The summaries and prunes every part of a scan ends with.
  void finish() {
    if (dropped_ > 0) {
      reportBirthDrops(env_, dropped_, firstDropped_);
    }
    if (env_.refusals) {
      env_.refusals->keepListed(context_.kind, context_.apps);
    }
    pruneCaches(env_);
  }

private:
  const KillDecisionContext context_;
  const Env &env_;
  ProcessSightingCache scanOnly_;
  ProcessSightingCache &sightingCache_;
  const std::int32_t ownGroup_;
  std::vector<Candidate> candidates_;
  int dropped_ = 0;
  std::int32_t firstDropped_ = 0;
};

} // namespace

CheapScan enumerateCheaply(const KillMode &mode, const Env &env, const CandidatesHandOn &handOn) {
  CheapScan scan;
  Collected collected(mode, env);
  if (!env.processes || collected.context().apps.empty()) {
    return scan;
  }
  ScanMemo memo;
  scan.pending = nameCheaply(
      collected.context().apps, collected.listedName(), env, collected.sightingCache(), memo,
      [&](const Named &named) { collected.visit(named); },
      [&] {
        if (auto known = collected.take(); handOn && !known.empty()) {
          handOn(std::move(known));
        } else {
          scan.candidates = std::move(known);
        }
      });
  auto rest = collected.take();
  scan.candidates.insert(scan.candidates.end(), std::make_move_iterator(rest.begin()),
                         std::make_move_iterator(rest.end()));
  collected.finish();
  return scan;
}

std::vector<Candidate> enumerateOnceRead(const KillMode &mode, PendingContent &pending,
                                         const Env &env) {
  Collected collected(mode, env);
  if (!env.processes || collected.context().apps.empty()) {
    return {};
  }
  nameOnceRead(pending, collected.listedName(), env,
               [&](const Named &named) { collected.visit(named); });
  collected.finish();
  return collected.take();
}

std::vector<Candidate> enumerate(const KillMode &mode, const Env &env,
                                 const CandidatesHandOn &handOn) {
  auto [candidates, pending] = enumerateCheaply(mode, env, handOn);
  if (!pending) {
    return candidates;
  }
  if (handOn && !candidates.empty()) {
    handOn(std::exchange(candidates, {}));
  }
  auto read = enumerateOnceRead(mode, *pending, env);
  candidates.insert(candidates.end(), std::make_move_iterator(read.begin()),
                    std::make_move_iterator(read.end()));
  return candidates;
}

namespace {

detail::ListedName trackedName(const std::set<std::string> &tracked) {
  return [&tracked](const Identity &found) -> std::optional<std::string> {
    const auto named = std::find_if(found.chain.begin(), found.chain.end(),
                                    [&](const std::string &id) { return tracked.contains(id); });
    return named == found.chain.end() ? std::nullopt : std::optional(*named);
  };
}

// Every element of a named process's chain runs, witnessed by it.
std::function<void(const Named &)> addTo(RunningApps &running) {
  return [&running](const Named &named) {
    if (named.identity.chain.empty()) {
      return;
    }
    for (const auto &id : named.identity.chain) {
      running.witnesses.try_emplace(
          id, RunningApps::Witness{named.sighting.pid, named.identity.executableName});
    }
    running.chains.insert(named.identity.chain);
  };
}

} // namespace

CheapRunningApps runningAppChainsCheaply(const std::set<std::string> &tracked, const Env &env) {
  CheapRunningApps cheap;
  if (env.processes) {
    ProcessSightingCache scanOnly;
    ScanMemo memo;
    // What a process only reads is never metered.
    cheap.pending =
        nameCheaply(tracked, trackedName(tracked), env, env.sightings ? *env.sightings : scanOnly,
                    memo, addTo(cheap.running));
  }
  pruneCaches(env);
  return cheap;
}

void addRunningOnceRead(const std::set<std::string> &tracked, PendingContent *pending,
                        const Env &env, RunningApps &running) {
  if (pending && env.processes) {
    nameOnceRead(*pending, trackedName(tracked), env, addTo(running));
    pruneCaches(env);
  }
  refreshIdentitySources(env);
}

RunningApps runningAppChains(const std::set<std::string> &tracked, const Env &env) {
  auto [running, pending] = runningAppChainsCheaply(tracked, env);
  addRunningOnceRead(tracked, pending.get(), env, running);
  return running;
}

} // namespace qm::AppKillEnforcer
