/*
 * Answers HTTP requests from scripts that tests set up, and records what was asked. Each request
 * reaches FakeBackend::handle on a server thread, is recorded and announced, then gets the reply
 * replyFor picks; an unscripted GET of the events path goes to FakeEventStream::serve, and
 * anything else unscripted gets a 404. The backend and its stream each guard their state with
 * their own mutex and condition variable, which tests also use to wait for requests or
 * connections. Shutting down wakes those waits before the server is stopped and its thread joined.
 */
#include "support/FakeBackend.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace qm::fakes {

namespace {

using namespace std::chrono_literals;

// How often a waiting stream looks at whether it should end.
constexpr auto pollInterval = 20ms;

// The zone is written as a literal "GMT", which holds because the time is broken down with
// gmtime_r.
std::string httpDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// The casts matter too: tolower is undefined for a negative char.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The port in host byte order, or 0 for a socket that is neither IPv4 nor IPv6.
std::uint16_t portOf(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  }
  return 0;
}

// The request handler is not given its socket, so the connection is found by
// its two ports and shut down; the client sees it end with no answer at all.
void dropConnectionOf(const httplib::Request &request) {
  // The server runs in this process, so its end of the connection is among the process's own
  // descriptors.
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) {
    return;
  }
  while (dirent *entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also "." and "..", which atoi turns into 0.
    if (fd <= 2) {
      continue;
    }
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    // Files and pipes fail the first call, and a listening socket fails the second as it has no
    // peer, so only connected sockets get further.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
      continue;
    }
    // The direction matters when the client lives in this process too. With the server on 40000
    // and the client on 51000, the server's end is local 40000, peer 51000; the client's end is
    // the reverse and is left alone.
    if (portOf(local) == request.local_port && portOf(peer) == request.remote_port) {
      // Shut down, not closed: the server still owns the descriptor, and closing it here could let
      // its number be reused before the server closes it.
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(fds);
}

// A copy, so that the record outlives the request it was taken from.
RecordedRequest record(const httplib::Request &request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.body = request.body;
  for (const auto &[name, value] : request.headers) {
    recorded.headers.emplace_back(name, value);
  }
  return recorded;
}

} // namespace

FakeReply FakeReply::json(const nlohmann::json &body, int status) {
  FakeReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

FakeReply FakeReply::text(std::string body, int status, std::string contentType) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.contentType = std::move(contentType);
  return reply;
}

