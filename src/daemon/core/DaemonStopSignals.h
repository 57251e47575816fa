#pragma once

#include "base/net/PolledChannel.h"

#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm {

// The signals that ask the daemon to stop (the service manager's SIGTERM, a
// terminal's SIGINT) are read from a descriptor, never taken by a handler:
// the stop is logged before the process exits with status 0, so a person
// reading the log sees that the daemon was stopped, not that it vanished,
// and the service manager sees a clean stop.
namespace DaemonStopSignals {

// The name of the thread that waits for the signals until the loop takes
// them over.
extern const char *const waiterName;

// The daemon's last line for a stop by `signal`.
std::string stopLine(int signal, std::string_view version, pid_t pid);

// Blocks the stop signals in the calling thread and every thread it starts
// from now on. Call on the main thread before any other thread exists.
void block();

// Takes the stop signals from now on: logs the stop, drains the log and ends
// the process with status 0. The channel returned is for a poll loop the
// daemon runs anyway; until that loop first watches it, a thread of its own
// waits for the signals, so a stop during start-up is not held back by it.
// The loop's first watch takes them over and that thread ends: at rest no
// thread waits for them alone. None when no descriptor or thread can be had:
// the signals are unblocked again, and they end the daemon unlogged.
std::shared_ptr<PolledChannel> handOff(std::string_view version);

} // namespace DaemonStopSignals
} // namespace qm
