#pragma once

#include "base/share/TurnShares.h"
#include "daemon/apps/PageSample.h"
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
// app folder in /Applications carrying its identifier) are read whole once:
// their SHA-256, the bytes of their loadable segments and the hash of every
// page those segments load. A running file is judged by what it loads, only
// when it is a user's (see RunningFile::isUsers; a file root owns on the
// system's own mounts was installed by an administrator) and large enough to
// hold a listed program's segments, whatever its size otherwise. It is
// sampled, not read whole: its program headers, its segments' bytes, and ten
// of the pages they load (their first and last, and eight more drawn for that
// file from a secret of this run; every page of a file that loads ten or
// fewer: sampledPages), and where a listed program carries a
// payload, eight pages of what follows its segments too. Its headers are read
// as this machine's kernel reads them (ignoring the identification bytes it
// never looks at); a file whose headers that loader would not take (a
// script, data, headers broken on purpose) is sampled too as each listed
// program lays out its loaded bytes, so a loader of the user's own that maps
// it gains nothing by them. It is taken as a
// listed program when its segments hold as many bytes each and more of its
// sampled pages hold that program's data than other bytes (takenAsProgram):
// so bytes appended, cut from its end or its section table, or in padding no
// segment loads, and a change in a few pages, leave a copy the program, and a
// file of any size costs ten pages and its headers.
// Only a listed program known by its digest alone (no pages) has a file of
// its size read whole. A script an interpreter runs is the listed script
// whose whole content it holds from its start, whatever follows (its first
// bytes hashed as far as each shorter listed script), or of whose very
// content it is. Content is read within a bounded share of each scan,
// by account and then by process, and a process with a file never read goes
// before its account's files read again. What is known of each file is kept
// by its device, inode and size, for the change time it was read at: a file
// is read again once its change time moved (a touch costs one more sample),
// and one found to be no listed program is read again whenever a process
// runs it anew and every `resampleScans` while it runs, since bytes put back
// through a writable shared mapping move no time. The lists of blocked apps
// and of metered apps take turns on every tick: each list keeps its own
// programs, so neither has them looked up again for the other. Safe from
// any thread.
class ExecutableFingerprints {
  struct Listed;
  using Shape = std::shared_ptr<const platform::ContentShape>;

public:
  // A running file found to be no listed program by what it held is read
  // again after this many scans while it runs: a writable shared mapping
  // can change it back without moving its change time.
  static constexpr std::uint64_t resampleScans = 12;
  // A running program's stamp is read again after this many scans.
  static constexpr std::uint64_t restampScans = 4;
  // A list's programs are looked up again after this many of its scans.
  static constexpr std::uint64_t listRefreshScans = 15;
  static constexpr std::size_t maxKept = 4096;
  // Running files whose content is known, kept by identity.
  static constexpr std::size_t maxSeen = 65536;
  // What one scan may read of running files' content, and what one sample
  // counts for (its sampled pages, an open and a read of its headers: 48
  // KiB), and 32 KiB more for its tail pages where a listed program carries
  // a payload (then about 200 samples a scan, 340 otherwise).
  static constexpr std::int64_t contentBytesPerScan = 16LL * 1024 * 1024;
  static constexpr std::int64_t sampleCost =
      PageSample::sampledPages * PageSample::pageBytes + 8 * 1024;
  static constexpr std::int64_t tailSampleCost =
      PageSample::sampledTailPages * PageSample::pageBytes;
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
  // What a look at what is known of the files a process runs tells, without
  // reading any: the listed entry one of them is (by file, or by content read
  // before), or the files whose content must still be read to tell. Its
  // program first, then each other file it maps executable. This is the one
  // question every rule that names programs asks of a process.
  struct Judged {
    std::optional<std::string> entry;
    std::vector<platform::RunningFile> unread;
    // The first of `unread` is the process's program.
    bool programUnread = false;
  };
  // `freshRun`: the process runs them anew since the last scan (an exec): a
  // file known not to be a listed program by what it held is read afresh.
  Judged judgeRunBy(const Listing &listing, const std::optional<platform::RunningFile> &program,
                    const std::vector<platform::RunningFile> &mapped,
                    const std::optional<std::uint32_t> &user, bool freshRun = false);
  // A process whose files wait to be read, and the account it runs as.
  struct Waiting {
    std::uint32_t account = 0;
    std::int32_t pid = 0;
    std::vector<platform::RunningFile> unread;
    bool programUnread = false;
  };
  // Reads what one scan's bound allows of the waiting processes' files,
  // shared out by account and then by process; what is left waits for the
  // next scan, whose turns begin where these stopped. Within an account, a
  // process whose own program was never read goes first, then one with
  // another file never read, then files read again since their times moved. A file is sampled first
  // and read whole only when its sample cannot tell it from a listed program.
  // Each file's content is kept by its identity, so it is read once.
  void readWaiting(const Listing &listing, const std::vector<Waiting> &waiting,
                   const platform::ProcessTable &processes);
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
  // How many files were hashed so far, and sampled.
  int hashedFiles() const;
  int sampledFiles() const;

private:
  using StampKey =
      std::tuple<std::int32_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;
  struct Known {
    std::optional<platform::PlistStamp> stamp;
    std::uint64_t stampedScan = 0;
    // The digests of its first bytes, as long as listed scripts shorter
    // than it, read at `prefixesStamp`.
    std::map<std::int64_t, std::string> prefixes;
    std::optional<platform::PlistStamp> prefixesStamp;
  };
  // A listed entry, and whose processes its program speaks for.
  struct Blocked {
    std::string entry;
    std::optional<std::uint32_t> user;
  };
  struct LoadedProgram {
    Shape shape;
    std::int64_t size = 0;
  };
  struct Listed {
    std::set<std::string> listed;
    // size -> fingerprint -> listed entries
    std::map<std::int64_t, std::map<std::string, std::vector<Blocked>>> blocked;
    // The programs known page by page, by the bytes of their loadable
    // segments, each with its file's size. Shared with the cache of
    // fingerprints: a big program's pages are kept once.
    std::map<std::vector<std::int64_t>, std::vector<LoadedProgram>> loaded;
    // The largest segment of the program with the smallest such: no smaller
    // file can hold the segments of any.
    std::int64_t smallestLoad = 0;
    // Sizes of the programs known by their digest alone.
    std::set<std::int64_t> digestOnlySizes;
    // Sizes of the listed scripts (files whose headers are none a loader
    // takes): a longer file that begins with one is it.
    std::set<std::int64_t> scriptSizes;
    // Some program known page by page carries a payload: samples read
    // tails too.
    bool payloads = false;
    // Where the programs known page by page lay out their loaded bytes: a
    // file whose own headers no loader takes is sampled as each of them.
    std::set<platform::Layout> layouts;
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

