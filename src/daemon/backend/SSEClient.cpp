/*
 * Keeps one server-sent-event stream open and reopens it after it ends, until told to stop. Public
 * calls, transport callbacks and timers all hop onto one serial queue, which is what protects the
 * shared state without a lock. Opening a stream resets the per-connection state and registers
 * callbacks tagged with a generation number; the answer, its data and its end then pass through
 * the handlers, which drop anything carrying an outdated number. An end that was not requested
 * notifies the owner and schedules a reconnect, which resumes after the last event id seen.
 */
#include "daemon/backend/SSEClient.h"

#include "base/text/Utf8.h"
#include "base/time/TimeFormat.h"
#include "base/url/Url.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>
#include <utility>

namespace qm {

namespace {

// A decimal integer with an optional sign, digits only, in range.
std::optional<std::int64_t> decimalId(const std::string &text) {
  // std::from_chars takes a leading minus but not a plus, so the sign is cut off here and only a
  // minus is put back: "+42" is read as "42", and "+-5" fails the digit check.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // Catches overflow: 9223372036854775808 gives nullopt, while the same digits with a minus still
  // fit because the sign is parsed along with them.
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) {
    return std::nullopt;
  }
  return value;
}

std::function<double()> defaultRandomUnit() {
  // std::function needs a copyable target. Sharing the engine makes copies of the function advance
  // one sequence instead of each repeating the same numbers.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

std::string describeError(const platform::HttpError &error) {
  switch (error.kind) {
  case platform::HttpError::Kind::timedOut:
    return "timed out";
  case platform::HttpError::Kind::cancelled:
    return "cancelled";
  default:
    return log::escapeOutside(error.message);
  }
}

} // namespace

std::shared_ptr<SSEClient> SSEClient::create(std::string baseURL, Options options) {
  return std::shared_ptr<SSEClient>(new SSEClient(std::move(baseURL), std::move(options)));
}

// delegateQueue_ falls back to queue_, so queue_ has to be declared ahead of it in the class:
// members are initialised in declaration order.
SSEClient::SSEClient(std::string baseURL, Options options)
    : queue_(options.queue ? std::move(options.queue) : dispatch::SerialQueue::create(queueName)),
      delegateQueue_(options.delegateQueue ? std::move(options.delegateQueue) : queue_),
      http_(std::move(options.http)), baseURL_(std::move(baseURL)),
      monotonicNow_(std::move(options.monotonicNow)),
      randomUnit_(options.randomUnit ? std::move(options.randomUnit) : defaultRandomUnit()),
      log_(options.log ? std::move(options.log) : log::stderrSink()),
      idleLimitSeconds_(options.idleLimitSeconds), parser_(options.frameLimits) {}

SSEClient::~SSEClient() {
  // The stream's callbacks and the timers hold weak pointers, so an open stream does not keep the
  // client alive and a late callback finds nothing to lock.
  if (stream_) {
    stream_->cancel();
  }
}

void SSEClient::write(const std::string &line) const { log_("SSE: " + line); }

void SSEClient::setOnEvent(EventHandler handler) {
  // shared_from_this() needs an owning shared_ptr, which is why instances come from create(). As
  // the queue is serial, a handler set before connect() on the same thread is in place before the
  // stream opens.
  std::weak_ptr<SSEClient> weak = shared_from_this();
  queue_->async([weak, handler = std::move(handler)]() mutable {
    if (auto self = weak.lock()) {
      self->onEvent_ = std::move(handler);
    }
  });
}

void SSEClient::setOnDisconnect(DisconnectHandler handler) {
  std::weak_ptr<SSEClient> weak = shared_from_this();
  queue_->async([weak, handler = std::move(handler)]() mutable {
    if (auto self = weak.lock()) {
      self->onDisconnect_ = std::move(handler);
    }
  });
}

void SSEClient::connect(std::string authToken, std::int64_t accountEpoch,
                        std::optional<std::int64_t> lastEventId) {
  std::weak_ptr<SSEClient> weak = shared_from_this();
  queue_->async([weak, authToken = std::move(authToken), accountEpoch, lastEventId]() mutable {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->authToken_ = std::move(authToken);
    self->connectionEpoch_ = accountEpoch;
    // Without an id the earlier resume point stays; forgetLastEventId() is what clears it.
    if (lastEventId) {
      self->lastEventId_ = lastEventId;
    }
    self->isRunning_ = true;
    self->reconnectPolicy_ = SSEReconnectPolicy{};
    // A reconnect still pending from the stream before would cancel this one.
    self->reconnectTimer_.reset();
    self->openStream();
  });
}

void SSEClient::disconnect() {
  std::weak_ptr<SSEClient> weak = shared_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->isRunning_ = false;
    self->reconnectTimer_.reset();
    // The generation moves on here, so the cancelled transfer's completion is ignored: a requested
    // disconnect neither calls onDisconnect_ nor schedules a reconnect.
    self->stopStream();
  });
}

