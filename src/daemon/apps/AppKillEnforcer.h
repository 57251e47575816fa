#pragma once

#include "base/log/LogLine.h"
#include "base/log/RefusalLog.h"
#include "daemon/apps/BundleIdentityCache.h"
#include "daemon/apps/DesktopIdCache.h"
#include "daemon/apps/ExecutableFingerprints.h"
#include "daemon/apps/KillMode.h"
#include "daemon/apps/ListedFileOpeners.h"
#include "daemon/apps/ProcessSightingCache.h"
#include "platform/BundleInfo.h"
#include "platform/Clocks.h"
#include "platform/CodeIdentity.h"
#include "platform/FileOpenWatch.h"
#include "platform/ProcessTable.h"

#include <csignal>
#include <cstdint>
#include <functional>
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
// The platform's processes a session cannot lose in any mode: init and the
// service manager, login, session and display managers, the message bus.
const std::set<std::string> &sessionCriticalExecutableNames();
// Where the administrator install puts this system's helper programs.
inline constexpr std::string_view ownInstallFolder = "/usr/libexec/quillmarch/";

// The list entries whose matches were refused as protected processes: each is
// logged once while it stays listed in its mode.
class ProtectedRefusalLog {
public:
  // True the first time `entry` is refused while listed.
  bool firstRefusal(KillDecisionContext::Kind kind, const std::string &entry);
  // Forgets the entries of `kind` no longer listed.
  void keepListed(KillDecisionContext::Kind kind, const std::set<std::string> &listed);

private:
  std::mutex lock_;
  std::set<std::pair<KillDecisionContext::Kind, std::string>> logged_;
};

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
  // What kill scans keep of each process between scans; without it, every
  // scan reads every process afresh.
  std::shared_ptr<ProcessSightingCache> sightings;
  // Listed apps known by their programs' content; without it, by their
  // folders, entries and names only.
  std::shared_ptr<ExecutableFingerprints> fingerprints;
  // Who the kernel saw open a listed file, and what scans keep of it;
  // without them, processes are known by their paths and content alone.
  std::shared_ptr<platform::FileOpenWatch> opens;
  std::shared_ptr<ListedFileOpeners> openers;
  // Which processes ran another program; without it, every process is
  // looked at again in quick turns to learn it.
  std::shared_ptr<platform::ExecWatch> execs;
  std::shared_ptr<BirthDropLog> birthDropLog;
  // Tells this system's programs and the platform's from look-alikes; without
  // it nothing is spared as one of them.
  std::shared_ptr<const platform::CodeIdentity> codeIdentity;
  std::shared_ptr<ProtectedRefusalLog> refusals;
  // The lines about each process signalled or passed over, bounded per
  // account and app: any account can start a listed app's copies as fast as
  // it likes. It writes to the sink it was made with; root's lines, and all
  // lines when it is absent, go to `log` whole.
  std::shared_ptr<log::RefusalLog> killLines;
  // Cache and summary times: the continuous clock.
  std::shared_ptr<const platform::Clocks> clocks;
  log::Sink log = log::stderrSink();

  // The process-wide cache and summary state, logging to standard error.
  static Env production(std::shared_ptr<const platform::ProcessTable> processes,
                        std::shared_ptr<const platform::BundleInfo> bundles,
                        std::shared_ptr<const platform::Clocks> clocks,
                        std::shared_ptr<const platform::CodeIdentity> codeIdentity);
};

// --- Decision ----------------------------------------------------------------

// The list entry that makes this process a kill in this mode, or none.
std::optional<std::string> shouldKillProcess(const std::vector<std::string> &chain,
                                             const std::string &exe,
                                             const KillDecisionContext &context);
// `id` is in `set`, or starts with a member followed by ".".
bool matchesWithSubBundles(std::string_view id, const std::set<std::string> &set);

// Whether the process is one of this system's programs or a process the
// session needs, proven by where it was installed from, never by its name
// alone: such a process is never signalled, whatever the list says.
// `program` is the file the scan found it running (for a process started
// through the dynamic loader, the loader's program), when known.
bool isProtectedProcess(std::int32_t pid, const std::string &executablePath,
                        const std::string &executableName, const Env &env,
                        const std::optional<platform::RunningFile> &program = std::nullopt);

// --- Signalling --------------------------------------------------------------

// The lines of one account and app written whole in each minute.
inline constexpr int killLinesPerMinute = 5;

