#pragma once

// What the sources of a scan share: the identity of a program, what an
// interpreter runs, and the naming of every running process that the kill
// scans and the running apps of auto-track both build on.

#include "daemon/apps/AppKillEnforcer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::AppKillEnforcer::detail {

// The continuous clock now; 0 without clocks.
std::uint64_t nowNs(const Env &env);

// --- Identity (AppKillEnforcerIdentity.cpp) -----------------------------------

// The desktop entries that run `program`, asked once a scan.
const std::vector<platform::DesktopEntryRef> &entriesRunning(const std::string &program,
                                                             const Env &env, ScanMemo &memo);
// The files whose entries name a process: the scripts an interpreter runs,
// else its executable.
std::vector<std::string> programsOf(const std::string &executablePath,
                                    const std::vector<std::string> &scripts);
// Whether a user's own entry names the program: then who runs it decides
// what it is.
bool namedForSomeUser(const std::vector<platform::DesktopEntryRef> &entries);
// Whether an app folder a user made encloses the program.
bool inAUsersAppFolder(const std::string &executablePath, const Env &env, ScanMemo &memo);

// --- Interpreters (AppKillEnforcerInterpreters.cpp) ---------------------------

// The accounts of persons, as the system's tools make them (UID_MIN to
// UID_MAX of login.defs by default): root's and the system's accounts
// (nobody, a web server's) act for others.
inline bool isPersonsAccount(std::uint32_t uid) { return uid >= 1000 && uid <= 60000; }

// The share of a process whose ids differ or cannot be read.
inline constexpr std::uint32_t unknownAccount = ~std::uint32_t{0};

// The listed file the kernel opened for `pid` to run it (an exec of it, a
// script's "#!" line): what it loads, whatever its arguments lead to by now.
// A file it only opened or read is never a run of it, whoever it is and
// whatever else it names: an open cannot tell a reader from a runner.
struct OpenedEntry {
  std::string entry;
  std::uint64_t startedAt = 0;
  std::optional<std::uint32_t> user;
};
std::optional<OpenedEntry> openedListedFile(std::int32_t pid,
                                            const ExecutableFingerprints::Listing &listing,
                                            const Env &env);

// The listed entry one of the scripts a process runs is, for `user`'s
// processes: the very file of a listed program under another name (a hard
// link, a descriptor), whoever owns it, or a file of `user`'s own with a
// listed program's content.
std::optional<std::string> listedEntryOfScripts(const ExecutableFingerprints::Listing &listing,
                                                const std::vector<std::string> &scripts,
                                                const std::optional<std::uint32_t> &user,
                                                const Env &env);

// --- Naming (AppKillEnforcerNaming.cpp) ---------------------------------------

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

// Which listed entry an identity names, if any.
using ListedName = std::function<std::optional<std::string>(const Identity &)>;

// Names every process of one scan as `listed` knows its apps: by the names
// its program has (app folders, desktop entries, its unit) and, where none is
// listed, by the file it runs or that file's content. What a user's own files
// say speaks for that user's processes only. The kill scans and the running
// apps of auto-track both name processes here, so that whatever a blocked app
// is known by, a metered app is known by too.
// Here every verdict that needs no content read is visited: `beforeOpens` is
// called once those that need no opener's check are, before the openers are
// checked. What waits for content is handed back (null when nothing does),
// for `nameOnceRead`: read apart, it holds back no later scan's cheap verdicts.
std::shared_ptr<PendingContent> nameCheaply(const std::set<std::string> &listed,
                                            const ListedName &listedName, const Env &env,
                                            ProcessSightingCache &sightingCache, ScanMemo &memo,
                                            const std::function<void(const Named &)> &visit,
                                            const std::function<void()> &beforeOpens = {});
// Reads what one scan's bound allows of the content `pending` waits for, and
// visits each process it then tells; a process still waiting is judged in a
// later scan. `listedName` names as the scan's own did.
void nameOnceRead(PendingContent &pending, const ListedName &listedName, const Env &env,
                  const std::function<void(const Named &)> &visit);

} // namespace qm::AppKillEnforcer::detail