void SSEClient::forgetLastEventId() {
  std::weak_ptr<SSEClient> weak = shared_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) {
      self->lastEventId_.reset();
    }
  });
}

void SSEClient::stopStream() {
  idleTimer_.reset();
  if (stream_) {
    stream_->cancel();
    stream_.reset();
  }
  // Callbacks already queued for the old stream carry the old number. If it was 4 it is now 5, and
  // the handlers drop them even once a new stream_ is set.
  ++generation_;
}

void SSEClient::openStream() {
  if (!isRunning_ || !authToken_) {
    return;
  }
  const std::string urlText = baseURL_ + eventsPath;
  const auto url = Url::parse(urlText);
  // The token travels with the stream: https only, or http to loopback.
  if (!url || !(url->scheme == "https" || (url->scheme == "http" && url->isLoopbackHost()))) {
    write("invalid URL " + log::escapeOutside(urlText));
    // No reconnect is scheduled, since baseURL_ does not change and another try would fail the
    // same way.
    return;
  }
  stopStream();

  platform::HttpRequest request;
  request.method = "GET";
  request.url = urlText;
  request.headers.emplace_back("Authorization", "Token " + *authToken_);
  request.headers.emplace_back("Accept", "text/event-stream");
  if (lastEventId_) {
    request.headers.emplace_back("Last-Event-ID", std::to_string(*lastEventId_));
  }
  request.connectTimeoutSeconds = idleLimitSeconds_;
  // Idleness is watched here, where a comment counts as life.
  request.idleTimeoutSeconds = 0;
  request.totalTimeoutSeconds = 0;

  // State of a single connection is cleared here rather than in handleEnd(), because
  // scheduleReconnect() still reads the opening time and the Retry-After value after the end.
  // lastEventId_ and reconnectPolicy_ are left alone, as they must outlive a connection.
  parser_.reset();
  errorStatus_.reset();
  streamOpenedAtMono_.reset();
  retryAfterSeconds_.reset();
  connectionAnchor_.reset();
  cancelReason_.reset();

  // Copied after stopStream() has raised the counter, so the callbacks below carry this stream's
  // own number. Their extra hop onto queue_ also delays them until this method has returned and
  // stream_ is set; handled sooner, they would be dropped by the null check.
  const std::uint64_t generation = generation_;
  std::weak_ptr<SSEClient> weak = shared_from_this();
  auto queue = queue_;
  platform::HttpStreamHandlers handlers;
  handlers.onResponse = [weak, queue, generation](int status, platform::HttpHeaders headers) {
    queue->async([weak, generation, status, headers = std::move(headers)] {
      if (auto self = weak.lock()) {
        self->handleResponse(generation, status, headers);
      }
    });
  };
  handlers.onData = [weak, queue, generation](std::string chunk) {
    queue->async([weak, generation, chunk = std::move(chunk)] {
      if (auto self = weak.lock()) {
        self->handleData(generation, chunk);
      }
    });
  };
  handlers.onComplete = [weak, queue, generation](std::optional<platform::HttpError> error) {
    queue->async([weak, generation, error = std::move(error)] {
      if (auto self = weak.lock()) {
        self->handleEnd(generation, error);
      }
    });
  };
  stream_ = http_->openStream(request, std::move(handlers), delegateQueue_);
  // Says where the stream resumes, as a person reads it: the id the server
  // is sent as Last-Event-ID, or that there is none to send yet.
  write("connecting to " + log::escapeOutside(urlText) +
        (lastEventId_ ? " (resuming after event " + std::to_string(*lastEventId_) + ")"
                      : std::string(" (from the start: no event received yet)")));
  // The idle clock starts before any answer, so a server that accepts the request and then stays
  // silent is timed out as well.
  lastActivityMono_ = monotonicNow_();
  armIdleTimer(idleLimitSeconds_);
}

