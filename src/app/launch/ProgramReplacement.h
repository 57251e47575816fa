#pragma once

#include "platform/OpenedFiles.h"

#include <functional>
#include <optional>
#include <string>

namespace qm {

// Whether the program this app runs is still the one at the path it was
// started from. An install that changes the program leaves the running app
// on a file the daemon no longer knows; that app should give way to the
// installed one. Only a look that proves another program is there says so.
// A path with nothing at it means the app was moved or deleted while it
// runs: the daemon no longer trusts it, and the app says so. A file that
// cannot be read keeps the app as it is.
struct ProgramReplacement {
  enum class Verdict {
    unchanged, // the same file, or another holding the same bytes
    replaced,  // another program is installed at the path
    gone,      // nothing at the path: the app was moved away or deleted
    unknown,   // a file that could not be read
  };

  using File = platform::OpenedFiles::Identity;

  // `running` and `installed` are none when they could not be opened;
  // `nothingInstalled`: the path names nothing (no file, or a folder on its
  // way is missing). `sameBytes` is asked only for two files of one size, and
  // answers none when either could not be read whole.
  static Verdict decide(const std::optional<File> &running, const std::optional<File> &installed,
                        bool nothingInstalled,
                        const std::function<std::optional<bool>()> &sameBytes);

  // The look itself: opens both files once through `files` and judges what
  // was opened.
  static Verdict look(platform::OpenedFiles &files, const std::string &runningPath,
                      const std::string &installedPath);
};

} // namespace qm
