#pragma once

#include "base/files/Descriptor.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// The journal's stream that systemd hands a service as its standard error
// (JOURNAL_STREAM names its device and inode). The daemon log copies every
// line there, led by its sd-daemon priority ("<3>", "<6>"), so that
// `journalctl -u com.corvanta.daemon` shows the daemon's lines at their
// level. A line the stream cannot take at once is dropped there, never held:
// the log file is the record that counts.
class JournalStream {
public:
  static constexpr int errorPriority = 3;
  static constexpr int infoPriority = 6;

  // The stream on `fd` when `journalStream` (JOURNAL_STREAM's value,
  // "<device>:<inode>" in decimal) names the file `fd` is: a close-on-exec
  // duplicate above 2. nullptr without the variable, or when it names another
  // file (a stream handed on to a child, then redirected).
  static std::unique_ptr<JournalStream> inherited(const char *journalStream, int fd);

  // Enforcement-health lines and lines that report a failure or an error are
  // errors; every other line is info.
  static int priorityOf(std::string_view line);
  // "<priority>line\n".
  static std::string record(std::string_view line);

  explicit JournalStream(files::Descriptor fd) : fd_(std::move(fd)) {}

  void write(std::string_view line);

private:
  bool writableNow() const;

  files::Descriptor fd_;
  // A record the stream took only in part: the next one first ends it.
  bool midRecord_ = false;
};

} // namespace qm
