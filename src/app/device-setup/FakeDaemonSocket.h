#pragma once

#include "base/files/Descriptor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

// A stand-in for the daemon's control socket in a temporary folder. It
// answers the connections it accepts, one after the other, each with the
// next scripted reply (written in the given chunks), and keeps what each
// request said.
class FakeDaemonSocket {
public:
  struct Answer {
    std::vector<std::string> chunks; // written one by one, then the connection closes
    bool readRequest = true;         // false: close at once, before reading anything
  };

  explicit FakeDaemonSocket(int backlog = 8) {
    std::string pattern = ::testing::TempDir() + "daemon-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      return;
    }
    folder_ = pattern;
    path_ = folder_ + "/daemon.sock";
    listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listening_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listening_.get(), backlog) != 0) {
      ADD_FAILURE() << "bind/listen " << path_;
    }
  }

  ~FakeDaemonSocket() {
    if (server_.joinable()) {
      server_.join();
    }
    listening_.reset();
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }

  const std::string &path() const { return path_; }

  // Serves `answers` on a thread of its own, one connection each.
  void serve(std::vector<Answer> answers) {
    server_ = std::thread([this, answers = std::move(answers)] {
      for (const auto &answer : answers) {
        const files::Descriptor peer(::accept(listening_.get(), nullptr, nullptr));
        if (!peer) {
          return;
        }
        if (answer.readRequest) {
          record(readLine(peer.get()));
        }
        for (const auto &chunk : answer.chunks) {
          if (::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
            break;
          }
        }
      }
    });
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  static std::string readLine(int peer) {
    std::string line;
    char c = 0;
    while (::recv(peer, &c, 1, 0) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }

  void record(std::string line) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(line));
  }

  std::string folder_;
  std::string path_;
  files::Descriptor listening_;
  std::thread server_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

} // namespace qm::testing
