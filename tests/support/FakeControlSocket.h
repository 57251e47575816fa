#pragma once

// A stand-in for the daemon's control socket on a path of the test's own: one
// JSON line in, the answer of `respond` out, per connection. Records every
// request line.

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
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeControlSocket() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
    ::unlink(path_.c_str());
  }
  FakeControlSocket(const FakeControlSocket &) = delete;
  FakeControlSocket &operator=(const FakeControlSocket &) = delete;

  bool listening() const { return fd_ >= 0; }
  std::vector<std::string> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

private:
  void serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) {
        continue;
      }
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      std::string line;
      char chunk[4096];
      ssize_t got = 0;
      while (line.find('\n') == std::string::npos &&
             (got = ::read(client, chunk, sizeof chunk)) > 0) {
        line.append(chunk, static_cast<std::size_t>(got));
      }
      line = line.substr(0, line.find('\n'));
      {
        std::lock_guard guard(lock_);
        requests_.push_back(line);
      }
      if (auto answer = respond_(line)) {
        *answer += "\n";
        (void)::send(client, answer->data(), answer->size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  std::string path_;
  Responder respond_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

} // namespace qm::testing
