/*
 * Answers process queries from maps that a test fills, keyed by pid. A query looks first for an
 * answer scripted for that pid and otherwise derives one from the added process and its files or
 * scripts. Many reads also bump a counter, which lets a test check how often the code under test
 * looked. Signals go through an opened handle back into the table, which logs them or returns an
 * error. One non-recursive mutex guards the maps and counters, so a method that calls another
 * locking method must not hold it at that moment.
 */
#include "platform/fakes/FakeProcessTable.h"

#include <algorithm>
#include <cerrno>

namespace qm::platform {

// Holds only a pid and a reference, so the table must outlive it. Each call looks the pid up
// afresh: after remove(), a signal gets ESRCH unless failSignalsTo set another error. Its
// start-time reads use up the same queued answers as direct reads of the table.
class FakeProcessHandle final : public ProcessHandle {
public:
  FakeProcessHandle(FakeProcessTable &table, std::int32_t pid) : table_(table), pid_(pid) {}
  std::optional<std::uint64_t> startTimeMicros() const override {
    return table_.startTimeMicros(pid_);
  }
  int sendSignal(int signal) override { return table_.recordSignal(pid_, signal); }

private:
  FakeProcessTable &table_;
  std::int32_t pid_;
};

// The pids come out in ascending order, as the map keeps them.
std::vector<std::int32_t> FakeProcessTable::pids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int32_t> pids;
  pids.reserve(processes_.size());
  for (const auto &[pid, process] : processes_) {
    pids.push_back(pid);
  }
  return pids;
}

// Takes start times straight from the processes, so a listing neither sees nor uses up answers
// queued by queueStartTimes.
std::vector<ListedProcess> FakeProcessTable::listing() const {
  std::lock_guard lock(mutex_);
  ++listings_;
  std::vector<ListedProcess> listed;
  for (const auto &[pid, process] : processes_) {
    listed.push_back({pid, process.startTime.value_or(0)});
  }
  return listed;
}

int FakeProcessTable::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

void FakeProcessTable::setNewestPid(std::optional<std::int64_t> pid) {
  std::lock_guard lock(mutex_);
  newestPid_ = pid;
}

std::optional<std::int64_t> FakeProcessTable::newestPid() const {
  std::lock_guard lock(mutex_);
  return newestPid_;
}

void FakeProcessTable::setPidUse(std::int32_t pid, PidUse use) {
  std::lock_guard lock(mutex_);
  pidUses_[pid] = use;
}

// A use set by the test wins even for a pid that was never added or has been removed; only without
// one does presence in the table decide.
ProcessTable::PidUse FakeProcessTable::pidUse(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  if (const auto set = pidUses_.find(pid); set != pidUses_.end()) {
    return set->second;
  }
  return processes_.contains(pid) ? PidUse::other : PidUse::gone;
}

int FakeProcessTable::executableReads() const {
  std::lock_guard lock(mutex_);
  return executableReads_;
}

std::optional<std::uint64_t> FakeProcessTable::startTimeMicros(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  // Queued answers come before the table and need no process there. With 5 and nullopt queued for
  // a process started at 7, three reads give 5, nullopt and 7: the process seems to vanish, then
  // the table answers again.
  if (auto queued = startTimeAnswers_.find(pid);
      queued != startTimeAnswers_.end() && !queued->second.empty()) {
    auto answer = queued->second.front();
    queued->second.pop_front();
    return answer;
  }
  const auto found = processes_.find(pid);
  return found == processes_.end() ? std::nullopt : found->second.startTime;
}

std::optional<std::string> FakeProcessTable::executablePath(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so a read of an unknown pid counts too. runningProgram() adds to
  // the same counter.
  ++executableReads_;
  const auto found = processes_.find(pid);
  return found == processes_.end() ? std::nullopt : found->second.exe;
}

