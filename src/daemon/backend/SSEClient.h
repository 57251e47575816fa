#pragma once

#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "base/json/Json.h"
#include "base/log/LogLine.h"
#include "daemon/backend/ConnectionAnchor.h"
#include "daemon/backend/SSEFrameParser.h"
#include "daemon/backend/SSEReconnectPolicy.h"
#include "platform/HttpClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// Keeps the daemon's one stream of server events ("/tasks/events/") open,
// turns it into events for the engine and reconnects by itself after a
// jittered back-off. All state lives on `queue`; the transfer's callbacks
// arrive on the delegate queue (by default `queue` itself) and hop onto `queue`.
class SSEClient : public std::enable_shared_from_this<SSEClient> {
public:
  static constexpr const char *queueName = "com.corvanta.daemon.sse";
  static constexpr const char *delegateQueueName = "com.corvanta.daemon.sse.delegate";
  static constexpr const char *eventsPath = "/tasks/events/";

  struct SSEEvent {
    std::optional<std::int64_t> id;
    std::string type;
    std::string data; // compact JSON of the envelope's "data" member
    std::optional<ConnectionAnchor> connectionAnchor;
    bool operator==(const SSEEvent &) const = default;
  };

  using EventHandler =
      std::function<void(const SSEEvent &event, const std::string &token, std::int64_t epoch)>;
  using DisconnectHandler = std::function<void()>;

  struct Options {
    std::shared_ptr<platform::HttpClient> http;
    // Monotonic seconds (the engine clock's continuous reading).
    std::function<double()> monotonicNow;
    // Jitter source; default a uniform draw from [0, 1).
    std::function<double()> randomUnit;
    // Default: a new queue named `queueName`, which is also the delegate queue.
    std::shared_ptr<dispatch::SerialQueue> queue;
    std::shared_ptr<dispatch::SerialQueue> delegateQueue;
    log::Sink log;
    // A stream that brings no byte (not even a comment) for this long, or
    // gets no response within it, is given up and reconnected.
    double idleLimitSeconds = 60;
    SSEFrameParser::Limits frameLimits;
  };

  static std::shared_ptr<SSEClient> create(std::string baseURL, Options options);
  ~SSEClient();
  SSEClient(const SSEClient &) = delete;
  SSEClient &operator=(const SSEClient &) = delete;

  // Both return at once and take effect on `queue` in call order. An absent
  // lastEventId keeps the id already held.
  void connect(std::string authToken, std::int64_t accountEpoch,
               std::optional<std::int64_t> lastEventId);
  void disconnect();
  // Drops the resume point: the next stream asks for no earlier event.
  void forgetLastEventId();

  // Handlers run on `queue`.
  void setOnEvent(EventHandler handler);
  void setOnDisconnect(DisconnectHandler handler);

  // Compact JSON of any JSON value (a top-level scalar too).
  static std::optional<std::string> serialize(const json::Json &value);

  // Timer handlers, public so tests can run them directly (on `queue`).
  void reconnectTimerFired();
  void idleTimerFired();

private:
  SSEClient(std::string baseURL, Options options);

  void openStream();
  void handleResponse(std::uint64_t generation, int status, const platform::HttpHeaders &headers);
  void handleData(std::uint64_t generation, const std::string &bytes);
  void handleEnd(std::uint64_t generation, const std::optional<platform::HttpError> &error);
  void emitEvent(const SSEFrameParser::Event &raw);
  void scheduleReconnect();
  void armIdleTimer(double delaySeconds);
  void stopStream();
  void write(const std::string &line) const;

  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::shared_ptr<dispatch::SerialQueue> delegateQueue_;
  std::shared_ptr<platform::HttpClient> http_;
  std::string baseURL_;
  std::function<double()> monotonicNow_;
  std::function<double()> randomUnit_;
  log::Sink log_;
  double idleLimitSeconds_;

  std::shared_ptr<platform::HttpStream> stream_;
  // Callbacks of any stream but the current one are ignored.
  std::uint64_t generation_ = 0;
  SSEFrameParser parser_;
  std::unique_ptr<dispatch::Timer> reconnectTimer_;
  std::unique_ptr<dispatch::Timer> idleTimer_;
  bool isRunning_ = false;
  std::optional<int> errorStatus_;
  SSEReconnectPolicy reconnectPolicy_;
  std::optional<double> streamOpenedAtMono_;
  std::optional<double> retryAfterSeconds_;
  std::optional<double> lastActivityMono_;
  std::optional<std::string> cancelReason_;
  std::optional<std::string> authToken_;
  std::int64_t connectionEpoch_ = 0;
  std::optional<ConnectionAnchor> connectionAnchor_;
  std::optional<std::int64_t> lastEventId_;
  EventHandler onEvent_;
  DisconnectHandler onDisconnect_;
};

} // namespace qm
