/*
 * Forks a program with a pipe on each standard stream and exchanges length-prefixed JSON frames
 * with it. Requests are framed and written to its input; answers are polled for and then read from
 * its output, while its error text is gathered separately without waiting. The child is killed and
 * reaped on destruction unless exitWithin has already collected its status.
 */
#pragma once

// A program driven over native-messaging frames: its standard input, output
// and error are pipes of the test.

#include "base/files/Descriptor.h"
#include "base/json/Json.h"
#include "extension-support/NativeMessaging.h"
#include "support/ExecArgs.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm::testing {

class HostPipes {
public:
  explicit HostPipes(std::vector<std::string> argv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    files::Descriptor childInput(in[0]), childOutput(out[1]), childErrors(err[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
    errors_.reset(err[0]);
    // Built before the fork, which leaves the child only the dup2 calls and the exec. The copies
    // dup2 makes lack the close-on-exec flag, so they alone outlive the exec.
    const ExecArgs program(std::move(argv));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(childInput.get(), 0);
      ::dup2(childOutput.get(), 1);
      ::dup2(childErrors.get(), 2);
      program.exec();
    }
    // While the parent still held the write end of the child's output, reading would never reach
    // end of file after the child exits.
    childInput.reset();
    childOutput.reset();
    childErrors.reset();
    ::fcntl(errors_.get(), F_SETFL, O_NONBLOCK);
  }
  ~HostPipes() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    output_.reset();
    errors_.reset();
  }
  // A copy would kill and reap the same process twice.
  HostPipes(const HostPipes &) = delete;
  HostPipes &operator=(const HostPipes &) = delete;

  void writeBytes(std::string_view bytes) const {
    // A pipe may take only part of the bytes, so the rest is offered again.
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(input_.get(), bytes.data(), bytes.size());
      if (wrote <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
  }
  void send(const json::Json &request) const {
    writeBytes(NativeMessaging::frame(json::compact(request)));
  }
  void closeInput() { input_.reset(); }

  // The next frame within `seconds`; nullopt on time-out or end of output.
  std::optional<json::Json> nextFrame(double seconds) const {
    if (!readable(output_.get(), seconds)) {
      return std::nullopt;
    }
    const auto body = NativeMessaging::readExactly(output_.get(), 4);
    if (!body) {
      return std::nullopt;
    }
    // Least significant byte first: 05 01 00 00 gives 1 << 8 | 5 = 261. The cast keeps bytes from
    // 0x80 up from being sign-extended.
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
      length = length << 8 | static_cast<unsigned char>((*body)[static_cast<std::size_t>(i)]);
    }
    const auto text = NativeMessaging::readExactly(output_.get(), length);
    return text ? json::parse(*text) : std::nullopt;
  }
  // The next frame whose "type" is `type` ("" for the state frame), skipping others.
  std::optional<json::Json> nextOfType(const std::string &type, double seconds) const {
    // Skipped frames share one deadline: of 2 s, a frame skipped after 0.5 s leaves 1.5 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const double left =
          std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        return std::nullopt;
      }
      auto frame = nextFrame(left);
      if (!frame) {
        return std::nullopt;
      }
      if (frame->value("type", std::string()) == type) {
        return frame;
      }
    }
  }

  // The exit status once the program ended within `seconds`.
  std::optional<int> exitWithin(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the id may belong to another process, so the destructor must not signal it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::poll(nullptr, 0, 20);
    }
    return std::nullopt;
  }

  std::string errors() {
    char buffer[4096];
    ssize_t got = 0;
    // The descriptor is non-blocking, so an empty pipe ends the loop; text from earlier calls is
    // kept.
    while ((got = ::read(errors_.get(), buffer, sizeof buffer)) > 0) {
      errorText_.append(buffer, static_cast<std::size_t>(got));
    }
    return errorText_;
  }

private:
  static bool readable(int fd, double seconds) {
    pollfd ready{fd, POLLIN, 0};
    // Also true on hang-up, which lets the reader see the end of output.
    return ::poll(&ready, 1, static_cast<int>(seconds * 1000)) > 0;
  }

  pid_t pid_ = -1;
  files::Descriptor input_;
  files::Descriptor output_;
  files::Descriptor errors_;
  std::string errorText_;
};

} // namespace qm::testing