  Shape fingerprint(const std::string &path, const platform::PlistStamp &stamp,
                    const platform::BundleInfo &bundles);
  // What is known of one running file against `listed`: final or unread.
  enum class FileVerdict { listed, notListed, unread };
  FileVerdict judgeFile(const Listed &listed, const platform::RunningFile &file,
                        const std::optional<std::uint32_t> &user, bool freshRun,
                        std::string &entry);
  // Whether the file, of this sample, needs reading whole against `listed`:
  // only where a listed program of its size is known by its digest alone.
  static bool needsDigest(const Listed &listed, const platform::RunningFile &file,
                          const std::optional<platform::FileSample> &sample);
  // The listed program a file of this sample is taken as, by what it loads.
  static const LoadedProgram *takenAs(const Listed &listed, const platform::FileSample &sample);
  // Whether a sample was taken without the tail pages `listed` compares, or,
  // of a file of `size` bytes whose own headers no loader takes, without
  // a layout of `listed` it can hold.
  static bool lacksTail(const Listed &listed, const platform::FileSample &sample);
  static bool lacksLayouts(const Listed &listed, const platform::FileSample &sample,
                           std::int64_t size);
  // The layouts of `listed` a file of `size` bytes is long enough to hold.
  static std::vector<platform::Layout> layoutsHeldBy(const Listed &listed, std::int64_t size);
  // Those of every kept list, each once: a sample serves each list's scans,
  // which take turns.
  std::vector<platform::Layout> layoutsToSample(std::int64_t size) const;
  // Whether a sample decides for a file of this size: no listed program of
  // its size is known by its digest alone.
  static bool samplesDecide(const Listed &listed, const platform::RunningFile &file);
  Listing lookUp(const std::set<std::string> &listed, const AppFolders &appFolders,
                 const platform::BundleInfo &bundles);
  // The first of `blocked` that speaks for `user`'s processes.
  static std::optional<std::string> entryFor(const std::vector<Blocked> &blocked,
                                             const std::optional<std::uint32_t> &user);

  mutable std::mutex lock_;
  std::uint64_t scans_ = 0;
  std::vector<KeptList> lists_;
  std::map<std::string, Known> programs_;
  std::map<StampKey, Shape> hashes_;
  // A running file's identity: device, inode and size. What is known of
  // its content holds at the change times it was asked and read at.
  using RunningKey = std::tuple<std::uint64_t, std::uint64_t, std::int64_t>;
  struct Seen {
    // Sampled: the sample, nullopt where the table gives none.
    bool sampled = false;
    std::optional<platform::FileSample> sample;
    std::optional<std::string> sha256;
    std::uint64_t lastScan = 0;
    // The scan it was last read at.
    std::uint64_t readScan = 0;
    // The change time of the file the read was asked for (as a scan saw it,
    // perhaps a while before), and the one it kept while it was read.
    std::int64_t askedCtimeNs = 0;
    std::int64_t readCtimeNs = 0;
    bool holdsFor(const platform::RunningFile &file) const {
      return file.ctimeNs == askedCtimeNs || file.ctimeNs == readCtimeNs;
    }
  };
  static RunningKey keyOf(const platform::RunningFile &file) {
    return {file.dev, file.ino, file.size};
  }
  // Whether what was read of a file no listed program matched is read
  // afresh now: when a process runs it anew, and every `resampleScans`.
  bool resample(const Seen &seen, bool freshRun) const;
  // What is known of `file` now, if anything.
  const Seen *currentlySeen(const platform::RunningFile &file) const;
  // Makes room for one more, dropping first what the last scans did not use.
  void makeRoomInSeen();
  std::map<RunningKey, Seen> seen_;
  TurnShares turns_;
  int hashed_ = 0;
  int sampled_ = 0;
};

} // namespace qm::AppKillEnforcer
