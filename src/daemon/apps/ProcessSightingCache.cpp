#include "daemon/apps/ProcessSightingCache.h"

#include "base/process/ScriptInterpreter.h"

#include <algorithm>
#include <utility>

namespace qm::AppKillEnforcer {

namespace {

// Whether it is `pid`'s turn in a rotation of `period` scans: the pids spread
// the re-reads evenly over the scans.
bool turnOf(std::int32_t pid, std::uint64_t scan, std::uint64_t period) {
  return (static_cast<std::uint64_t>(pid) + scan) % period == 0;
}

// Whether the pids handed out after `listed` up to `newest` started no
// process that is still there: each is a thread of this process or has gone.
bool startedNoProcess(const platform::ProcessTable &processes, std::int64_t listed,
                      std::int64_t newest) {
  using PidUse = platform::ProcessTable::PidUse;
  if (newest < listed || newest - listed > ProcessSightingCache::newPidsLookedAt) {
    return false;
  }
  for (std::int64_t pid = listed + 1; pid <= newest; ++pid) {
    if (processes.pidUse(static_cast<std::int32_t>(pid)) == PidUse::other) {
      return false;
    }
  }
  return true;
}

} // namespace

bool ProcessSightingCache::ExecsTold::ranAnother(std::int32_t pid) const {
  return watched() && std::ranges::binary_search(execs.pids, pid);
}

std::vector<ProcessSightingCache::Sighting>
ProcessSightingCache::scan(const platform::ProcessTable &processes,
                           const platform::BundleInfo *bundles, platform::ExecWatch *execs,
                           std::vector<std::int32_t> *ranAnew) {
  // Taken first: an exec told now is read below; one after it stays queued.
  ExecsTold told;
  if (execs) {
    told.watch = execs;
    told.execs = execs->takeExecs();
    std::ranges::sort(told.execs.pids);
    std::ranges::sort(told.execs.unwatchedAccounts);
  }
  // Read before listing: a process started meanwhile moves it again.
  const auto newest = processes.newestPid();
  std::optional<std::int64_t> listedNewest;
  bool due = true;
  bool toldUnlisted = false;
  {
    std::lock_guard guard(lock_);
    listedNewest = listedNewestPid_;
    const std::uint64_t refresh = told.watched() ? sweepListingScans : listingRefreshScans;
    due = scans_ + 1 - listedAtScan_ >= refresh;
    // A process told to run a program that no listing holds is new.
    toldUnlisted =
        told.watched() && std::ranges::any_of(told.execs.pids, [&](std::int32_t pid) {
          return !std::ranges::binary_search(listed_, pid, {}, &platform::ListedProcess::pid);
        });
  }
  const bool reuse =
      newest && listedNewest && !due && !toldUnlisted &&
      (*newest == *listedNewest || startedNoProcess(processes, *listedNewest, *newest));
  std::vector<platform::ListedProcess> fresh;
  if (!reuse) {
    fresh = processes.listing();
  }
  std::lock_guard guard(lock_);
  const std::uint64_t scan = ++scans_;
  if (!reuse) {
    adopt(std::move(fresh));
    listedAtScan_ = scan;
  }
  // The listing is complete up to the newest pid either way.
  listedNewestPid_ = newest;
  takeRereadTurns();
  if (bundles) {
    interpreters_.beginScan(*bundles);
  }
  std::vector<Sighting> sightings = std::exchange(spareSightings_, {});
  sightings.reserve(listed_.size());
  for (std::size_t at = 0; at < listed_.size(); ++at) {
    const auto [pid, incarnation] = listed_[at];
    Entry &entry = entries_[at];
    // No hint proves nothing: such a table is read in full every scan.
    const bool added = !entry.known || incarnation == 0 || entry.incarnation != incarnation;
    if (added) {
      release(entry);
      entry = Entry{};
      entry.incarnation = incarnation;
      entry.firstScan = scan;
      entry.known = true;
    } else if (told.ranAnother(pid)) {
      // Read as a new process: the event can come before the exec is done.
      entry.firstScan = scan;
      entry.desktopRead = false;
    }
    const bool readAnew = refresh(entry, pid, added, scan, processes, bundles, told);
    if (!entry.program || (entry.program->executablePath.empty() && !entry.program->file)) {
      continue;
    }
    if (readAnew && ranAnew) {
      ranAnew->push_back(pid);
    }
    sightings.push_back({pid, entry.program, entry.provenProtected});
  }
  releaseUnused();
  return sightings;
}

void ProcessSightingCache::giveBack(std::vector<Sighting> sightings) {
  // Cleared outside the lock: letting go of the programs takes no part of it.
  sightings.clear();
  std::lock_guard guard(lock_);
  if (sightings.capacity() > spareSightings_.capacity()) {
    spareSightings_ = std::move(sightings);
  }
}

void ProcessSightingCache::adopt(std::vector<platform::ListedProcess> fresh) {
  // Where each pid was listed, found by pid: one allocation for the lot.
  std::vector<std::pair<std::int32_t, std::size_t>> listedAt;
  listedAt.reserve(listed_.size());
  for (std::size_t at = 0; at < listed_.size(); ++at) {
    listedAt.emplace_back(listed_[at].pid, at);
  }
  std::ranges::sort(listedAt);
  if (!std::ranges::is_sorted(fresh, {}, &platform::ListedProcess::pid)) {
    std::ranges::sort(fresh, {}, &platform::ListedProcess::pid);
  }
  std::vector<Entry> entries(fresh.size());
  for (std::size_t at = 0; at < fresh.size(); ++at) {
    const std::int32_t pid = fresh[at].pid;
    const auto found =
        std::ranges::lower_bound(listedAt, pid, {}, &decltype(listedAt)::value_type::first);
    if (found != listedAt.end() && found->first == pid) {
      entries[at] = std::exchange(entries_[found->second], Entry{});
    }
  }
  // Entries of pids no longer listed go, and their programs with them.
  for (const auto &left : entries_) {
    programsLeft_ = programsLeft_ || left.program;
  }
  listed_ = std::move(fresh);
  entries_ = std::move(entries);
}

bool ProcessSightingCache::refresh(Entry &entry, std::int32_t pid, bool added, std::uint64_t scan,
                                   const platform::ProcessTable &processes,
                                   const platform::BundleInfo *bundles, const ExecsTold &told) {
  const bool young = scan - entry.firstScan < newProcessScans;
  // A young process is read whole at each of its first looks anyway: what
  // only chooses its later turns (its namespace, the kernel's counts of its
  // maps) is read at the last of them, so that a first look, such as each
  // of a daemon's first scan, costs what deciding needs and no more.
  const bool settling = young && scan - entry.firstScan + 1 < newProcessScans;
  // A pid without a program (a kernel thread) is looked at in turns, as
  // any other, and read whole once it has one.
  const bool swept = told.watched() && !added && toldOfAllItRuns(entry, pid, processes, told);
  const bool mappedTurn =
      !added && !young && turnOf(pid, scan, swept ? sweepMappedScans : mappedRecheckScans);
  bool mappedDue = added || young || mappedTurn;
  bool executableDue = false;
  bool sizesRead = false;
  if (mappedTurn && entry.program && runsOnlySystemFiles(*entry.program)) {
    bool unchanged = false;
    // In the sweep the kernel's counts go first: the fingerprint is taken
    // only when they moved, and in every few turns whatever they say.
    if (swept) {
      const auto sizes = processes.mappedSizes(pid);
      unchanged = sizes && sizes == entry.mappedSizes &&
                  std::uint64_t{entry.turnsOnSizes} + 1 < sweepSignatureTurns;
      entry.turnsOnSizes = unchanged ? static_cast<std::uint8_t>(entry.turnsOnSizes + 1) : 0;
      entry.mappedSizes = sizes;
      sizesRead = true;
    }
    if (!unchanged) {
      const auto signature = processes.mappedSignature(pid);
      unchanged = signature && signature == entry.mappedSignature;
    }
    if (unchanged) {
      mappedDue = false;
      executableDue = true;
    }
  }
  if (mappedDue && told.watched() && !settling) {
    entry.inWatchedNamespace = processes.mountNamespace(pid) == told.watch->mountNamespace();
    entry.account = std::nullopt;
  }
  const bool scriptsDue = std::exchange(entry.scriptsDue, false);
  bool executableRead = mappedDue || executableDue || scriptsDue || told.withGaps() ||
                        turnOf(pid, scan, swept ? sweepScans : executableRecheckScans);
  if (executableRead && !mappedDue && !scriptsDue && entry.program && entry.program->file &&
      !turnOf(pid, scan, swept ? sweepPathScans : pathRecheckScans) &&
      processes.executableFile(pid) == entry.program->file) {
    executableRead = false;
  }
  std::optional<platform::RunningProgram> running;
  std::vector<std::string> scripts;
  std::optional<ScriptsAsked> scriptsAsked;
  // A whole read, with the fingerprint of the maps it saw. What the kernel
  // counts of them is read just before, where a sweep will compare it:
  // counts read earlier would vouch for maps they never saw.
  const auto readWhole = [&] {
    if (!sizesRead) {
      entry.mappedSizes = told.watched() && !settling ? processes.mappedSizes(pid) : std::nullopt;
    }
    entry.turnsOnSizes = 0;
    auto read = processes.runningProgram(pid);
    entry.mappedSignature = read ? read->mappedSignature : std::nullopt;
    return read;
  };
  if (executableRead) {
    running = mappedDue ? readWhole() : processes.runningProgramWithoutMapped(pid);
    // The same program keeps what it maps until its turn; another is read
    // whole.
    if (running && !mappedDue) {
      if (entry.program && running->file == entry.program->file &&
          running->path == entry.program->executablePath) {
        running->mapped = entry.program->mapped;
      } else {
        running = readWhole();
      }
    }
    if (running) {
      // An interpreter is known by the file it loads, matched to an
      // installed one, before its name; only then is its user read.
      const auto name = std::string_view(running->path).substr(running->path.rfind('/') + 1);
      InstalledInterpreters::Found installed;
      if (running->file && bundles) {
        installed = interpreters_.interpreterOf(pid, *running->file, processes, *bundles);
      }
      if (installed.name || process::isScriptInterpreter(name)) {
        scriptsAsked = scriptsAskedOf(name, installed.name, processes.userOf(pid));
      }
      if (scriptsAsked) {
        scripts = scriptsRun(processes, pid, *scriptsAsked);
      }
    }
  }
  const Program *kept = entry.program.get();
  const bool changed =
      executableRead &&
      (running.has_value() != (kept != nullptr) ||
       (running && (running->path != kept->executablePath || running->file != kept->file ||
                    running->mapped != kept->mapped)));
  if (changed) {
    entry.provenProtected = false;
  }
  if (executableRead && !running) {
    release(entry);
    return false;
  }
  if (!kept && !running) {
    return false;
  }
  const bool ranAnew = running && (!kept || changed);
  const std::string &executable = running ? running->path : kept->executablePath;
  // Launchers may move a new process into its app's unit after starting it.
  std::optional<std::string> desktopAppId;
  const bool desktopRead = bundles &&
                           (!executable.empty() || (running ? running->file : kept->file)) &&
                           (!entry.desktopRead || young || changed ||
                            turnOf(pid, scan, swept ? sweepDesktopScans : desktopRecheckScans));
  if (desktopRead) {
    desktopAppId = bundles->desktopAppId(pid);
    entry.desktopRead = true;
  }
  // Most reads find what was kept: the shared program stays.
  if (!kept ||
      (running && (changed || scripts != kept->scripts || scriptsAsked != kept->scriptsAsked)) ||
      (desktopRead && desktopAppId != kept->desktopAppId)) {
    Program now;
    now.executablePath = running ? std::move(running->path) : kept->executablePath;
    now.file = running ? running->file : kept->file;
    now.mapped = running ? std::move(running->mapped) : kept->mapped;
    now.scripts = running ? std::move(scripts) : kept->scripts;
    now.scriptsAsked = running ? std::move(scriptsAsked) : kept->scriptsAsked;
    now.desktopAppId =
        desktopRead ? std::move(desktopAppId) : (kept ? kept->desktopAppId : std::nullopt);
    release(entry);
    entry.program = intern(std::move(now));
  }
  return ranAnew;
}

bool ProcessSightingCache::runsOnlySystemFiles(const Program &program) {
  return program.file && !program.file->isUsers() &&
         std::ranges::none_of(program.mapped, &platform::RunningFile::isUsers);
}

bool ProcessSightingCache::toldOfAllItRuns(Entry &entry, std::int32_t pid,
                                           const platform::ProcessTable &processes,
                                           const ExecsTold &told) {
  const auto &unwatched = told.execs.unwatchedAccounts;
  if (!entry.inWatchedNamespace || unwatched.empty()) {
    return entry.inWatchedNamespace;
  }
  // Who runs it matters only while some account's own mount is unwatched.
  if (!entry.account) {
    entry.account = processes.userOf(pid).value_or(unknownAccount);
  }
  return *entry.account != unknownAccount && !std::ranges::binary_search(unwatched, *entry.account);
}

void ProcessSightingCache::release(Entry &entry) {
  programsLeft_ = programsLeft_ || entry.program;
  entry.program = nullptr;
}

std::size_t ProcessSightingCache::ProgramHash::operator()(const Program &program) const {
  const std::hash<std::string_view> hash;
  std::size_t seed = hash(program.executablePath);
  if (program.file) {
    seed ^= std::hash<std::uint64_t>()(program.file->ino) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
            (seed >> 2);
  }
  // What it maps counts too: thousands of processes of one program, each
  // mapping a file of its own, would otherwise share one bucket, and every
  // one interned would be compared with all the others.
  seed ^= program.mapped.size() + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  for (const auto &file : program.mapped) {
    seed ^= std::hash<std::uint64_t>()(file.ino ^ (file.dev << 40)) + 0x9e3779b97f4a7c15ULL +
            (seed << 6) + (seed >> 2);
  }
  for (const auto &script : program.scripts) {
    seed ^= hash(script) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  for (const auto *part : {&program.desktopAppId}) {
    // An absent part hashes apart from an empty one.
    const std::size_t partHash = *part ? hash(**part) : 0x51ed270b27e8f0a1ULL;
    seed ^= partHash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::shared_ptr<const ProcessSightingCache::Program> ProcessSightingCache::intern(Program program) {
  if (const auto found = programs_.find(program); found != programs_.end()) {
    return *found;
  }
  return *programs_.insert(std::make_shared<const Program>(std::move(program))).first;
}

void ProcessSightingCache::releaseUnused() {
  if (!std::exchange(programsLeft_, false)) {
    return;
  }
  // Held by nothing else, a program cannot be handed out again without this
  // lock: no sighting still held elsewhere loses its program.
  std::erase_if(programs_, [](const auto &program) { return program.use_count() == 1; });
}

ProcessSightingCache::Entry *ProcessSightingCache::entryOf(std::int32_t pid) {
  const auto found = std::ranges::lower_bound(listed_, pid, {}, &platform::ListedProcess::pid);
  return found == listed_.end() || found->pid != pid
             ? nullptr
             : &entries_[static_cast<std::size_t>(found - listed_.begin())];
}

void ProcessSightingCache::forget(std::int32_t pid) {
  std::lock_guard guard(lock_);
  if (Entry *entry = entryOf(pid)) {
    release(*entry);
    *entry = Entry{};
  }
}

void ProcessSightingCache::readScriptsAgain(const std::vector<TurnShares::Party> &processes) {
  std::lock_guard guard(lock_);
  for (const auto &party : processes) {
    const auto at =
        std::ranges::lower_bound(rereadsWaiting_, party.process, {}, &TurnShares::Party::process);
    if (at == rereadsWaiting_.end() || at->process != party.process) {
      rereadsWaiting_.insert(at, party);
    }
  }
}

void ProcessSightingCache::takeRereadTurns() {
  if (rereadsWaiting_.empty()) {
    return;
  }
  rereadTurns_.begin(rereadsWaiting_);
  std::vector<bool> taken(rereadsWaiting_.size());
  for (int turn = 0; turn < scriptsRereadsPerScan; ++turn) {
    const auto next = rereadTurns_.next();
    if (!next) {
      break;
    }
    rereadTurns_.done(*next);
    taken[*next] = true;
    if (Entry *entry = entryOf(static_cast<std::int32_t>(rereadsWaiting_[*next].process))) {
      entry->scriptsDue = true;
    }
  }
  std::vector<TurnShares::Party> left;
  for (std::size_t at = 0; at < rereadsWaiting_.size(); ++at) {
    if (!taken[at]) {
      left.push_back(rereadsWaiting_[at]);
    }
  }
  rereadsWaiting_ = std::move(left);
}

void ProcessSightingCache::markProtected(std::int32_t pid) {
  std::lock_guard guard(lock_);
  if (Entry *entry = entryOf(pid)) {
    entry->provenProtected = true;
  }
}

std::size_t ProcessSightingCache::size() const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(std::ranges::count(entries_, true, &Entry::known));
}

} // namespace qm::AppKillEnforcer
