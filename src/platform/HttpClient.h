#pragma once

#include "base/dispatch/SerialQueue.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (names compare without case).
inline std::optional<std::string> findHeader(const HttpHeaders &headers, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto &[key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;

  // Limits; 0 means none. A transfer that reaches one is cancelled.
  double connectTimeoutSeconds = 15;
  // No byte moved in either direction for this long.
  double idleTimeoutSeconds = 15;
  // The whole exchange, from start to the last body byte.
  double totalTimeoutSeconds = 0;
  // Answers with a larger body fail with `tooLarge` (blocking requests only).
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

struct HttpError {
  enum class Kind {
    invalidURL,     // the URL was refused before anything was sent
    invalidRequest, // a header that could end its line; nothing was sent
    cannotConnect,  // name lookup, refused or unreachable
    timedOut,       // the connect or idle limit fired
    totalTimeout,   // the total limit fired
    connectionLost, // the connection ended before the answer was complete
    tlsFailure,
    tooLarge,
    cancelled,
    other,
  };
  Kind kind = Kind::other;
  std::string message;
};

using HttpResult = std::variant<HttpResponse, HttpError>;

// A running streamed transfer. cancel() may be called from any thread; the
// stream then ends with a `cancelled` completion unless it already ended.
class HttpStream {
public:
  virtual ~HttpStream() = default;
  virtual void cancel() = 0;
};

// Callbacks of one streamed transfer, run one at a time and in order on the
// delegate queue given to openStream(): the response (status and headers)
// first, then each body chunk as it arrives, then exactly one completion
// (no error for a complete answer).
struct HttpStreamHandlers {
  std::function<void(int status, HttpHeaders headers)> onResponse;
  std::function<void(std::string chunk)> onData;
  std::function<void(std::optional<HttpError> error)> onComplete;
};

// HTTP(S) exchanges. Redirects are never followed.
class HttpClient {
public:
  virtual ~HttpClient() = default;

  // Blocks the calling thread until the answer or a limit.
  virtual HttpResult perform(const HttpRequest &request) = 0;

  // Starts the transfer and returns at once.
  virtual std::shared_ptr<HttpStream>
  openStream(const HttpRequest &request, HttpStreamHandlers handlers,
             std::shared_ptr<dispatch::SerialQueue> delegateQueue) = 0;
};

} // namespace qm::platform
