/*
 * Carries one JSON request over a Unix domain socket and reads one line back. daemonExchange fixes
 * a single deadline at the start and passes it to connectBy, writeAll and readLine in turn, so
 * time spent connecting is no longer there for the reply. A step that fails ends the exchange with
 * an empty reply; the absence or size noted so far tells the caller more.
 */
#include "native-host/DaemonClient.h"

#include "base/files/Descriptor.h"
#include "base/net/ConnectWithTimeout.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qm::nativehost {

namespace {

using Clock = std::chrono::steady_clock;
// Checked before each read, so the buffer can pass it by up to one chunk.
constexpr std::size_t maxReplyBytes = 999'999;

// Waits until the descriptor is ready or the deadline passes. The time left is worked out again on
// each round, so signals that interrupt poll cannot stretch the wait.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd ready{fd, events, 0};
    const int result = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // Errors and hang-ups also count as ready; the caller's next socket call reports them.
    if (result > 0) {
      return true;
    }
    if (result == 0 || errno != EINTR) {
      return false;
    }
  }
}

// Connects; nullopt-like false with the absence noted where it tells.
bool connectBy(const files::Descriptor &socket, const std::string &path, Clock::time_point deadline,
               SocketAbsence &absence) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed address already holds. A
  // longer path fails with no absence noted.
  if (path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // A full queue of pending connections is no "still connecting" on a local
  // socket: the connect is tried again while the daemon drains it.
  if (net::connectRetryingBusy(socket.get(), reinterpret_cast<const sockaddr *>(&address),
                               sizeof address, deadline) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    absence = SocketAbsence::noSocket;
    return false;
  }
  if (errno == ECONNREFUSED) {
    absence = SocketAbsence::refused;
    return false;
  }
  // In these two cases the connect goes on in the background; any other error is final.
  if (errno != EINPROGRESS && errno != EINTR) {
    return false;
  }
  if (!waitReady(socket.get(), POLLOUT, deadline)) {
    return false;
  }
  // Becoming writable only means that the attempt has ended. SO_ERROR tells whether it succeeded,
  // and a refusal may show up only here.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return false;
  }
  if (error == ECONNREFUSED) {
    absence = SocketAbsence::refused;
  }
  return error == 0;
}

bool writeAll(const files::Descriptor &socket, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a daemon that closed its end would raise SIGPIPE, which by default
    // ends the process, instead of returning an error.
    const ssize_t wrote = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote > 0) {
      // A send may take only part of the line; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(socket.get(), POLLOUT, deadline)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Running out of time gives nullopt even if part of a line has arrived. At end of input or on a
// read error the bytes so far are returned, so a last line without a newline still counts.
std::optional<std::string> readLine(const files::Descriptor &socket, Clock::time_point deadline) {
  std::string buffer;
  char chunk[4096];
  while (buffer.size() <= maxReplyBytes) {
    if (!waitReady(socket.get(), POLLIN, deadline)) {
      return std::nullopt;
    }
    const ssize_t got = ::read(socket.get(), chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (buffer.find('\n') != std::string::npos) {
      break;
    }
  }
  const auto newline = buffer.find('\n');
  return newline == std::string::npos ? buffer : buffer.substr(0, newline);
}

} // namespace

DaemonExchange daemonExchange(const std::string &socketPath, const json::Json &request,
                              double timeoutSec, const std::function<void()> &onWritten) {
  DaemonExchange result;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeoutSec < 0 ? 0 : timeoutSec));
  const std::string line = json::compact(request) + "\n";
  // The size includes the newline: 4096 bytes go out, 4097 do not. Checking before the socket is
  // opened means the daemon never sees part of an oversized request.
  if (line.size() > maxRequestBytes) {
    result.tooLargeBytes = line.size();
    return result;
  }
  const files::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket || !connectBy(socket, socketPath, deadline, result.absence) ||
      !writeAll(socket, line, deadline)) {
    return result;
  }
  // Runs even if no reply follows, so the caller can tell a request that was written from one that
  // never went out.
  if (onWritten) {
    onWritten();
  }
  const auto text = readLine(socket, deadline);
  if (!text) {
    return result;
  }
  auto value = json::parse(*text);
  // Text that does not parse, or parses to something other than an object, leaves the reply empty,
  // just as a time-out does.
  if (value && value->is_object()) {
    result.reply = std::move(*value);
  }
  return result;
}

} // namespace qm::nativehost
