#pragma once

#include "platform/ProcessTable.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace qm::platform {

// A process table held in memory. Start-time reads can be scripted per pid
// (each read takes the next queued answer), so tests can make a process exit
// or be replaced between two reads. Signals are recorded, not sent.
class FakeProcessTable final : public ProcessTable {
public:
  struct Process {
    std::optional<std::uint64_t> startTime;
    std::optional<std::string> exe;
    std::int32_t group = 1000;
  };

  std::vector<std::int32_t> pids() const override;
  // The hint is the start time given to `add` (0 for none).
  std::vector<ListedProcess> listing() const override;
  std::optional<std::uint64_t> startTimeMicros(std::int32_t pid) const override;
  std::optional<std::string> executablePath(std::int32_t pid) const override;
  // What `setInterpreterFacts` gave, or else, for a process that runs the
  // scripts `setScripts` gave, an interpreter that runs them: the first as
  // its operand ("--"), the second as a shell's BASH_ENV and as Python's
  // sitecustomize, the third as Python's usercustomize, each of the files
  // `setArgumentFiles` gave as a word of its own arguments.
  std::optional<InterpreterFacts> interpreterFacts(std::int32_t pid) const override;
  void setInterpreterFacts(std::int32_t pid, InterpreterFacts facts);
  Variables fileNamingVariables(std::int32_t pid) const override;
  void setFileNamingVariables(std::int32_t pid, Variables variables);
  // What `setFileInProcess` gave, or else each script and argument file as a
  // regular file of its own name.
  std::optional<FileInProcess> fileInProcess(std::int32_t pid, std::string_view name,
                                             bool headWanted) const override;
  void setFileInProcess(std::int32_t pid, std::string name, FileInProcess file);
  // Every folder leads somewhere but those `setFolderMissing` gave.
  bool folderInProcess(std::int32_t pid, std::string_view folder) const override;
  void setFolderMissing(std::int32_t pid, std::string folder);
  // The files a process's arguments name.
  void setArgumentFiles(std::int32_t pid, std::vector<std::string> paths);
  // The path, and the file when one was given with `setRunningFile`.
  std::optional<RunningProgram> runningProgram(std::int32_t pid) const override;
  // Counted as a read too, but not as a read of the maps.
  std::optional<RunningProgram> runningProgramWithoutMapped(std::int32_t pid) const override;
  // Reads that took the maps along.
  int mapsReads() const;
  // How often an interpreter's facts were read.
  int scriptsReads() const;
  std::optional<std::string> runningFileSha256(std::int32_t pid,
                                               const RunningFile &expected) const override;
  // The file given with `setRunningFile` (or `setLoaderFile`); counted apart
  // from the reads.
  std::optional<RunningFile> executableFile(std::int32_t pid) const override;
  int executableFileReads() const;
  // Of the files `addMappedFile` gave.
  std::optional<std::uint64_t> mappedSignature(std::int32_t pid) const override;
  // How many files `addMappedFile` gave: `replaceMappedFile` keeps it, as a
  // swap of equal sizes would.
  std::optional<std::uint64_t> mappedSizes(std::int32_t pid) const override;
  // 1 unless set: the namespace FakeExecWatch watches by default.
  std::optional<std::uint64_t> mountNamespace(std::int32_t pid) const override;
  void setMountNamespace(std::int32_t pid, std::uint64_t mountNamespace);
  std::optional<std::int32_t> processGroup(std::int32_t pid) const override;
  // nullopt unless set: its ids differ.
  std::optional<std::uint32_t> userOf(std::int32_t pid) const override;
  std::int32_t selfPid() const override { return self; }
  std::int32_t selfProcessGroup() const override { return selfGroup; }
  std::unique_ptr<ProcessHandle> open(std::int32_t pid) const override;