void SSEClient::armIdleTimer(double delaySeconds) {
  // A limit of zero or less turns the idle watch off.
  if (idleLimitSeconds_ <= 0) {
    return;
  }
  std::weak_ptr<SSEClient> weak = shared_from_this();
  idleTimer_ = dispatch::Timer::oneShot(queue_, delaySeconds, [weak] {
    if (auto self = weak.lock()) {
      self->idleTimerFired();
    }
  });
}

void SSEClient::idleTimerFired() {
  if (!stream_ || !lastActivityMono_) {
    return;
  }
  const double idle = monotonicNow_() - *lastActivityMono_;
  // Arriving data only updates the timestamp and leaves the timer running. With a limit of 60 and
  // the last bytes at second 45, the timer fires at 60, finds 15 seconds idle and is armed for 45
  // more, to fire at 105.
  if (idle < idleLimitSeconds_) {
    armIdleTimer(idleLimitSeconds_ - idle);
    return;
  }
  // The cancelled transfer's completion ends the stream as any other end.
  cancelReason_ = "timed out";
  stream_->cancel();
}

void SSEClient::handleResponse(std::uint64_t generation, int status,
                               const platform::HttpHeaders &headers) {
  if (generation != generation_ || !stream_) {
    return;
  }
  lastActivityMono_ = monotonicNow_();
  write("connected (HTTP " + std::to_string(status) + ")");
  // An error answer is recorded but not cancelled yet, so that handleData() can log the start of
  // its body. streamOpenedAtMono_ stays empty, which marks the connection as never having opened.
  if (status < 200 || status > 299) {
    errorStatus_ = status;
    const auto retryAfter = platform::findHeader(headers, "Retry-After");
    retryAfterSeconds_ = SSEReconnectPolicy::parseRetryAfter(
        retryAfter ? std::optional<std::string_view>(*retryAfter) : std::nullopt);
    return;
  }
  std::optional<double> serverDate;
  if (const auto date = platform::findHeader(headers, "Date"); date && !date->empty()) {
    serverDate = timefmt::parseHTTPDate(*date);
  }
  // Pairs the server's clock with the local monotonic clock at one moment. The anchor is stored
  // even without a server date, so events still carry the connection time.
  const ConnectionAnchor anchor{serverDate, monotonicNow_()};
  if (!serverDate) {
    write("response carried no usable Date header; reminder freshness falls back to the wall clock "
          "for this "
          "connection");
  }
  connectionAnchor_ = anchor;
  streamOpenedAtMono_ = anchor.connectedAtMono;
}

void SSEClient::handleData(std::uint64_t generation, const std::string &bytes) {
  if (generation != generation_ || !stream_) {
    return;
  }
  lastActivityMono_ = monotonicNow_();
  if (errorStatus_) {
    // Only the first piece of an error body is logged; a cut character at
    // its end is not a sign of binary data.
    std::string_view piece(bytes);
    piece.remove_suffix(utf8::incompleteTailLength(piece));
    const std::string shown =
        utf8::isValid(piece) ? log::escapeOutside(utf8::prefix(piece, 300)) : "(binary)";
    write("HTTP " + std::to_string(*errorStatus_) + " body: " + shown);
    // Clearing the status keeps later pieces from being logged. The cancel leads to handleEnd(),
    // where the stored Retry-After value feeds the reconnect delay.
    errorStatus_.reset();
    stream_->cancel();
    return;
  }
  if (!streamOpenedAtMono_) {
    // Only a 2xx answer's body is an event stream: pieces of an error body
    // already in flight when the transfer was cancelled are not events.
    return;
  }
  // One chunk may hold several events or just part of one; the parser's state carries over between
  // calls, which is why it is reset for a new stream.
  for (const auto &event : parser_.feed(bytes)) {
    emitEvent(event);
  }
}