std::optional<RunningProgram>
FakeProcessTable::runningProgramWithoutMapped(std::int32_t pid) const {
  // This call takes and releases the mutex itself, so it has to come before the lock below.
  auto program = runningProgram(pid);
  std::lock_guard lock(mutex_);
  // Takes back the one that runningProgram() added, leaving the maps count unchanged while the
  // executable read stays counted. Only the list of mapped files is emptied; the signature stays
  // in the answer.
  --mapsReads_;
  if (program) {
    program->mapped.clear();
  }
  return program;
}

int FakeProcessTable::scriptsReads() const {
  std::lock_guard lock(mutex_);
  return scriptsReads_;
}

int FakeProcessTable::mapsReads() const {
  std::lock_guard lock(mutex_);
  return mapsReads_;
}

std::optional<RunningProgram> FakeProcessTable::runningProgram(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  ++executableReads_;
  ++mapsReads_;
  const auto found = processes_.find(pid);
  if (found == processes_.end()) {
    return std::nullopt;
  }
  const auto file = runningFiles_.find(pid);
  // Without a file from setRunningFile the answer carries the path alone, and mapped files are not
  // looked up. With one, a missing path becomes an empty string instead of failing the read.
  if (file == runningFiles_.end()) {
    if (!found->second.exe) {
      return std::nullopt;
    }
    return RunningProgram{*found->second.exe, std::nullopt};
  }
  RunningProgram program{found->second.exe.value_or(""), file->second.first};
  if (const auto mapped = mappedFiles_.find(pid); mapped != mappedFiles_.end()) {
    for (const auto &[one, digest] : mapped->second) {
      program.mapped.push_back(one);
    }
  }
  // Uses the helper that takes no lock, since mappedSignature() would lock the mutex already held
  // here.
  program.mappedSignature = signatureOf(pid);
  return program;
}

void FakeProcessTable::addMappedFile(std::int32_t pid, RunningFile file, std::string sha256) {
  std::lock_guard lock(mutex_);
  mappedFiles_[pid].emplace_back(file, std::move(sha256));
}

void FakeProcessTable::replaceMappedFile(std::int32_t pid, RunningFile file, std::string sha256) {
  std::lock_guard lock(mutex_);
  // Needs an earlier addMappedFile for this pid, because at() throws when there is no entry.
  // Overwriting the first slot keeps the number of files, so mappedSizes() stays the same while a
  // different device or inode feeds into the signature.
  mappedFiles_.at(pid).front() = {file, std::move(sha256)};
}

std::optional<std::string> FakeProcessTable::runningFileSha256(std::int32_t pid,
                                                               const RunningFile &expected) const {
  std::lock_guard lock(mutex_);
  ++runningFileHashes_;
  if (!processes_.contains(pid)) {
    return std::nullopt;
  }
  // Mapped files are searched before the main file, so a file present in both answers with the
  // digest given to addMappedFile. A file that matches neither gives nullopt, as if it had been
  // swapped since the caller saw it.
  if (const auto mapped = mappedFiles_.find(pid); mapped != mappedFiles_.end()) {
    for (const auto &[one, digest] : mapped->second) {
      if (one == expected) {
        return digest;
      }
    }
  }
  const auto file = runningFiles_.find(pid);
  if (file == runningFiles_.end() || file->second.first != expected) {
    return std::nullopt;
  }
  return file->second.second;
}

std::optional<RunningFile> FakeProcessTable::executableFile(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  ++executableFileReads_;
  // A loader file hides the running file here, while runningProgram() goes on reporting the
  // running one. Both need the process to be in the table.
  if (const auto loader = loaderFiles_.find(pid);
      loader != loaderFiles_.end() && processes_.contains(pid)) {
    return loader->second;
  }
  const auto file = runningFiles_.find(pid);
  if (!processes_.contains(pid) || file == runningFiles_.end()) {
    return std::nullopt;
  }
  return file->second.first;
}

