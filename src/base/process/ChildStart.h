#pragma once

#include <array>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qm::process {

// How every program of ours starts a child. The child starts with no signal
// blocked and every signal at its default, whatever the caller blocks or
// ignores: a program that blocks its stop signals to read them from a
// descriptor must not hand that mask on, or a stop sent to its child is
// never taken.
struct ChildStart {
  // What one of the child's standard descriptors is.
  struct Stream {
    enum Kind { inherited, null, descriptor };
    Kind kind = inherited;
    int fd = -1; // for `descriptor`: the caller's, duplicated onto it

    static Stream inherit() { return {}; }
    static Stream devNull() { return {null, -1}; }
    static Stream from(int fd) { return {descriptor, fd}; }
  };

  std::string program; // the path executed
  std::vector<std::string> argv;
  // "NAME=value" entries; the caller's own environment when none.
  std::optional<std::vector<std::string>> environment;
  std::array<Stream, 3> standard{};
  // Nothing of the caller's past the three: descriptors opened without
  // close-on-exec are closed in the child.
  bool closeOthers = false;
  bool newSession = false;
  // Where set, a start the machine refuses for want of process ids or memory
  // is tried again, logged under this name (a program's path, or a fixed
  // name where the path is a user's).
  std::optional<std::string> retryAs;
};

// A started child's process id, or the errno value of the start that failed.
struct StartedChild {
  pid_t pid = -1;
  int error = 0;

  explicit operator bool() const { return error == 0; }
};

StartedChild startChild(const ChildStart &start);

} // namespace qm::process
