#pragma once

#include <csignal>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm {

// The signals that ask the daemon to stop (the service manager's SIGTERM, a
// terminal's SIGINT) are taken by one thread, which logs the stop before the
// process ends as the signal would have ended it: a person reading the log
// sees that the daemon was stopped, not that it vanished.
namespace DaemonStopSignals {

// The daemon's last line for a stop by `signal`.
std::string stopLine(int signal, std::string_view version, pid_t pid);

// Blocks the stop signals in the calling thread and every thread it starts
// from now on. Call on the main thread before any other thread exists.
void block();

// Starts the thread that waits for a stop signal, logs the stop, drains the
// log and ends the process by that signal. Without a thread (none can be
// made) the signals are unblocked again, and they end the daemon unlogged.
void handOff(std::string_view version);

} // namespace DaemonStopSignals
} // namespace qm
