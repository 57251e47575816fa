/*
 * Carries lock-in requests over a blocking HTTP client by moving each one to a worker queue.
 * send() first checks that the URL may carry the token, then the worker builds the request with
 * httpRequest(), performs it and passes the result to the completion. Every path ends in one
 * completion call; an Answer without a status means no HTTP response was had.
 */
#include "app/lock-in/HttpLockInAppTransport.h"

#include "app/lock-in/LockInEndpoint.h"
#include "app/lock-in/LockInStrictCoverage.h"

#include <utility>
#include <variant>

namespace qm {

HttpLockInAppTransport::HttpLockInAppTransport(std::shared_ptr<platform::HttpClient> http,
                                               std::shared_ptr<dispatch::SerialQueue> worker)
    : http_(std::move(http)), worker_(std::move(worker)) {}

platform::HttpRequest HttpLockInAppTransport::httpRequest(const Request &request) {
  platform::HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  http.headers.emplace_back("Authorization", "Token " + request.token);
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = request.body;
  }
  http.connectTimeoutSeconds = timeoutSeconds;
  http.idleTimeoutSeconds = timeoutSeconds;
  http.totalTimeoutSeconds = timeoutSeconds;
  http.maxBodyBytes = LockInStrictCoverage::maxAnswerBytes;
  return http;
}

void HttpLockInAppTransport::send(Request request, Completion completion) {
  if (!LockInEndpoint::mayCarryToken(request.url)) {
    // This completion runs on the caller's thread before send() returns; the other one runs on the
    // worker.
    completion(Answer{});
    return;
  }
  // Captures the client itself, not this, so a queued request does not depend on the transport
  // still existing.
  worker_->async([http = http_, request = std::move(request), completion = std::move(completion)] {
    const platform::HttpResult result = http->perform(httpRequest(request));
    Answer answer;
    if (const auto *response = std::get_if<platform::HttpResponse>(&result)) {
      answer.status = response->status;
      answer.body = response->body;
    }
    completion(std::move(answer));
  });
}

} // namespace qm
