#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace qm::fakes {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One scripted answer of the fake backend.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  FakeHeaders headers;
  // Wait this long before answering (cut short when the fake stops).
  double delaySeconds = 0;
  // Close the connection without any answer.
  bool dropConnection = false;

  static FakeReply json(const nlohmann::json &body, int status = 200);
  static FakeReply text(std::string body, int status, std::string contentType = "text/plain");
  static FakeReply dropped();
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  FakeHeaders headers;

  // The first header of that name (without case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// The server-sent-events endpoint "/tasks/events/". What tests push goes to
// the newest open connection, or waits for the next one; a stream that is
// pushed nothing stalls (the connection stays open, silent). A one-time
// answer enqueued for GET "/tasks/events/" answers one connection instead.
class FakeEventStream {
public:
  // An event: optional id line, the data (split into data lines at LF), a blank line.
  void pushEvent(const std::string &data, std::optional<std::string> id = std::nullopt);
  // An envelope {"type": type, "data": data} as one event.
  void pushEnvelope(const std::string &type, const nlohmann::json &data,
                    std::optional<std::int64_t> id = std::nullopt);
  // Bytes as they are, for framing tests (CRLF, split characters, ...).
  void pushRaw(std::string bytes);
  void pushComment(const std::string &text);
  // Ends the current connection cleanly, or drops it without the end chunk.
  void close();
  void drop();

  // The "Date" header of the next connections (nullopt: none); default: now.
  void setDateHeader(std::optional<std::string> value);
  // A connection that has sent nothing for `period` sends a comment line
  // (": keep-alive"), as a live server keeps its streams from idling out.
  // Off by default: tests of the client's idle limit need a silent stream.
  void keepAlive(std::chrono::milliseconds period);
  static constexpr const char *keepAliveLine = ": keep-alive\n";

  std::size_t connectionCount() const;
  // Blocks until that many connections were opened, or the deadline.
  bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;

private:
  friend class FakeBackend;
  enum class Kind { bytes, close, drop };
  struct Item {
    Kind kind;
    std::string bytes;
  };
  void push(Item item);
  void serve(const httplib::Request &request, httplib::Response &response);
  void stop();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Item> items_;
  std::size_t connections_ = 0;
  bool stopping_ = false;
  bool useNowDate_ = true;
  std::optional<std::string> dateHeader_;
  std::optional<std::chrono::milliseconds> keepAlive_;
};

// An in-process fake of the backend API on 127.0.0.1 (an ephemeral port
// unless one is given). Unscripted endpoints answer 404. Adding an endpoint
// is one on() or enqueue() call.
class FakeBackend {
public:
  explicit FakeBackend(std::uint16_t port = 0);
  ~FakeBackend();
  FakeBackend(const FakeBackend &) = delete;
  FakeBackend &operator=(const FakeBackend &) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"; endpoint paths are appended to it.
  std::string baseURL() const;

  // The answer to every request of that method and path.
  void on(const std::string &method, const std::string &path, FakeReply reply);
  // One-time answers, used in order before the standing one.
  void enqueue(const std::string &method, const std::string &path, FakeReply reply);
  // An answer built from each request (for endpoints whose answer depends
  // on the body); used after the one-time answers, before the standing one.
  using Responder = std::function<FakeReply(const RecordedRequest &request)>;
  void respond(const std::string &method, const std::string &path, Responder responder);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string &path) const;
  bool waitForRequests(const std::string &path, std::size_t count,
                       std::chrono::milliseconds timeout) const;

  FakeEventStream &events() { return events_; }

  // A small valid blocking-state frame: not blocking, energy 10, empty lists.
  static nlohmann::json defaultBlockingState();
  // A frame whose lease lets the daemon serve `domain` through its metering
  // proxy, for the open web session "web-session-1" of user 42 (the
  // session is not the daemon's to adopt, only to use).
  static nlohmann::json meteredWebSessionState(const std::string &domain, bool shouldBlock);
  // That frame as the blocking state, with the auto-track open, close and
  // heartbeat of its session accepted.
  void serveMeteredWebSession(const std::string &domain);
  // An answer of the account-deletion status endpoint.
  static nlohmann::json accountDeletionStatus(bool deleted, const std::string &status);
  // A live account's backend: `policy` as the blocking state, the account
  // active, lock-in reports and auto-track closes accepted.
  void serveActiveAccount(const nlohmann::json &policy);

  static constexpr const char *eventsPath = "/tasks/events/";
  static constexpr const char *blockingStatePath = "/tasks/blocking-state/";
  static constexpr const char *accountDeletionStatusPath = "/tasks/account-deletion-status/";

private:
  void handle(const httplib::Request &request, httplib::Response &response);
  std::optional<FakeReply> replyFor(const RecordedRequest &request);
  void waitOut(double seconds);

  std::unique_ptr<httplib::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, FakeReply> standing_;
  std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> queued_;
  std::map<std::pair<std::string, std::string>, Responder> responders_;
  std::vector<RecordedRequest> requests_;
  FakeEventStream events_;
};

} // namespace qm::fakes
