// Process enumeration and app identity.
#include "daemon/apps/AppKillEnforcer.h"
#include "platform/AppBundleLayout.h"

#include <algorithm>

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

} // namespace

std::vector<std::string> appBundlePaths(const std::vector<std::string_view> &components,
                                        std::size_t limit) {
  return platform::appBundlePaths(components, limit);
}

std::vector<std::string> bundleIdChain(const std::vector<std::string> &appPaths, const Env &env,
                                       ScanMemo *memo) {
  std::vector<std::string> chain;
  if (!env.bundles || !env.cache) {
    return chain;
  }
  for (const auto &appPath : appPaths) {
    std::optional<std::string> id;
    if (auto known = memo ? memo->ids.find(appPath) : decltype(memo->ids.end()){};
        memo && known != memo->ids.end()) {
      id = known->second;
    } else {
      id = env.cache->bundleIdentifier(*env.bundles, appPath, nowNs(env));
      if (memo) {
        memo->ids.emplace(appPath, id);
      }
    }
    if (id && std::find(chain.begin(), chain.end(), *id) == chain.end()) {
      chain.push_back(std::move(*id));
    }
  }
  return chain;
}

Identity identity(std::int32_t pid, const std::string &executablePath, const Env &env,
                  ScanMemo *memo) {
  const auto components = splitPath(executablePath);
  Identity result;
  result.executablePath = executablePath;
  result.executableName = std::string(components.back());
  result.chain = bundleIdChain(appBundlePaths(components, bundleDepthLimit), env, memo);
  if (env.bundles) {
    result.desktopAppId =
        env.desktopIds ? env.desktopIds->desktopAppId(*env.bundles, pid, executablePath, nowNs(env))
                       : env.bundles->desktopAppId(pid);
    if (result.desktopAppId) {
      std::erase(result.chain, *result.desktopAppId);
      result.chain.insert(result.chain.begin(), *result.desktopAppId);
    }
  }
  if (!result.chain.empty()) {
    result.bundleId = result.chain.front();
  }
  return result;
}

std::vector<Candidate> enumerate(const KillMode &mode, const Env &env) {
  std::vector<Candidate> candidates;
  if (!env.processes) {
    return candidates;
  }
  const auto &processes = *env.processes;
  const auto pids = processes.pids();
  const KillDecisionContext context = mode.context();
  if (pids.empty() || context.apps.empty()) {
    return candidates;
  }
  const std::int32_t self = processes.selfPid();
  const std::int32_t ownGroup = processes.selfProcessGroup();
  ScanMemo memo;
  int dropped = 0;
  std::int32_t firstDropped = 0;
  for (const std::int32_t pid : pids) {
    if (pid < 2 || pid == self) {
      continue;
    }
    const auto path = processes.executablePath(pid);
    if (!path || path->empty()) {
      continue;
    }
    Identity found = identity(pid, *path, env, &memo);
    auto match = shouldKillProcess(found.chain, found.executableName, context);
    if (!match || processes.processGroup(pid) == ownGroup) {
      continue;
    }
    // The identity counts only when it was read again, unchanged, between two
    // equal start-time reads: then it belongs to the process of that start
    // time. Most processes never match, so they cost one path read.
    const auto firstStart = processes.startTimeMicros(pid);
    const auto pathAgain = processes.executablePath(pid);
    const auto desktopAgain = env.bundles ? env.bundles->desktopAppId(pid) : std::nullopt;
    const auto secondStart = processes.startTimeMicros(pid);
    if (desktopAgain != found.desktopAppId && env.desktopIds) {
      env.desktopIds->forget(pid);
    }
    if (!firstStart || firstStart != secondStart || pathAgain != path ||
        desktopAgain != found.desktopAppId) {
      if (dropped++ == 0) {
        firstDropped = pid;
      }
      continue;
    }
    candidates.push_back(Candidate{pid, std::move(*match), found.bundleId, std::move(found.chain),
                                   std::move(found.executableName), context.kind, *firstStart});
  }
  if (dropped > 0) {
    reportBirthDrops(env, dropped, firstDropped);
  }
  pruneCaches(env);
  return candidates;
}

RunningApps runningAppChains(const std::vector<std::pair<std::int32_t, std::string>> &executables,
                             const Env &env) {
  RunningApps running;
  ScanMemo memo;
  for (const auto &[pid, path] : executables) {
    Identity found = identity(pid, path, env, &memo);
    if (found.chain.empty()) {
      continue;
    }
    for (const auto &id : found.chain) {
      running.witnesses.try_emplace(id, RunningApps::Witness{pid, found.executableName});
    }
    running.chains.insert(std::move(found.chain));
  }
  pruneCaches(env);
  return running;
}

RunningApps runningAppChains(const Env &env) {
  std::vector<std::pair<std::int32_t, std::string>> executables;
  if (env.processes) {
    for (const std::int32_t pid : env.processes->pids()) {
      if (auto path = env.processes->executablePath(pid); path && !path->empty()) {
        executables.emplace_back(pid, std::move(*path));
      }
    }
  }
  return runningAppChains(executables, env);
}

} // namespace qm::AppKillEnforcer