std::optional<std::uint64_t> FakeProcessTable::mappedSignature(std::int32_t pid) const {
  std::lock_guard guard(mutex_);
  if (!processes_.contains(pid)) {
    return std::nullopt;
  }
  return signatureOf(pid);
}

std::optional<std::uint64_t> FakeProcessTable::mappedSizes(std::int32_t pid) const {
  std::lock_guard guard(mutex_);
  if (!processes_.contains(pid)) {
    return std::nullopt;
  }
  const auto mapped = mappedFiles_.find(pid);
  // The number of mapped files stands in for their sizes, and a process with none gives 0, not
  // nullopt.
  return mapped == mappedFiles_.end() ? 0 : mapped->second.size();
}

// Folds device and inode of each mapped file into one number, in the order they were added, so
// swapping two different files generally changes it. No files gives 1; a single file with dev 1
// and ino 2 gives 1 * 1000003 + 131 + 2 = 1000136. Digests play no part, so new content under the
// same device and inode leaves the signature alone.
std::uint64_t FakeProcessTable::signatureOf(std::int32_t pid) const {
  std::uint64_t signature = 1;
  if (const auto mapped = mappedFiles_.find(pid); mapped != mappedFiles_.end()) {
    for (const auto &[file, digest] : mapped->second) {
      signature = signature * 1'000'003 + file.dev * 131 + file.ino;
    }
  }
  return signature;
}

std::optional<std::uint64_t> FakeProcessTable::mountNamespace(std::int32_t pid) const {
  std::lock_guard guard(mutex_);
  const auto set = mountNamespaces_.find(pid);
  // The table is not consulted, so an unknown pid also gets the default of 1.
  return set == mountNamespaces_.end() ? 1 : set->second;
}

void FakeProcessTable::setMountNamespace(std::int32_t pid, std::uint64_t mountNamespace) {
  std::lock_guard guard(mutex_);
  mountNamespaces_[pid] = mountNamespace;
}

int FakeProcessTable::executableFileReads() const {
  std::lock_guard lock(mutex_);
  return executableFileReads_;
}

void FakeProcessTable::setRunningFile(std::int32_t pid, RunningFile file, std::string sha256) {
  std::lock_guard lock(mutex_);
  runningFiles_[pid] = {file, std::move(sha256)};
}

void FakeProcessTable::setLoaderFile(std::int32_t pid, RunningFile loader) {
  std::lock_guard lock(mutex_);
  loaderFiles_[pid] = loader;
}

int FakeProcessTable::runningFileHashes() const {
  std::lock_guard lock(mutex_);
  return runningFileHashes_;
}

std::optional<std::int32_t> FakeProcessTable::processGroup(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  // The table's own process is answered without having been added, and selfGroup wins even if that
  // pid was.
  if (pid == self) {
    return selfGroup;
  }
  const auto found = processes_.find(pid);
  return found == processes_.end() ? std::nullopt : std::optional(found->second.group);
}

std::unique_ptr<ProcessHandle> FakeProcessTable::open(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  if (!processes_.contains(pid)) {
    return nullptr;
  }
  // The query is const but the handle must be able to record signals, hence the cast. It is valid
  // only while the table itself is not a const object.
  return std::make_unique<FakeProcessHandle>(const_cast<FakeProcessTable &>(*this), pid);
}

void FakeProcessTable::add(std::int32_t pid, std::string exe, std::uint64_t startTime,
                           std::int32_t group) {
  std::lock_guard lock(mutex_);
  // Adding a pid again replaces the process, which is how a test can model a reused pid. Files,
  // scripts and users set for that pid stay as they were.
  processes_[pid] = Process{startTime, std::move(exe), group};
}

namespace {
// The folder a fake Python's startup files lie in.
constexpr std::string_view fakeSiteFolder = "/fake-site";
} // namespace

