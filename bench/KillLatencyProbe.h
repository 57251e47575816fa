#pragma once
// How long a blocked program runs before the daemon ends it, timed from the
// exec that made the process run it to its death by a signal. Two ways a
// program comes to run: a new process starts it (the scan sees a new pid),
// and a process that has run something else for a while execs it (the same
// pid, which the scan had already judged).
//
// Each process is the bench's own child, as `user`, in a session of its own
// as the desktop starts an app. The exec is seen as the end of a pipe the
// child holds close-on-exec, the death as its pidfd turning readable: both in
// one poll loop in this process, so each time is read when the event comes,
// not at a polling step.

#include <string>
#include <sys/types.h>
#include <vector>

namespace qm::bench {

struct KillLatencies {
  // From exec to death by a signal, of each process that died so.
  std::vector<double> seconds;
  // Still running `limitSeconds` after its exec: killed by the bench.
  int survived = 0;
  // Never ran the program, or ended without a signal.
  int failed = 0;

  // Of `seconds`; 0 when empty.
  double median() const;
  double max() const;
};

class KillLatencyProbe {
public:
  static constexpr double limitSeconds = 60;
  // Starts and execs follow each other this far apart: not a divisor or
  // multiple of the scan's 2 s tick, so they land at every point of it.
  static constexpr double staggerSeconds = 0.37;
  // How long a process runs its first program before it execs the blocked
  // one: past the scan's first looks at a new process, which read its
  // program every time.
  static constexpr double settleSeconds = 12;

  KillLatencyProbe(std::string program, uid_t user);

  // `count` new processes, each started running `program`.
  KillLatencies freshStarts(int count) const;
  // `count` processes started at once, each waiting (as this bench's own
  // program) for `settleSeconds`, then execing `program` one after another.
  KillLatencies execsInSettledProcesses(int count) const;

private:
  std::string program_;
  uid_t user_;
};

} // namespace qm::bench