// handle() checks the flag before it fills in a response, so this reply's status and body are not
// used.
FakeReply FakeReply::dropped() {
  FakeReply reply;
  reply.dropConnection = true;
  return reply;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto &[key, value] : headers) {
    if (sameName(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Wakes all waiters, since serving connections and waitForConnections() share the condition
// variable.
void FakeEventStream::push(Item item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  changed_.notify_all();
}

// Data "a\nb" becomes "data: a\ndata: b\n\n". Empty data still gives one empty data line, and a
// trailing LF gives an extra empty one, so the client can rebuild the exact text.
void FakeEventStream::pushEvent(const std::string &data, std::optional<std::string> id) {
  std::string text;
  if (id) {
    text += "id: " + *id + "\n";
  }
  std::size_t start = 0;
  for (;;) {
    const auto end = data.find('\n', start);
    text +=
        "data: " + data.substr(start, end == std::string::npos ? std::string::npos : end - start) +
        "\n";
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  text += "\n";
  pushRaw(std::move(text));
}

void FakeEventStream::pushEnvelope(const std::string &type, const nlohmann::json &data,
                                   std::optional<std::int64_t> id) {
  pushEvent(nlohmann::json{{"type", type}, {"data", data}}.dump(),
            id ? std::optional<std::string>(std::to_string(*id)) : std::nullopt);
}

void FakeEventStream::pushRaw(std::string bytes) { push(Item{Kind::bytes, std::move(bytes)}); }

// There is no blank line after the comment, so it does not end an event that is being sent in
// pieces.
void FakeEventStream::pushComment(const std::string &text) { pushRaw(": " + text + "\n"); }

// The end is queued like any other item, so bytes pushed earlier are sent before the connection
// ends.
void FakeEventStream::close() { push(Item{Kind::close, {}}); }

void FakeEventStream::drop() { push(Item{Kind::drop, {}}); }

// Any call, even with nullopt, ends the default of sending the current time. serve() reads the
// value as a connection opens, so open ones are unaffected.
void FakeEventStream::setDateHeader(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  useNowDate_ = false;
  dateHeader_ = std::move(value);
}

// The period is read at each poll, so it also applies to a connection that is already open.
void FakeEventStream::keepAlive(std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  keepAlive_ = period;
}

std::size_t FakeEventStream::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// The count covers every connection since the stream was made, ended ones included: to wait for a
// reconnect after one connection, pass 2.
bool FakeEventStream::waitForConnections(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

void FakeEventStream::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

// Only sets up the response. The streaming happens after this returns, when the server calls the
// content provider again and again until it is done or returns false.
void FakeEventStream::serve(const httplib::Request &, httplib::Response &response) {
  std::size_t connection = 0;
  {
    std::lock_guard lock(mutex_);
    // The number doubles as the connection's identity: when a second one opens, the provider of
    // the first finds 2 where it holds 1 and ends.
    connection = ++connections_;
    const auto date = useNowDate_ ? std::optional<std::string>(httpDateNow()) : dateHeader_;
    if (date) {
      response.set_header("Date", *date);
    }
  }
  changed_.notify_all();
  response.status = 200;
  response.set_header("Cache-Control", "no-cache");
  // Silence is measured from the opening of the connection. The time is shared through a pointer
  // because it must persist from one provider call to the next, while the lambda's own captures
  // are const.
  auto lastSent =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  response.set_chunked_content_provider(
      "text/event-stream", [this, connection, lastSent](std::size_t, httplib::DataSink &sink) {
        std::unique_lock lock(mutex_);
        // A newer connection takes over; this one (which its client gave up) ends.
        changed_.wait_for(lock, pollInterval, [&] {
          return stopping_ || !items_.empty() || connections_ != connection;
        });
        // Checked before an item is taken, so that a superseded or dead connection leaves the
        // queue for the next one.
        if (stopping_ || connections_ != connection || !sink.is_writable()) {
          return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (items_.empty()) {
          // With a 100 ms period, the line goes out at the first poll that finds at least 100 ms
          // of silence, then the count starts again.
          if (keepAlive_ && now - *lastSent >= *keepAlive_) {
            lock.unlock();
            *lastSent = now;
            const std::string line = keepAliveLine;
            return sink.write(line.data(), line.size());
          }
          // Nothing to send: true without a write keeps the connection open, and the server calls
          // again.
          return true;
        }
        *lastSent = now;
        // The item is taken under the lock but written without it, so a slow client cannot hold up
        // a test that pushes more.
        Item item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        switch (item.kind) {
        case Kind::bytes:
          return sink.write(item.bytes.data(), item.bytes.size());
        // done() sends the final chunk, which is what a clean end looks like to the client.
        case Kind::close:
          sink.done();
          return true;
        // False makes the server give up the connection without the final chunk, so the client
        // sees a truncated stream.
        case Kind::drop:
          return false;
        }
        return false;
      });
}

// Binding comes before the thread starts, so a port that cannot be bound throws with no thread
// left to join, and port_ is set before any request can arrive.
FakeBackend::FakeBackend(std::uint16_t port) : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request &request, httplib::Response &response) {
    handle(request, response);
  };
  // One pattern catches every path for these methods; the choice by path is made in handle() and
  // replyFor().
  const std::string any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  if (port == 0) {
    const int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
      throw std::runtime_error("fake backend: cannot bind 127.0.0.1");
    }
    port_ = static_cast<std::uint16_t>(bound);
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("fake backend: cannot bind 127.0.0.1:" + std::to_string(port));
    }
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is lost on a server whose accept loop has not begun yet, so the
  // fake is handed out only once it runs.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The deadline keeps a server that never starts from hanging the test here.
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

// The order matters. Delayed replies and open streams occupy server threads, so they are told to
// end first; otherwise the join could wait for them.
FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  events_.stop();
  server_->stop();
  thread_.join();
}

std::string FakeBackend::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A later call for the same method and path replaces the earlier reply. Both are matched as exact
// strings.
void FakeBackend::on(const std::string &method, const std::string &path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  standing_[{method, path}] = std::move(reply);
}

void FakeBackend::enqueue(const std::string &method, const std::string &path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  queued_[{method, path}].push_back(std::move(reply));
}

// Returns a copy, since server threads may append while the test looks at it.
std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requestsTo(const std::string &path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto &request : requests_) {
    if (request.path == path) {
      matching.push_back(request);
    }
  }
  return matching;
}

// Counts requests since the fake was made, not since this call. They are recorded before they are
// answered, so the reply may still be on its way when this returns true.
bool FakeBackend::waitForRequests(const std::string &path, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(requests_.begin(), requests_.end(),
                             [&](const auto &request) { return request.path == path; })) >= count;
  });
}

void FakeBackend::respond(const std::string &method, const std::string &path, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[{method, path}] = std::move(responder);
}

