/*
 * Checks on a timer that the daemon still answers on its control socket, and calls the threshold
 * callback once enough checks in a row have failed. Each tick runs the probe and hands its reply
 * to handleReply, which either resets the failure count or raises it through recordFailure. When
 * no probe is given, ping makes one blocking exchange with the socket. The object has to be owned
 * by a shared_ptr before start(), as create arranges, because the timer's callback reaches it
 * through a weak reference.
 */
#include "daemon/core/SelfWatchdog.h"

#include "base/files/Descriptor.h"
#include "base/json/Json.h"
#include "daemon/core/DaemonLog.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr std::size_t replyBufferBytes = 4096;

void setTimeout(int fd, int option, double seconds) {
  // A timeval holds whole seconds and microseconds apart: 3 becomes {3, 0} and 2.5 would become
  // {2, 500000}.
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds);
  value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(value.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

} // namespace

void SelfWatchdog::exitForRestart() {
  DaemonLog::drainBeforeExit();
  std::_Exit(1);
}

std::shared_ptr<SelfWatchdog> SelfWatchdog::create(std::string socketPath, int maxFailures,
                                                   std::function<void()> onThresholdExceeded,
                                                   log::Sink log, Probe probe) {
  return std::shared_ptr<SelfWatchdog>(new SelfWatchdog(std::move(socketPath), maxFailures,
                                                        std::move(onThresholdExceeded),
                                                        std::move(log), std::move(probe)));
}

SelfWatchdog::SelfWatchdog(std::string socketPath, int maxFailures,
                           std::function<void()> onThresholdExceeded, log::Sink log, Probe probe)
    : socketPath_(std::move(socketPath)), maxFailures_(maxFailures),
      onThresholdExceeded_(std::move(onThresholdExceeded)), log_(std::move(log)),
      probe_(std::move(probe)) {
  if (!probe_) {
    // Captures a copy of the path rather than `this`, so the default probe does not depend on the
    // watchdog's lifetime.
    probe_ = [path = socketPath_] { return ping(path); };
  }
}

void SelfWatchdog::start() {
  // Kept: a check that cannot get a thread would go unmade.
  queue_ = dispatch::SerialQueue::createKept(queueName);
  // The timer is a member, so a strong capture here would let the watchdog keep itself alive
  // through its own timer.
  timer_ = dispatch::Timer::repeating(queue_, checkIntervalSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->handleReply(self->probe_());
    }
  });
  log_("Watchdog started (interval=10.0s, threshold=" + std::to_string(maxFailures_) + ")");
}

std::optional<std::string> SelfWatchdog::ping(const std::string &socketPath) {
  sockaddr_un address{};
  // A path exactly as long as sun_path is refused too, which leaves room for the terminating zero
  // that the zeroed address supplies. An embedded zero would end the path early.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path ||
      socketPath.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const files::Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection.valid()) {
    return std::nullopt;
  }
  const int fd = connection.get();
  setTimeout(fd, SO_SNDTIMEO, exchangeTimeoutSeconds);
  setTimeout(fd, SO_RCVTIMEO, exchangeTimeoutSeconds);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  const std::size_t length = std::strlen(request);
  // MSG_NOSIGNAL turns a peer that has already closed into a failed send; otherwise SIGPIPE would
  // by default kill the process.
  if (::send(fd, request, length, MSG_NOSIGNAL) < 1) {
    return std::nullopt;
  }
  char buffer[replyBufferBytes];
  const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
  // Zero means the peer closed without answering, -1 a timeout or an error; both count as no
  // reply.
  if (count < 1) {
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(count));
}

bool SelfWatchdog::replyIsAlive(std::string_view reply) {
  const auto parsed = json::parse(reply);
  if (!parsed || !parsed->is_object()) {
    return false;
  }
  const auto alive = parsed->find("alive");
  return alive != parsed->end() && alive->is_boolean() && alive->get<bool>();
}

void SelfWatchdog::handleReply(const std::optional<std::string> &reply) {
  if (reply && replyIsAlive(*reply)) {
    if (consecutiveFailures_ >= 1) {
      log_("Watchdog: recovered after " + std::to_string(consecutiveFailures_) + " failure(s)");
    }
    consecutiveFailures_ = 0;
    return;
  }
  recordFailure();
}

void SelfWatchdog::recordFailure() {
  ++consecutiveFailures_;
  log_("Watchdog: failure " + std::to_string(consecutiveFailures_) + "/" +
       std::to_string(maxFailures_));
  // The count is not reset here, so a callback that returns is called again on each further
  // failure: with a limit of 3, at 3, 4, 5 and so on until a good reply.
  if (consecutiveFailures_ >= maxFailures_) {
    log_("Watchdog: " + std::to_string(maxFailures_) +
         " consecutive failures, exiting for the service manager to restart it");
    onThresholdExceeded_();
  }
}

} // namespace qm