  void add(std::int32_t pid, std::string exe, std::uint64_t startTime, std::int32_t group = 1000);
  void remove(std::int32_t pid);
  // `pid` runs `file`, whose content hashes to `sha256`, whatever its path
  // says; an empty path is one that cannot be read.
  void setRunningFile(std::int32_t pid, RunningFile file, std::string sha256);
  int runningFileHashes() const;
  // `pid` was started through a loader whose own file is `loader`: its
  // executable is that, the program it runs the one `setRunningFile` gave.
  void setLoaderFile(std::int32_t pid, RunningFile loader);
  // `pid` also maps `file` executable, whose content hashes to `sha256`.
  void addMappedFile(std::int32_t pid, RunningFile file, std::string sha256);
  // `pid` maps `file` where it mapped the one `addMappedFile` gave first.
  void replaceMappedFile(std::int32_t pid, RunningFile file, std::string sha256);
  // `pid` runs as `uid`.
  void setUser(std::int32_t pid, std::uint32_t uid);
  std::optional<std::string> userName(std::uint32_t uid) const override;
  void nameUser(std::uint32_t uid, std::string name);
  // `pid` runs the script at `path`; with `setScripts`, each of `paths`.
  void setScript(std::int32_t pid, std::string path);
  void setScripts(std::int32_t pid, std::vector<std::string> paths);
  // The next start-time reads of `pid` answer these, in order.
  void queueStartTimes(std::int32_t pid, std::vector<std::optional<std::uint64_t>> answers);
  void failSignalsTo(std::int32_t pid, int error);
  std::vector<std::pair<std::int32_t, int>> signalsSent() const;
  // How often executables were read, and the table listed.
  int executableReads() const;
  int listings() const;
  // What newestPid() answers; tests move it when they start a process.
  void setNewestPid(std::optional<std::int64_t> pid);
  std::optional<std::int64_t> newestPid() const override;
  // A pid in the table is another process, any other has gone, unless set.
  void setPidUse(std::int32_t pid, PidUse use);
  PidUse pidUse(std::int32_t pid) const override;

  std::int32_t self = 50'000;
  std::int32_t selfGroup = 50'000;

private:
  friend class FakeProcessHandle;
  int recordSignal(std::int32_t pid, int signal);

  mutable std::mutex mutex_;
  std::map<std::int32_t, Process> processes_;
  mutable std::map<std::int32_t, std::deque<std::optional<std::uint64_t>>> startTimeAnswers_;
  std::map<std::int32_t, int> signalErrors_;
  std::vector<std::pair<std::int32_t, int>> signals_;
  mutable int executableReads_ = 0;
  mutable int listings_ = 0;
  std::optional<std::int64_t> newestPid_;
  std::map<std::int32_t, PidUse> pidUses_;
  std::map<std::int32_t, std::vector<std::string>> scripts_;
  std::map<std::int32_t, std::pair<RunningFile, std::string>> runningFiles_;
  mutable int runningFileHashes_ = 0;
  std::map<std::int32_t, RunningFile> loaderFiles_;
  std::map<std::int32_t, std::vector<std::pair<RunningFile, std::string>>> mappedFiles_;
  mutable int executableFileReads_ = 0;
  std::map<std::int32_t, std::uint32_t> users_;
  std::map<std::int32_t, std::vector<std::string>> argumentFiles_;
  std::map<std::int32_t, InterpreterFacts> interpreterFacts_;
  std::map<std::int32_t, Variables> variables_;
  std::map<std::int32_t, std::vector<std::string>> missingFolders_;
  std::map<std::int32_t, std::map<std::string, FileInProcess, std::less<>>> filesInProcess_;
  std::map<std::int32_t, std::uint64_t> mountNamespaces_;
  // With the lock held.
  std::uint64_t signatureOf(std::int32_t pid) const;
  mutable int mapsReads_ = 0;
  mutable int scriptsReads_ = 0;
  std::map<std::uint32_t, std::string> userNames_;
};

} // namespace qm::platform
