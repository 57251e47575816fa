#pragma once

#include "base/share/TurnShares.h"
#include "daemon/apps/InstalledInterpreters.h"
#include "daemon/apps/ScriptRuns.h"
#include "platform/BundleInfo.h"
#include "platform/ExecWatch.h"
#include "platform/ProcessTable.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace qm::AppKillEnforcer {

// What the kill scans know of each process from one scan to the next. Reading
// a process's executable costs a kernel call of some microseconds and its unit
// several more: over a thousand processes every 2 s, most of a scan. So an
// entry is kept while the table's hint says its pid still names the same
// process. A process can still run another program without a new pid (exec),
// so each executable is read again every `executableRecheckScans` scans, the
// pids taking turns, and a new process on each of its first scans, where a
// fork is usually still to be followed by its exec. A process moves to another
// unit only when asked to: desktop ids are read again every
// `desktopRecheckScans` scans. Listing the table itself costs about as much as
// all the reads: while the table's newest pid stays the same no process was
// started, so the last listing serves again, and a fresh one is taken at
// least every `listingRefreshScans` scans. The daemon's own queues start
// threads now and then, which moves the newest pid too: when each pid handed
// out since is a thread of this process or has gone again, still no process
// was started. Where the kernel tells of each exec a process makes (an
// ExecWatch that watches the mounts of the process's own namespace), its
// program is read again as soon as it runs another, and the turns slow to a
// sweep that only catches what no event tells: a program run from a memory
// file or from another namespace's mount reached by path, an exec the kernel
// dropped. Whenever the watch says an exec may have gone untold, every
// process is looked at at once. Kills never rest on a kept answer:
// a matched process is read afresh before it counts. Safe from any thread.
class ProcessSightingCache {
public:
  static constexpr std::uint64_t executableRecheckScans = 8;
  // In the turns between, the executable's file alone is looked at (one stat
  // where its path costs another call): while it is the same file, the
  // program is what was kept. Its path is read again in every fifth turn, for
  // a file moved while it runs.
  static constexpr std::uint64_t pathRecheckScans = 5 * executableRecheckScans;
  static constexpr std::uint64_t newProcessScans = 3;
  // What else a process maps executable costs a read of its whole memory
  // map: read on its first scans, when its program changes, and in a turn of
  // its own. In that turn, a process that runs only the system's files (a
  // user cannot rewrite them) and maps just what it mapped before is not read
  // again: its maps' fingerprint says so without a look at any file.
  static constexpr std::uint64_t mappedRecheckScans = 300;
  static constexpr std::uint64_t desktopRecheckScans = 150;
  static constexpr std::uint64_t listingRefreshScans = 8;
  // At most this many pids handed out since the last listing are looked at
  // one by one; more are listed afresh.
  static constexpr std::int64_t newPidsLookedAt = 8;
  // The turns where every exec of a process is told: its file in a sweep,
  // which only an untold exec makes another (a memory file, another
  // namespace's mount reached by path). What no exec changes goes slower
  // still, at a quarter of its quick pace: its path (a file renamed while it
  // runs), its maps (a file mapped to run without an exec), its unit (a move
  // asked for), and the listing, since a pid handed out starts a fresh one
  // anyway and only pids that wrapped round to the same newest one need it.
  // A process told to have run another program is read as a new one; a pid
  // told that no listing holds brings a fresh listing.
  static constexpr std::uint64_t sweepScans = 64;
  static constexpr std::uint64_t sweepPathScans = 4 * sweepScans;
  static constexpr std::uint64_t sweepMappedScans = 4 * mappedRecheckScans;
  static constexpr std::uint64_t sweepDesktopScans = 4 * desktopRecheckScans;
  static constexpr std::uint64_t sweepListingScans = 4 * sweepScans;
  // In the sweep's turn of the maps, what the kernel counts of them comes
  // first (far cheaper than their fingerprint): only when the counts moved,
  // and in every this many turns whatever they say (a mapping swapped for
  // one of the same sizes), is the fingerprint taken.
  static constexpr std::uint64_t sweepSignatureTurns = 4;

  // What a process runs: its executable (path and file), the scripts it runs
  // as its own program when the executable is an interpreter
  // (scriptsRun), and the desktop's id of the unit
  // it runs in.
  // Processes that run the same program in the same unit share one: while a
  // scan's sightings are held, two of them run the same program exactly when
  // they point to the same one, so a program is judged once per scan by its
  // address, without reading its text.
  struct Program {
    // Empty when the path cannot be read (too long); `file` then still tells
    // what runs.
    std::string executablePath;
    std::vector<std::string> scripts;
    std::optional<std::string> desktopAppId;
    // The file that runs, read through the process (or, for a program started
    // through the dynamic loader, the program the loader runs).
    std::optional<platform::RunningFile> file = std::nullopt;
    // Every other file it maps executable (RunningProgram::mapped).
    std::vector<platform::RunningFile> mapped = {};
    // How its scripts were read, where its program is an interpreter (by
    // what it loads or, failing that, by its name): scriptsAskedOf.
    std::optional<ScriptsAsked> scriptsAsked = std::nullopt;

    bool operator==(const Program &) const = default;
  };

  struct Sighting {
    std::int32_t pid = 0;
    // Never null.
    std::shared_ptr<const Program> program;
    // Proven one of the processes never to be signalled, while it keeps its
    // pid and program.
    bool provenProtected = false;
  };