std::optional<InterpreterFacts> FakeProcessTable::interpreterFacts(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  ++scriptsReads_;
  // Facts set by the test are returned whole, even for a pid outside the table, and are not merged
  // with scripts or argument files.
  if (const auto set = interpreterFacts_.find(pid); set != interpreterFacts_.end()) {
    return set->second;
  }
  const auto process = processes_.find(pid);
  if (process == processes_.end() || !process->second.exe) {
    return std::nullopt;
  }
  InterpreterFacts facts{*process->second.exe, *process->second.exe, {},
                         InterpreterFacts::Input::other};
  const auto scripts = scripts_.find(pid);
  const auto arguments = argumentFiles_.find(pid);
  if (scripts != scripts_.end() && !scripts->second.empty()) {
    // Only the first script becomes a word; later ones are reached through fileNamingVariables()
    // and fileInProcess(). Script "/a" with argument file "/b" gives the words "--", "/a", "/b".
    facts.words = {"--", scripts->second.front()};
  } else if (arguments != argumentFiles_.end() && !arguments->second.empty()) {
    // With no script, an inline program takes the operand's place, so the argument files that
    // follow are arguments and not the program: "/b" alone gives "-c", "pass", "/b".
    facts.words = {"-c", "pass"};
  }
  if (arguments != argumentFiles_.end()) {
    facts.words.insert(facts.words.end(), arguments->second.begin(), arguments->second.end());
  }
  return facts;
}

void FakeProcessTable::setInterpreterFacts(std::int32_t pid, InterpreterFacts facts) {
  std::lock_guard lock(mutex_);
  interpreterFacts_[pid] = std::move(facts);
}

ProcessTable::Variables FakeProcessTable::fileNamingVariables(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  if (const auto set = variables_.find(pid); set != variables_.end()) {
    return set->second;
  }
  Variables variables;
  // Startup files exist only from the second script on. BASH_ENV names that script directly, while
  // PYTHONPATH names a folder in which fileInProcess() then finds it as sitecustomize.py.
  if (const auto scripts = scripts_.find(pid);
      scripts != scripts_.end() && scripts->second.size() > 1) {
    variables["PYTHONPATH"] = std::string(fakeSiteFolder);
    variables["BASH_ENV"] = scripts->second[1];
  }
  return variables;
}

void FakeProcessTable::setFileNamingVariables(std::int32_t pid, Variables variables) {
  std::lock_guard lock(mutex_);
  variables_[pid] = std::move(variables);
}

std::optional<FileInProcess> FakeProcessTable::fileInProcess(std::int32_t pid,
                                                             std::string_view name,
                                                             bool headWanted) const {
  (void)headWanted;
  std::lock_guard lock(mutex_);
  // One file set for a pid makes the set list the whole truth for it: any other name gives
  // nullopt, even that of a script or argument file.
  if (const auto set = filesInProcess_.find(pid); set != filesInProcess_.end()) {
    const auto file = set->second.find(name);
    return file == set->second.end() ? std::nullopt : std::optional(file->second);
  }
  const auto regular = [](std::string path) { return FileInProcess{std::move(path), true}; };
  if (const auto scripts = scripts_.find(pid); scripts != scripts_.end()) {
    const auto &paths = scripts->second;
    if (std::find(paths.begin(), paths.end(), name) != paths.end()) {
      return regular(std::string(name));
    }
    // Maps the startup names in the fake folder to the second and third scripts. With scripts
    // "/a", "/b", "/c", the name "/fake-site/usercustomize.py" gives the regular file "/c". A
    // fourth script has no such name and is found only by its own path.
    for (std::size_t index = 1; index < paths.size() && index < 3; ++index) {
      const std::string_view file = index == 1 ? "/sitecustomize.py" : "/usercustomize.py";
      if (name == std::string(fakeSiteFolder) + std::string(file)) {
        return regular(paths[index]);
      }
    }
  }
  if (const auto arguments = argumentFiles_.find(pid); arguments != argumentFiles_.end()) {
    const auto &paths = arguments->second;
    if (std::find(paths.begin(), paths.end(), name) != paths.end()) {
      return regular(std::string(name));
    }
  }
  return std::nullopt;
}

