#pragma once

#include "platform/Clocks.h"
#include "platform/LogFiles.h"
#include "platform/Users.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

// Points standard output and standard error at a pipe whose one reader, the
// pump thread, writes every line stamped into the log file. Components just
// write to stderr; a writer never blocks, because the pipe's write end is
// non-blocking (lines are lost instead when the pump falls behind).
//
// Outside text (backend answers, peer strings) goes into a log line only
// through log::escapeOutside (base/log/LogLine.h), so no line can forge
// another stamped line.
namespace DaemonLog {

inline constexpr std::string_view pumpThreadName = "com.corvanta.daemon.log";
// Linux allows thread names of at most 15 characters.
inline constexpr const char *pumpThreadShortName = "qm.daemon.log";
inline constexpr std::size_t pumpStackSize = 131'072;
inline constexpr double exitDrainSeconds = 1.0;
// The line main writes first as the daemon starts; the log keeps it until the
// file takes it.
inline constexpr std::string_view startupLinePrefix = "QuillmarchDaemon starting";
// Set by systemd to the device and inode of the journal stream it gave the
// service as standard output and error.
inline constexpr const char *journalStreamVariable = "JOURNAL_STREAM";

// Redirects fd 1 and fd 2 into the log at `path` and starts the pump; an exit
// handler drains it for at most a second. When fd 2 was the journal stream
// that JOURNAL_STREAM names, every line also goes there. Call once, on the main thread,
// before other threads exist. False (with the inherited descriptors left in
// place) when the pipe, the file, the redirection or the thread fails. The
// log's files and its readers' group are reached through `files` and `users`.
// What the file refuses is counted at `lostLinesPath` (LostLinesLedger).
bool install(const std::string &path, const std::string &lostLinesPath,
             std::shared_ptr<const platform::Clocks> clocks,
             std::shared_ptr<platform::LogFiles> files, const platform::Users &users);

// The exit handler's drain, for a process about to end through _Exit (which
// runs no exit handlers); does nothing when no log was installed.
void drainBeforeExit();

} // namespace DaemonLog
} // namespace qm
