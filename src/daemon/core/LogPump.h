#pragma once

#include "daemon/core/JournalStream.h"
#include "daemon/core/LogCarryOver.h"
#include "daemon/core/LogFileAccess.h"
#include "daemon/core/LostLinesLedger.h"
#include "platform/Clocks.h"
#include "platform/LogFiles.h"
#include "platform/Users.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

// Turns a byte stream into the daemon's log file: frames lines, stamps each
// with the UTC time of writing and rotates the file at 8 MiB into "<path>.1",
// starting the new file with the lines a rotation carries over. On a full
// disk the log stays whole: no line is written in part, the file is never
// gone, and what could not be written is counted in the log.
// Only one thread (the pump) uses an instance, so it holds no lock.
class LogPump {
public:
  static constexpr std::size_t readSize = 8192;
  // Pending bytes beyond this without a newline are written as one line.
  static constexpr std::size_t lineLimit = 1'048'576;
  // A write that would take the file past this size rotates it first.
  static constexpr std::uint64_t rotationThreshold = 8'388'608;
  // Heads a new file above the lines carried over, which keep their stamps.
  static constexpr std::string_view rotationMarker =
      "log rotated; carried over as first written: the start-up lines and the latest "
      "enforcement-health lines";

  // Opens (creates) the log file at `path` for appending, readable by root
  // and the administrators' group of `users` only (LogFileAccess), and
  // narrows an earlier "<path>.1" alike; nullptr when it cannot be opened.
  // The wall clock stamps the lines; every file call goes through `files`.
  static std::unique_ptr<LogPump> open(std::string path,
                                       std::shared_ptr<const platform::Clocks> clocks,
                                       std::shared_ptr<platform::LogFiles> files,
                                       const platform::Users &users);
  LogPump(const LogPump &) = delete;
  LogPump &operator=(const LogPump &) = delete;

  // Reads `readFD` until end of input or a read error, writing every line;
  // a last line without its newline is written too. Closes `readFD`.
  void pump(int readFD);

  // Writes "[<stamp>] <line>\n", rotating first when needed, and the line to
  // the journal when there is one. Bytes that are not UTF-8 are written as
  // replacement characters. A line the file refuses (the disk full) is
  // dropped whole, counted, and told before the next line written.
  void emit(std::string_view line);

  // Every line from now on also goes to `journal`.
  void copyTo(std::unique_ptr<JournalStream> journal) { journal_ = std::move(journal); }

  // Lines the file refuses are counted in `ledger`, which outlives the
  // process, and so are the first line that begins with `startupPrefix` and
  // the health lines, until the file takes them.
  void keepLostLinesIn(std::unique_ptr<LostLinesLedger> ledger, std::string startupPrefix) {
    ledger_ = std::move(ledger);
    startupPrefix_ = std::move(startupPrefix);
  }

  // Rotates when `adding` more bytes would take the file past the threshold,
  // and only once the new file is made with the lines carried over; until
  // then the old file is written on.
  void rotateIfNeeded(std::uint64_t adding);

  // Bytes the file took: its size at opening, then every line written whole.
  std::uint64_t bytesWritten() const { return bytesWritten_; }
  const std::string &path() const { return path_; }

private:
  LogPump(std::string path, std::shared_ptr<const platform::Clocks> clocks,
          std::shared_ptr<platform::LogFiles> files, LogFileAccess::Access access,
          std::unique_ptr<platform::LogFiles::File> file);
  std::string stamped(std::string_view text) const;
  // Makes "<path>.next" with the lines carried over, then moves the file to
  // "<path>.1" and the new one in its place; false, with the old file kept
  // on, when the new one cannot be made whole.
  bool beginNewFile();

  std::string path_;
  std::shared_ptr<const platform::Clocks> clocks_;
  std::shared_ptr<platform::LogFiles> files_;
  LogFileAccess::Access access_;
  std::unique_ptr<platform::LogFiles::File> file_;
  std::uint64_t bytesWritten_;
  std::unique_ptr<JournalStream> journal_;
  LogCarryOver carryOver_;
  // What the file refused, to tell once it takes lines again.
  std::string notice() const;
  void noticeWritten();

  // Lines refused since the last one written, and why.
  std::uint64_t linesLost_ = 0;
  int lostError_ = 0;
  std::unique_ptr<LostLinesLedger> ledger_;
  std::string startupPrefix_;
  bool startupSeen_ = false;
};

} // namespace qm
