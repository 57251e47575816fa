#pragma once

namespace qm::platform {

// How soon the calling thread runs once it is woken.
enum class ThreadUrgency {
  // The ordinary time-shared class at the default niceness.
  normal,
  // The lowest real-time priority: the thread runs as soon as it is woken,
  // ahead of every ordinary thread however busy the machine is, and behind
  // the kernel's interrupt threads. Threads it starts inherit it. Only for
  // short bursts of work between waits.
  latencyCritical,
  // The lowest real-time priority, taken in turns with the other threads
  // there: the thread is ahead of every ordinary thread however many an
  // account runs, yet a long scan on one such thread never holds back
  // another. What it forks, and the threads it starts, run in the ordinary
  // class.
  enforcing,
};

// Moves the calling thread (not its process) to `urgency`; false when the
// system refuses, e.g. without the privilege for the real-time class.
bool setCurrentThreadUrgency(ThreadUrgency urgency);

} // namespace qm::platform
