/*
 * Sends one JSON request over a fresh Unix socket and reads the answer until a newline, the end of
 * the stream, a time-out or a limit. The kind of error tells how far the exchange got: before the
 * connection stood, while sending, or while reading and parsing. Each call has its own socket and
 * buffers, so calls share just the options.
 */
#include "app/device-setup/DaemonSocketExchange.h"

#include "base/files/Descriptor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace qm {

namespace {

constexpr std::size_t kReceiveBufferBytes = 4096;

std::uint64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

bool setTimeout(int fd, int option, double seconds) {
  seconds = std::max(seconds, 0.001); // zero would mean "wait for ever"
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds);
  value.tv_usec = static_cast<suseconds_t>(std::lround((seconds - std::floor(seconds)) * 1e6));
  // Rounding can reach a whole second, which is no valid microsecond count: 1.9999997 s gives 1 s
  // and 1,000,000 us, carried over here to 2 s and 0 us.
  if (value.tv_usec >= 1'000'000) {
    value.tv_sec += 1;
    value.tv_usec -= 1'000'000;
  }
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

} // namespace

DaemonSocketExchange::DaemonSocketExchange(Options options) : options_(std::move(options)) {
  if (!options_.nowNs) {
    options_.nowNs = monotonicNs;
  }
}

DaemonResult<json::Json> DaemonSocketExchange::operator()(const json::Json &request) const {
  // Read before connecting, so time spent on the connect and the send counts against the deadline
  // too.
  const std::uint64_t startNs = options_.nowNs();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The + 1 is the closing zero byte, copied below with the path. A path that does not fit is
  // refused, not cut, since a cut one would name another socket.
  if (options_.socketPath.size() + 1 > sizeof address.sun_path) {
    return DaemonError::connectionFailed();
  }
  std::memcpy(address.sun_path, options_.socketPath.c_str(), options_.socketPath.size() + 1);

  const files::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    return DaemonError::connectionFailed();
  }
  // Before connecting: a daemon whose backlog is full would otherwise hold
  // the connect, and with it every later request, for ever.
  if (!setTimeout(socket.get(), SO_SNDTIMEO, options_.ioTimeoutSeconds) ||
      !setTimeout(socket.get(), SO_RCVTIMEO, options_.ioTimeoutSeconds)) {
    return DaemonError::connectionFailed();
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    return DaemonError::connectionFailed();
  }

  const std::string bytes = json::compact(request) + "\n";
  // No SIGPIPE from a daemon that has already closed its end.
  const ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // A send whose time-out strikes midway returns a short count and not an error, so the length is
  // compared too.
  if (sent < 0 || static_cast<std::size_t>(sent) != bytes.size()) {
    return DaemonError::sendFailed();
  }

  const double deadlineNs = options_.deadlineSeconds * 1e9;
  std::string reply;
  std::vector<char> buffer(kReceiveBufferBytes);
  while (reply.empty() || reply.back() != '\n') {
    const double leftNs = deadlineNs - static_cast<double>(options_.nowNs() - startNs);
    if (leftNs <= 0) {
      return DaemonError::unreadableReply("no whole reply within the deadline");
    }
    // With 10 s allowed, 7 s gone and a 5 s receive time-out, this wait is cut to 3 s.
    if (!setTimeout(socket.get(), SO_RCVTIMEO, std::min(options_.ioTimeoutSeconds, leftNs / 1e9))) {
      break;
    }
    const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (received <= 0) {
      break; // closed, failed or timed out: what came so far is judged below
    }
    // Checked before appending, so the reply never grows past the limit; one of exactly that size
    // is still accepted.
    if (reply.size() + static_cast<std::size_t>(received) > options_.maxReplyBytes) {
      return DaemonError::unreadableReply("reply larger than " +
                                          std::to_string(options_.maxReplyBytes) + " bytes");
    }
    reply.append(buffer.data(), static_cast<std::size_t>(received));
  }

  // A whole object that lacks only its newline parses and is accepted; a cut one fails here.
  auto parsed = json::parse(reply);
  if (!parsed) {
    return DaemonError::unreadableReply(reply.empty() ? "no reply" : "reply is not JSON");
  }
  if (!parsed->is_object()) {
    return DaemonError::invalidResponse();
  }
  return std::move(*parsed);
}

} // namespace qm
