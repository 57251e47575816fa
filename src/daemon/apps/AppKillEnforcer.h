#pragma once

#include "base/log/LogLine.h"
#include "daemon/apps/BundleIdentityCache.h"
#include "daemon/apps/DesktopIdCache.h"
#include "daemon/apps/KillMode.h"
#include "platform/BundleInfo.h"
#include "platform/Clocks.h"
#include "platform/ProcessTable.h"

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Stateless operations that find the processes of blocked apps and kill
// them, fail-safe: a process is signalled only when its start time read the
// same twice while it was matched and once more just before the signal.
namespace qm::AppKillEnforcer {

// The system's own identifiers and the processes a desktop cannot lose.
const std::set<std::string> &quillmarchBundleIds();
const std::set<std::string> &quillmarchExecutableNames();
const std::set<std::string> &protectedBundleIds();
const std::set<std::string> &protectedExecutableNames();

// The once-a-minute summary of matches dropped for an unconfirmed start time.
struct BirthDropLog {
  static constexpr std::uint64_t intervalNs = 60'000'000'000;
  static std::shared_ptr<BirthDropLog> shared();

  std::mutex lock;
  std::optional<std::uint64_t> lastLoggedAt;
};

// Everything the enumeration and the signalling reach outside themselves.
struct Env {
  std::shared_ptr<const platform::ProcessTable> processes;
  std::shared_ptr<const platform::BundleInfo> bundles;
  std::shared_ptr<BundleIdentityCache> cache;
  // Without it, desktop ids are read afresh for every process.
  std::shared_ptr<DesktopIdCache> desktopIds;
  std::shared_ptr<BirthDropLog> birthDropLog;
  // Cache and summary times: the continuous clock.
  std::shared_ptr<const platform::Clocks> clocks;
  log::Sink log = log::stderrSink();

  // The process-wide cache and summary state, logging to standard error.
  static Env production(std::shared_ptr<const platform::ProcessTable> processes,
                        std::shared_ptr<const platform::BundleInfo> bundles,
                        std::shared_ptr<const platform::Clocks> clocks);
};

// --- Decision ----------------------------------------------------------------

// The list entry that makes this process a kill in this mode, or none.
std::optional<std::string> shouldKillProcess(const std::vector<std::string> &chain,
                                             const std::string &exe,
                                             const KillDecisionContext &context);
// `id` is in `set`, or starts with a member followed by ".".
bool matchesWithSubBundles(std::string_view id, const std::set<std::string> &set);

// --- Signalling --------------------------------------------------------------

// Re-checks and signals each candidate in order; returns those signalled.
std::vector<Candidate> killReportingSignalled(const std::vector<Candidate> &candidates,
                                              const Env &env, int signal = SIGKILL);

// --- Enumeration and identity --------------------------------------------------

// One scan's answers by app folder, absences included.
struct ScanMemo {
  std::unordered_map<std::string, std::optional<std::string>> ids;
};

struct Identity {
  std::optional<std::string> bundleId;
  std::vector<std::string> chain;
  std::string executableName;
  std::string executablePath;
  // The part of the chain the desktop gave (its innermost element).
  std::optional<std::string> desktopAppId;
};

struct RunningApps {
  struct Witness {
    std::int32_t pid = 0;
    std::string exe;
    bool operator==(const Witness &) const = default;
  };
  std::set<std::vector<std::string>> chains;
  std::map<std::string, Witness> witnesses;
  bool operator==(const RunningApps &) const = default;
};

constexpr std::size_t bundleDepthLimit = 4;

// The processes `mode` matches whose start time was confirmed, in pid order.
std::vector<Candidate> enumerate(const KillMode &mode, const Env &env);

// The enclosing ".app" folders of a path split at "/", innermost first.
std::vector<std::string> appBundlePaths(const std::vector<std::string_view> &components,
                                        std::size_t limit);
// Identifiers of the folders, innermost first, each once.
std::vector<std::string> bundleIdChain(const std::vector<std::string> &appPaths, const Env &env,
                                       ScanMemo *memo);
// The identity of the executable of `pid`. The desktop's own id of the
// process, when it has one, is the innermost element of the chain.
Identity identity(std::int32_t pid, const std::string &executablePath, const Env &env,
                  ScanMemo *memo);

// The chains of the running processes (pid and executable path each).
RunningApps runningAppChains(const std::vector<std::pair<std::int32_t, std::string>> &executables,
                             const Env &env);
RunningApps runningAppChains(const Env &env);

// Text of outside bytes for a log line: invalid UTF-8 replaced, controls escaped.
std::string shown(std::string_view bytes);

} // namespace qm::AppKillEnforcer
