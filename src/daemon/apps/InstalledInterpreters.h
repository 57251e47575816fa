#pragma once

#include "platform/BundleInfo.h"
#include "platform/ProcessTable.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qm::AppKillEnforcer {

// The script interpreters installed on the system's own folders, so that a
// process is read as the interpreter it loads, whatever its file is called:
// a renamed copy of python3 reads its arguments as python3 does. A running
// file is an installed interpreter when it is that very file, or a user's
// file taken as it by what it loads, as a copy of a listed program is
// (takenAsProgram: its segments' bytes and sampled pages, read through the
// process; so bytes appended or its section table cut leave it the
// interpreter), or, where the interpreter's segments are unknown, of its
// size and SHA-256. Each installed interpreter is read whole once, and each
// running file once (by identity and change time). At most `readsPerScan`
// running files of one account's processes are read a scan, so one
// account's thousands of programs delay no other account's copy; one left unread is said to be,
// and read at a later look. Not safe across threads: one scan uses it at a
// time.
class InstalledInterpreters {
public:
  // The installed interpreters are looked up again after this many scans.
  static constexpr std::uint64_t relookScans = 256;
  static constexpr int readsPerScan = 4;
  static constexpr std::size_t maxJudged = 4096;

  // Looks the installed interpreters up where due, and opens this scan's
  // share of reads.
  void beginScan(const platform::BundleInfo &bundles);
  struct Found {
    // The installed interpreter's name (python3.11, bash); nullopt for none.
    std::optional<std::string> name;
    // It could not be read this scan: ask again at a later look.
    bool unread = false;
  };
  Found interpreterOf(std::int32_t pid, const platform::RunningFile &file,
                      const platform::ProcessTable &processes,
                      const platform::BundleInfo &bundles);
  std::size_t installed() const { return installed_.size(); }

private:
  struct Installed {
    std::string path;
    std::string name;
    platform::PlistStamp stamp;
    // Read whole when first compared with.
    std::optional<platform::ContentShape> shape = std::nullopt;
    bool shapeRead = false;
  };
  std::vector<Installed> installed_;
  std::uint64_t scans_ = 0;
  // Reads made this scan, by the account of the process that runs the file.
  std::map<std::uint32_t, int> readsThisScan_;
  // What each user's running file was found to be, by identity and change
  // time.
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;
  std::map<Key, std::optional<std::string>> judged_;
};

} // namespace qm::AppKillEnforcer
