#pragma once

#include "app/lock-in/LockInAppTransport.h"
#include "base/dispatch/SerialQueue.h"
#include "platform/HttpClient.h"

#include <memory>

namespace qm {

// The lock-in requests over the HTTP client, each run on a worker queue (it
// blocks) with a 15 s limit. A URL that may not carry the token is refused
// before anything is sent; answers larger than the strict-mode bound count
// as no answer.
class HttpLockInAppTransport : public LockInAppTransport {
public:
  static constexpr double timeoutSeconds = 15;

  HttpLockInAppTransport(std::shared_ptr<platform::HttpClient> http,
                         std::shared_ptr<dispatch::SerialQueue> worker);

  void send(Request request, Completion completion) override;

  static platform::HttpRequest httpRequest(const Request &request);

private:
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<dispatch::SerialQueue> worker_;
};

} // namespace qm