void SSEClient::emitEvent(const SSEFrameParser::Event &raw) {
  std::optional<std::int64_t> id;
  if (raw.id && !raw.id->empty()) {
    // An id that is not a decimal integer, such as "12a", leaves the resume point alone, and the
    // event is delivered without an id.
    id = decimalId(*raw.id);
    if (id) {
      // Taken before the data is looked at: a rejected event still moves the resume point.
      lastEventId_ = id;
    }
  }
  const auto envelope = json::parse(raw.data);
  if (!envelope || !envelope->is_object()) {
    return;
  }
  const auto type = envelope->find("type");
  const auto data = envelope->find("data");
  // The data member must exist but may hold any JSON value, null included. Events of another shape
  // are dropped without a log line.
  if (type == envelope->end() || !type->is_string() || data == envelope->end()) {
    return;
  }
  SSEEvent event;
  event.id = id;
  event.type = type->get<std::string>();
  // The fallback is the whole envelope text, not just its data member.
  event.data = serialize(*data).value_or(raw.data);
  event.connectionAnchor = connectionAnchor_;
  if (onEvent_) {
    // Runs directly on the queue, so a slow handler holds up further data and the timers. The
    // epoch given to connect() goes back with the event, letting the receiver tell which
    // connection request it belongs to.
    onEvent_(event, authToken_.value_or(std::string()), connectionEpoch_);
  }
}

void SSEClient::handleEnd(std::uint64_t generation,
                          const std::optional<platform::HttpError> &error) {
  if (generation != generation_ || !stream_ || !isRunning_) {
    return;
  }
  // Tested ahead of the error because an idle timeout ends through a cancel, and the transport's
  // own error would hide the real cause.
  if (cancelReason_) {
    write("disconnected (" + *cancelReason_ + ")");
  } else if (error) {
    write("disconnected (" + describeError(*error) + ")");
  } else {
    write("connection closed");
  }
  idleTimer_.reset();
  stream_.reset();
  ++generation_;
  // The handler runs before the reconnect is scheduled. If it calls disconnect(), that work is
  // merely queued: the timer below is still created, and the queued block then removes it.
  if (onDisconnect_) {
    onDisconnect_();
  }
  scheduleReconnect();
}

void SSEClient::scheduleReconnect() {
  if (!isRunning_) {
    return;
  }
  std::optional<double> openedFor;
  if (streamOpenedAtMono_) {
    // Stays empty when no 2xx answer came, so the policy can tell a failed attempt from a stream
    // that worked. Opened at 100 and ended at 130 gives 30.
    openedFor = std::max(0.0, monotonicNow_() - *streamOpenedAtMono_);
  }
  const double delay = reconnectPolicy_.nextDelay(openedFor, retryAfterSeconds_, randomUnit_());
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", delay);
  write("reconnecting in " + std::string(text) +
        "s (attempt=" + std::to_string(reconnectPolicy_.attempt) + ")");
  std::weak_ptr<SSEClient> weak = shared_from_this();
  reconnectTimer_ = dispatch::Timer::oneShot(queue_, delay, [weak] {
    if (auto self = weak.lock()) {
      self->reconnectTimerFired();
    }
  });
}

void SSEClient::reconnectTimerFired() {
  reconnectTimer_.reset();
  // The token and lastEventId_ are read afresh, so the new request resumes after events received
  // on the stream that ended.
  openStream();
}

std::optional<std::string> SSEClient::serialize(const json::Json &value) {
  return json::compact(value);
}

} // namespace qm