// Re-checks and signals each candidate in order; returns those signalled.
std::vector<Candidate> killReportingSignalled(const std::vector<Candidate> &candidates,
                                              const Env &env, int signal = SIGKILL);

// --- Enumeration and identity --------------------------------------------------

// One scan's answers by app folder, absences included.
struct ScanMemo {
  std::unordered_map<std::string, std::optional<BundleIdentityCache::Found>> ids;
  // The desktop entries running each program path.
  std::unordered_map<std::string, std::vector<platform::DesktopEntryRef>> entries;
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
// Where app folders are installed.
inline constexpr const char *applicationsFolder = "/Applications";

// The processes `mode` matches whose start time was confirmed, in pid order.
// With `handOn`, the matches decided without reading any content are handed
// to it before content is read, so that their kills wait for no file of
// anyone's; the rest are returned.
using CandidatesHandOn = std::function<void(std::vector<Candidate>)>;
std::vector<Candidate> enumerate(const KillMode &mode, const Env &env,
                                 const CandidatesHandOn &handOn = {});

// The processes of one scan whose verdicts wait for their files' content.
struct PendingContent;
// The same scan in two parts, so that its reads can wait on a lane of their
// own while later scans decide and kill what needs none: the matches decided
// without reading any content (those that need no opener's check handed to
// `handOn` first), and what waits to be read, null when nothing does.
struct CheapScan {
  std::vector<Candidate> candidates;
  std::shared_ptr<PendingContent> pending;
};
CheapScan enumerateCheaply(const KillMode &mode, const Env &env,
                           const CandidatesHandOn &handOn = {});
// The matches of `pending` once what one scan may read of it is read.
std::vector<Candidate> enumerateOnceRead(const KillMode &mode, PendingContent &pending,
                                         const Env &env);

// The enclosing ".app" folders of a path split at "/", innermost first.
std::vector<std::string> appBundlePaths(const std::vector<std::string_view> &components,
                                        std::size_t limit);
// Identifiers of the folders, innermost first, each once.
std::vector<std::string> bundleIdChain(const std::vector<std::string> &appPaths, const Env &env,
                                       ScanMemo *memo);
// The same with whose each folder is, every folder that has an identifier.
std::vector<BundleIdentityCache::Found> appFolderChain(const std::vector<std::string> &appPaths,
                                                       const Env &env, ScanMemo *memo);
// The identity of the executable of `pid`. The desktop's own id of the
// process, when it has one, is the innermost element of the chain.
Identity identity(std::int32_t pid, const std::string &executablePath, const Env &env,
                  ScanMemo *memo);
// The same from what a scan read of the process: its executable, the scripts
// it runs as its own program when it is an interpreter
// (scriptsRun), the desktop id of its unit, and the user it
// runs as. The desktop entries that run its program (any of the scripts,
// else the executable) name it first, a user's own entries only when it is that
// user's; the unit's id counts unless the program belongs to other entries
// only, as when a program started from an app inherits its unit.
Identity identityOf(const std::string &executablePath, const std::vector<std::string> &scripts,
                    const std::optional<std::string> &unitAppId,
                    const std::optional<std::uint32_t> &user, const Env &env, ScanMemo *memo);

// Lets the sources of identity read what changed in them, in a bounded share
// of work. Called after a scan's decisions have been handed on.
void refreshIdentitySources(const Env &env);

// The chains of the running processes, each known as the kill scans know a
// process: a program whose file or content is a `tracked` app's is that app,
// under whatever name it runs.
RunningApps runningAppChains(const std::set<std::string> &tracked, const Env &env);
// The same in two parts, as the kill scans: the chains known without reading
// any content, and the rest added once read (which then lets the sources of
// identity read what changed in them).
struct CheapRunningApps {
  RunningApps running;
  std::shared_ptr<PendingContent> pending;
};
CheapRunningApps runningAppChainsCheaply(const std::set<std::string> &tracked, const Env &env);
void addRunningOnceRead(const std::set<std::string> &tracked, PendingContent *pending,
                        const Env &env, RunningApps &running);

// Text of outside bytes for a log line: invalid UTF-8 replaced, controls escaped.
std::string shown(std::string_view bytes);
// A process's executable for a log line: its path (or name), escaped, or,
// when that cannot be read, the file that runs.
std::string shownExecutable(std::string_view path,
                            const std::optional<platform::RunningFile> &file);

} // namespace qm::AppKillEnforcer
