#pragma once

#include "base/files/Descriptor.h"

#include <string>
#include <sys/types.h>
#include <variant>

namespace qm::net {

// A listening Unix stream socket at a path, non-blocking, whose accepted
// connections attach their writer's credentials to what they receive.
class UnixStreamListener {
public:
  // The step that failed and its errno.
  struct Refused {
    enum class Step { create, bind, listen } step;
    int error = 0;
  };

  // Replaces whatever is at `path` with the socket, gives it `mode`, and
  // listens with room for `backlog` connections. A path sun_path cannot
  // hold whole, or one with a zero byte, is refused at bind with
  // ENAMETOOLONG: cut to fit it would name another file.
  static std::variant<UnixStreamListener, Refused> open(const std::string &path, int backlog,
                                                        mode_t mode);

  // What sun_path holds, the terminating zero included.
  static constexpr std::size_t maxPathBytes = 107;

  // The listening socket, for a poll loop to watch.
  int fd() const { return socket_.get(); }

  // One connection taken from the backlog, close-on-exec and blocking; an
  // empty owner and the errno when none was taken (EAGAIN: none waits).
  struct Accepted {
    files::Descriptor connection;
    int error = 0;
  };
  Accepted accept() const;

private:
  explicit UnixStreamListener(files::Descriptor socket) : socket_(std::move(socket)) {}

  files::Descriptor socket_;
};

} // namespace qm::net
