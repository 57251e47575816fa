#pragma once

#include "content-filter/FilterRules.h"
#include "content-filter/FilterStateWatch.h"
#include "extension-support/FilterEnforcementReader.h"
#include "extension-support/LeaseOnlyChange.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The daemon's state file as the flow path sees it. A watch on its folder
// starts the decode of a replaced file as soon as it lands, off the flow
// path, so that a flow that starts after that decode is judged by the new
// file even when no flow asked for it. A flow never waits for a decode: it
// checks the path (one lstat) and is judged with the last trusted rules; a
// change it finds that no decode has taken up yet (no watch stands, or its
// event is still on the way) starts one. The new rules replace the old in one
// step. A file that fails the checks or the decode replaces nothing. A change
// of the lease alone costs a scan of the bytes, not a decode of the lists.
class FilterStateLoader : public std::enable_shared_from_this<FilterStateLoader> {
public:
  // Runs a decode elsewhere; inline when empty.
  using Executor = std::function<void(std::function<void()>)>;

  // The file's health as last seen: what the flow path logs once per change.
  struct FileState {
    FilterStateRead::Kind kind = FilterStateRead::Kind::missing;
    std::string reason;
    std::optional<FilterEnforcementReader::FileIdentity> identity;

    bool operator==(const FileState &) const = default;
  };

  struct Current {
    // Absent until the first look at a file that is there has finished.
    std::optional<FileState> file;
    // The newest trusted rules; null until a trusted file was decoded.
    std::shared_ptr<const FilterRules> trusted;
  };

  // Without `fileWatch` only flows find changes.
  static std::shared_ptr<FilterStateLoader>
  create(std::string path, FilterEnforcementReader::Options options, Executor decodeElsewhere,
         std::shared_ptr<platform::FileWatch> fileWatch = nullptr,
         std::shared_ptr<const platform::Clocks> clocks = nullptr);

  // Cheap and never blocked by a decode; starts one when the file changed.
  Current current();
  // Sets the folder's watch, then decodes the file there is on the caller's
  // thread, so that the first flows are judged by it rather than by nothing.
  void prime();
  // Whether a watch on the folder stands.
  bool watching() const;

  // How many files were decoded in full, and how many lease renewals were
  // taken without a decode.
  std::size_t fullDecodes() const;
  std::size_t leaseRenewals() const;

private:
  FilterStateLoader(std::string path, FilterEnforcementReader::Options options,
                    Executor decodeElsewhere);

  // The last trusted file's bytes, kept to tell a lease renewal from a change.
  struct Source {
    std::string bytes;
    LeaseOnlyChange::Layout layout;
    std::shared_ptr<const FilterRules> rules;
  };

  // Decodes until no change came in meanwhile.
  void decode();
  // One read; true when another change came in while it ran.
  bool decodeOnce();
  // The watch saw the folder change: decode now, or once more after the
  // decode under way.
  void folderChanged();

  const std::string path_;
  const FilterEnforcementReader::Options options_;
  const Executor decodeElsewhere_;
  std::shared_ptr<FilterStateWatch> watch_;

  // Only the one decode running touches them.
  std::optional<Source> source_;
  // The lists of every set of rules replaced that others may still hold (a
  // flow being judged, the learnt names' check, a peeked flow's capture, the
  // same lists under another lease): each is freed here once no one else
  // holds it, so whoever lets go of one last is never a flow's thread.
  std::vector<std::shared_ptr<const FilterRules::Lists>> retired_;

  mutable std::mutex lock_;
  bool decoding_ = false;
  // A change came in while decoding_: the decode runs again.
  bool again_ = false;
  // The result of the last read of a file that was there.
  std::optional<FileState> decoded_;
  std::optional<FileState> reported_;
  std::shared_ptr<const FilterRules> trusted_;
  std::size_t fullDecodes_ = 0;
  std::size_t leaseRenewals_ = 0;
};

} // namespace qm