  // The processes that have an executable, in pid order. Without `bundles`
  // no desktop id is read; without `execs` every process is looked at in
  // its quick turns. `ranAnew`, where given, is filled with the pids, in
  // order, whose program this scan read and found new: a new process, or
  // one that runs another program (an exec).
  std::vector<Sighting> scan(const platform::ProcessTable &processes,
                             const platform::BundleInfo *bundles,
                             platform::ExecWatch *execs = nullptr,
                             std::vector<std::int32_t> *ranAnew = nullptr);
  // Hands a scan's sightings back once they are done with: the next scan
  // fills the same room, where a machine's worth of sightings would otherwise
  // be a fresh mapping of the heap every scan, faulted in page by page.
  void giveBack(std::vector<Sighting> sightings);
  // Reads `pid` afresh at the next scan (what was kept proved stale).
  void forget(std::int32_t pid);
  // Reads again which scripts each of `processes` runs, and its executable
  // with them (what it maps stays as it was): at most `scriptsRereadsPerScan`
  // at each scan, in turns by account and then by process, where the turns
  // of the last hand-out stopped. One account's thousands of interpreters
  // wait for their own turns.
  static constexpr int scriptsRereadsPerScan = 32;
  void readScriptsAgain(const std::vector<TurnShares::Party> &processes);
  // `pid` was proven protected with the program this scan reported.
  void markProtected(std::int32_t pid);
  std::size_t size() const;

private:
  // Its fields ordered so that one entry per process takes no more room
  // than it must.
  struct Entry {
    std::uint64_t incarnation = 0;
    // Null while the executable could not be read.
    std::shared_ptr<const Program> program;
    std::uint64_t firstScan = 0;
    // What it mapped executable when last read whole in its turn.
    std::optional<std::uint64_t> mappedSignature;
    // What the kernel counted of its maps at the last sweep's turn of them
    // (read before any read whole since).
    std::optional<std::uint64_t> mappedSizes;
    // Whose process it is (real, effective and saved ids alike), read when
    // first needed after a whole read; `unknownAccount` where they differ.
    std::optional<std::uint32_t> account;
    bool desktopRead = false;
    bool provenProtected = false;
    bool scriptsDue = false;
    // False until first read, and once what was read proved stale.
    bool known = false;
    // It ran in the watched mount namespace when last read whole: the watch
    // tells of its execs, unless some of its account's own mounts are not
    // watched.
    bool inWatchedNamespace = false;
    // The sweep's turns of the maps since the fingerprint was last taken.
    std::uint8_t turnsOnSizes = 0;
  };
  static constexpr std::uint32_t unknownAccount = ~std::uint32_t{0};
  // What the exec watch told this scan.
  struct ExecsTold {
    const platform::ExecWatch *watch = nullptr;
    platform::ExecWatch::Execs execs;
    bool watched() const { return watch && execs.told != platform::ExecWatch::Told::nothing; }
    bool withGaps() const { return watch && execs.told == platform::ExecWatch::Told::withGaps; }
    bool ranAnother(std::int32_t pid) const;
  };

  struct ProgramHash {
    using is_transparent = void;
    std::size_t operator()(const Program &program) const;
    std::size_t operator()(const std::shared_ptr<const Program> &program) const {
      return (*this)(*program);
    }
  };
  struct ProgramEqual {
    using is_transparent = void;
    bool operator()(const std::shared_ptr<const Program> &a,
                    const std::shared_ptr<const Program> &b) const {
      return *a == *b;
    }
    bool operator()(const Program &a, const std::shared_ptr<const Program> &b) const {
      return a == *b;
    }
    bool operator()(const std::shared_ptr<const Program> &a, const Program &b) const {
      return *a == b;
    }
  };

  // Reads what is due of `pid` into its entry: the executable (and script) on
  // the entry's first scans and in its turn, the unit also when the
  // executable changed. True where it read a program new to the entry.
  bool refresh(Entry &entry, std::int32_t pid, bool added, std::uint64_t scan,
               const platform::ProcessTable &processes, const platform::BundleInfo *bundles,
               const ExecsTold &told);
  // Whether all it runs is root's, on the system's own mounts.
  static bool runsOnlySystemFiles(const Program &program);
  // Whether the watch tells of every exec the process can make.
  static bool toldOfAllItRuns(Entry &entry, std::int32_t pid,
                              const platform::ProcessTable &processes, const ExecsTold &told);
  // Takes `fresh` as the listing, each kept entry moved along with its pid.
  void adopt(std::vector<platform::ListedProcess> fresh);
  // The entry of a listed pid; null when not listed.
  Entry *entryOf(std::int32_t pid);
  // Drops the entry's program, to be let go once no process runs it.
  void release(Entry &entry);
  // The one shared program with `program`'s text.
  std::shared_ptr<const Program> intern(Program program);
  // Lets go of the programs no process runs any more.
  void releaseUnused();

  // Marks the next turns' processes of `rereadsWaiting_` for a read of
  // their scripts at this scan.
  void takeRereadTurns();

  mutable std::mutex lock_;
  // The interpreters a renamed copy may be, used under lock_.
  InstalledInterpreters interpreters_;
  std::uint64_t scans_ = 0;
  // The processes whose scripts wait to be read again, by pid.
  std::vector<TurnShares::Party> rereadsWaiting_;
  TurnShares rereadTurns_;
  // Every program some entry runs, once.
  std::unordered_set<std::shared_ptr<const Program>, ProgramHash, ProgramEqual> programs_;
  bool programsLeft_ = false;
  // The room of the last sightings handed back, empty.
  std::vector<Sighting> spareSightings_;
  // The last listing taken, in pid order, and what is known of each listed
  // process at the same place as its pid; the newest pid read just before it
  // and its scan.
  std::vector<platform::ListedProcess> listed_;
  std::vector<Entry> entries_;
  std::optional<std::int64_t> listedNewestPid_;
  std::uint64_t listedAtScan_ = 0;
};

} // namespace qm::AppKillEnforcer