void FakeProcessTable::setFileInProcess(std::int32_t pid, std::string name, FileInProcess file) {
  std::lock_guard lock(mutex_);
  filesInProcess_[pid][std::move(name)] = std::move(file);
}

bool FakeProcessTable::folderInProcess(std::int32_t pid, std::string_view folder) const {
  std::lock_guard lock(mutex_);
  const auto missing = missingFolders_.find(pid);
  // A folder is present unless listed as missing for this pid, and the pid need not be in the
  // table. The comparison is on exact text, so "/x" and "/x/" are different folders.
  return missing == missingFolders_.end() ||
         std::find(missing->second.begin(), missing->second.end(), folder) == missing->second.end();
}

void FakeProcessTable::setFolderMissing(std::int32_t pid, std::string folder) {
  std::lock_guard lock(mutex_);
  missingFolders_[pid].push_back(std::move(folder));
}

void FakeProcessTable::setArgumentFiles(std::int32_t pid, std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  argumentFiles_[pid] = std::move(paths);
}

void FakeProcessTable::setScript(std::int32_t pid, std::string path) {
  // Locks nothing here because setScripts() takes the mutex itself. It replaces the whole list, so
  // startup scripts set earlier are dropped.
  setScripts(pid, {std::move(path)});
}

void FakeProcessTable::setScripts(std::int32_t pid, std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  scripts_[pid] = std::move(paths);
}

void FakeProcessTable::remove(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // Drops the process and its files only. Queued start times, pid uses, signal errors, users and
  // scripts outlast it, so a scripted start time can still answer after the removal.
  processes_.erase(pid);
  runningFiles_.erase(pid);
  loaderFiles_.erase(pid);
  mappedFiles_.erase(pid);
}

void FakeProcessTable::queueStartTimes(std::int32_t pid,
                                       std::vector<std::optional<std::uint64_t>> answers) {
  std::lock_guard lock(mutex_);
  auto &queue = startTimeAnswers_[pid];
  // Appends behind answers not yet read, so repeated calls build one sequence.
  queue.insert(queue.end(), answers.begin(), answers.end());
}

void FakeProcessTable::failSignalsTo(std::int32_t pid, int error) {
  std::lock_guard lock(mutex_);
  signalErrors_[pid] = error;
}

std::vector<std::pair<std::int32_t, int>> FakeProcessTable::signalsSent() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

int FakeProcessTable::recordSignal(std::int32_t pid, int signal) {
  std::lock_guard lock(mutex_);
  // A scripted error wins over the check for a missing process. Failed signals are not logged, so
  // signalsSent() holds only those that returned 0.
  if (auto error = signalErrors_.find(pid); error != signalErrors_.end()) {
    return error->second;
  }
  if (!processes_.contains(pid)) {
    return ESRCH;
  }
  signals_.emplace_back(pid, signal);
  return 0;
}

std::optional<std::uint32_t> FakeProcessTable::userOf(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  // A user set for a pid counts only while the process is in the table, though setUser() may be
  // called before add().
  if (!processes_.contains(pid)) {
    return std::nullopt;
  }
  const auto found = users_.find(pid);
  return found == users_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string> FakeProcessTable::userName(std::uint32_t uid) const {
  std::lock_guard lock(mutex_);
  const auto found = userNames_.find(uid);
  return found == userNames_.end() ? std::nullopt : std::optional(found->second);
}

void FakeProcessTable::nameUser(std::uint32_t uid, std::string name) {
  std::lock_guard lock(mutex_);
  userNames_[uid] = std::move(name);
}

void FakeProcessTable::setUser(std::int32_t pid, std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  users_[pid] = uid;
}

} // namespace qm::platform
