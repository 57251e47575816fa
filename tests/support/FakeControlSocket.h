/*
 * Serves a Unix stream socket from one thread, one connection at a time, until the destructor
 * raises the stop flag. Each request is stored under the lock before the responder sees it, so a
 * client holding its answer can count on requests() listing its line. A failed bind does not
 * throw; listening() reports it.
 */
#pragma once

// A stand-in for the daemon's control socket on a path of the test's own: one
// JSON line in, the answer of `respond` out, per connection. Records every
// request line.

#include "base/files/Descriptor.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm::testing {

class FakeControlSocket {
public:
  // The answer line without its newline; nullopt closes without answering.
  using Responder = std::function<std::optional<std::string>(const std::string &request)>;

  FakeControlSocket(std::string path, Responder respond)
      : path_(std::move(path)), respond_(std::move(respond)) {
    listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = listening_.get();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the array into a zeroed struct keeps the path
    // null-terminated, which copy() does not do itself.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    ::unlink(path_.c_str());
    // bind refuses a path that already exists, hence the unlink just before.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
      // The empty descriptor is what makes listening() false. No thread starts, so the destructor
      // has to test joinable().
      listening_.reset();
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeControlSocket() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    listening_.reset();
    ::unlink(path_.c_str());
  }
  FakeControlSocket(const FakeControlSocket &) = delete;
  FakeControlSocket &operator=(const FakeControlSocket &) = delete;

  bool listening() const { return listening_.valid(); }
  std::vector<std::string> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

private:
  void serve() {
    while (!stop_) {
      pollfd ready{listening_.get(), POLLIN, 0};
      // The 50 ms limit lets an idle loop see the stop flag soon after it is raised.
      if (::poll(&ready, 1, 50) <= 0) {
        continue;
      }
      const files::Descriptor client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        continue;
      }
      std::string line;
      char chunk[4096];
      ssize_t got = 0;
      while (line.find('\n') == std::string::npos &&
             (got = ::read(client.get(), chunk, sizeof chunk)) > 0) {
        line.append(chunk, static_cast<std::size_t>(got));
      }
      // Bytes after the first newline are dropped. If the client closed without one, find gives
      // npos and the whole text is kept.
      line = line.substr(0, line.find('\n'));
      {
        // The lock is released before the responder runs, so a responder may call requests()
        // without a deadlock.
        std::lock_guard guard(lock_);
        requests_.push_back(line);
      }
      if (auto answer = respond_(line)) {
        *answer += "\n";
        (void)::send(client.get(), answer->data(), answer->size(), MSG_NOSIGNAL);
      }
    }
  }

  std::string path_;
  Responder respond_;
  files::Descriptor listening_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

} // namespace qm::testing
