#pragma once

#include "platform/BundleInfo.h"
#include "platform/ProcessTable.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace qm::AppKillEnforcer {

// Listed apps known by the content of their programs, so that a copy under
// another name, in another folder, is the same app. The programs of each
// listed entry (its desktop entry's, and every file in Contents/MacOS of an
// app folder in /Applications carrying its identifier) are fingerprinted with
// SHA-256; a running program is hashed only when its size is one of theirs,
// and only when it is a user's (see RunningFile::isUsers): a file root owns
// on the system's own mounts was installed by an administrator. Every hash is
// kept by the file's device, inode, size and times, so a file is read once
// and again only when its content can have changed. The lists of blocked apps
// and of metered apps take turns on every tick: each list keeps its own
// programs, so neither has them looked up again for the other. Safe from any
// thread.
class ExecutableFingerprints {
  struct Listed;

public:
  // A running program's stamp is read again after this many scans.
  static constexpr std::uint64_t restampScans = 4;
  // A list's programs are looked up again after this many of its scans.
  static constexpr std::uint64_t listRefreshScans = 15;
  static constexpr std::size_t maxKept = 4096;
  // Lists kept at once; the one used least recently goes first.
  static constexpr std::size_t maxLists = 4;

  // The programs of one list as one scan compares with them.
  using Listing = std::shared_ptr<const Listed>;

  using AppFolders = std::function<std::vector<std::pair<std::string, std::string>>()>;
  // Starts a scan for `listed`; `appFolders` gives the installed app folders
  // with their identifiers, asked only when the programs are looked up again.
  Listing beginScan(const std::set<std::string> &listed, const AppFolders &appFolders,
                    const platform::BundleInfo &bundles);
  // The listed entry whose program has the same content as `program` (a
  // script, read by its path), run by `user`. A program a user's own entry
  // names speaks for that user's processes only.
  std::optional<std::string> listedEntryOf(const Listing &listing, const std::string &program,
                                           const platform::BundleInfo &bundles,
                                           const std::optional<std::uint32_t> &user);
  // The listed entry whose program is the file `pid` runs (whoever owns it
  // and whatever path it shows), or has the same content, read through the
  // process. The hash is kept by the file's device,
  // inode, size and modification time: a running program's file cannot be
  // written, so a change of its mode or owner does not make it read again.
  std::optional<std::string> listedEntryOfRunning(const Listing &listing, std::int32_t pid,
                                                  const platform::RunningFile &file,
                                                  const platform::ProcessTable &processes,
                                                  const std::optional<std::uint32_t> &user);
  // The listed entry whose program is among the files `pid` runs: its
  // program, then each other file it maps executable, each judged as above.
  // This is the one question every rule that names programs asks of a
  // process.
  std::optional<std::string> listedEntryRunBy(const Listing &listing, std::int32_t pid,
                                              const std::optional<platform::RunningFile> &program,
                                              const std::vector<platform::RunningFile> &mapped,
                                              const platform::ProcessTable &processes,
                                              const std::optional<std::uint32_t> &user);
  // The listed entry whose program is the very file (device, inode), for
  // `user`'s processes.
  static std::optional<std::string> listedEntryOfFile(const Listing &listing, std::uint64_t dev,
                                                      std::uint64_t ino,
                                                      const std::optional<std::uint32_t> &user);
  // The paths of every kept list's programs: the files whose openers count.
  std::set<std::string> listedFiles() const;
  // Whether the list has any program to compare with.
  static bool hasBlockedPrograms(const Listing &listing);
  // Whether some program compared with speaks for one user only: then who
  // runs a file a user owns decides what it is.
  static bool hasUsersPrograms(const Listing &listing);
  // How many files were hashed so far.
  int hashedFiles() const;

private:
  using StampKey =
      std::tuple<std::int32_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;
  struct Known {
    std::optional<platform::PlistStamp> stamp;
    std::uint64_t stampedScan = 0;
  };
  // A listed entry, and whose processes its program speaks for.
  struct Blocked {
    std::string entry;
    std::optional<std::uint32_t> user;
  };
  struct Listed {
    std::set<std::string> listed;
    // size -> fingerprint -> listed entries
    std::map<std::int64_t, std::map<std::string, std::vector<Blocked>>> blocked;
    // The listed entries' program files themselves, by device and inode.
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::vector<Blocked>> blockedFiles;
    std::set<std::string> paths;
    bool usersPrograms = false;
  };
  struct KeptList {
    Listing listing;
    std::uint64_t scansSinceLookUp = 0;
    std::uint64_t lastUsedScan = 0;
  };

  std::optional<std::string> fingerprint(const std::string &path, const platform::PlistStamp &stamp,
                                         const platform::BundleInfo &bundles);
  // listedEntryOfRunning with the lock held.
  std::optional<std::string> entryOfRunning(const Listed &listed, std::int32_t pid,
                                            const platform::RunningFile &file,
                                            const platform::ProcessTable &processes,
                                            const std::optional<std::uint32_t> &user);
  Listing lookUp(const std::set<std::string> &listed, const AppFolders &appFolders,
                 const platform::BundleInfo &bundles);
  // The first of `blocked` that speaks for `user`'s processes.
  static std::optional<std::string> entryFor(const std::vector<Blocked> &blocked,
                                             const std::optional<std::uint32_t> &user);

  mutable std::mutex lock_;
  std::uint64_t scans_ = 0;
  std::vector<KeptList> lists_;
  std::map<std::string, Known> programs_;
  std::map<StampKey, std::string> hashes_;
  using RunningKey = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;
  std::map<RunningKey, std::string> runningHashes_;
  int hashed_ = 0;
};

} // namespace qm::AppKillEnforcer