// Picks a queued reply first, then a responder, then the standing reply. With one 500 enqueued and
// a 200 standing, the first request gets 500 and later ones 200: an emptied queue stays in the
// map, hence the check for it. Nullopt leaves the choice to handle().
std::optional<FakeReply> FakeBackend::replyFor(const RecordedRequest &request) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    const std::pair<std::string, std::string> key{request.method, request.path};
    if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
      FakeReply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (auto it = responders_.find(key); it != responders_.end()) {
      // Copied, because respond() may replace the stored one while this one runs unlocked.
      responder = it->second;
    } else if (auto standing = standing_.find(key); standing != standing_.end()) {
      return standing->second;
    } else {
      return std::nullopt;
    }
  }
  // Run unlocked: a responder may call back into the fake.
  return responder(request);
}

// Each arriving request also signals `changed_`, but the predicate lets only the fake's shutdown
// cut the wait short.
void FakeBackend::waitOut(double seconds) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_; });
}

// May run on several server threads at once, so shared state is touched only under the lock, which
// is not held while waiting or answering.
void FakeBackend::handle(const httplib::Request &request, httplib::Response &response) {
  const RecordedRequest recorded = record(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
  }
  changed_.notify_all();

  auto reply = replyFor(recorded);
  // Reached only when nothing was scripted for the path, which is how an enqueued reply can stand
  // in for one stream connection.
  if (!reply && request.method == "GET" && request.path == eventsPath) {
    events_.serve(request, response);
    return;
  }
  if (!reply) {
    reply = FakeReply::json({{"detail", "Not found."}}, 404);
  }
  if (reply->delaySeconds > 0) {
    waitOut(reply->delaySeconds);
  }
  // Comes after the delay, so a reply with both set is silent for a while and then loses its
  // connection.
  if (reply->dropConnection) {
    dropConnectionOf(request);
    return;
  }
  response.status = reply->status;
  for (const auto &[name, value] : reply->headers) {
    response.set_header(name, value);
  }
  response.set_content(reply->body, reply->contentType);
}

// These are standing replies, so a test can still override any of them with a later on(), or go
// ahead of them with enqueue() or respond().
void FakeBackend::serveActiveAccount(const nlohmann::json &policy) {
  on("GET", blockingStatePath, FakeReply::json(policy));
  on("GET", accountDeletionStatusPath, FakeReply::json(accountDeletionStatus(false, "active")));
  for (const char *path :
       {"/tasks/lock-in/heartbeat/", "/tasks/lock-in/observations/", "/tasks/auto-track/close/"}) {
    on("POST", path, FakeReply::json(nlohmann::json::object()));
  }
}

nlohmann::json FakeBackend::defaultBlockingState() {
  return {
      {"should_block", false},
      {"energy", 10.0},
      {"web_blocking_enabled", true},
      {"coins_enabled", true},
      {"blocked_domains", nlohmann::json::array()},
      {"blocked_apps", nlohmann::json::array()},
      {"auto_track_domains", nlohmann::json::array()},
      {"auto_track_apps", nlohmann::json::array()},
  };
}

nlohmann::json FakeBackend::meteredWebSessionState(const std::string &domain, bool shouldBlock) {
  nlohmann::json frame = defaultBlockingState();
  frame["should_block"] = shouldBlock;
  // The braces make an array holding the one domain, not a plain string.
  frame["auto_track_domains"] = {domain};
  frame["web_metering_owner"] = "daemon";
  frame["metered_should_serve"] = {domain};
  frame["user_id"] = 42;
  frame["state_gen"] = 1;
  // The outer braces are the array and the inner ones a single object with two fields.
  frame["active_sessions"] = {{{"id", "web-session-1"}, {"is_web", true}}};
  return frame;
}

// The reply to the open repeats the frame's session id and state_gen of 1, so the two answers
// agree. Paths match exactly, so the open, close and heartbeat each need an entry of their own.
void FakeBackend::serveMeteredWebSession(const std::string &domain) {
  on("GET", blockingStatePath, FakeReply::json(meteredWebSessionState(domain, false)));
  on("POST", "/tasks/auto-track/",
     FakeReply::json({{"session_id", "web-session-1"},
                      {"should_block", false},
                      {"metered_should_serve", {domain}},
                      {"state_gen", 1}}));
  on("POST", "/tasks/auto-track/close/", FakeReply::json(nlohmann::json::object()));
  on("POST", "/tasks/auto-track/heartbeat/", FakeReply::json(nlohmann::json::object()));
}

nlohmann::json FakeBackend::accountDeletionStatus(bool deleted, const std::string &status) {
  return {{"deleted", deleted}, {"status", status}};
}

} // namespace qm::fakes
