#pragma once

#include "platform/HttpClient.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm::platform {

// HTTP(S) over libcurl: peer verification on, no redirects, only http and
// https, paths sent as written. Each transfer is driven by its own multi
// handle so that limits are exact and a stream can be woken to cancel.
class CurlHttpClient final : public HttpClient {
public:
  CurlHttpClient();
  // Cancels the streams still open and waits for their threads.
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient &) = delete;
  CurlHttpClient &operator=(const CurlHttpClient &) = delete;

  // The process-wide client (the platform's shared session); never destroyed.
  static std::shared_ptr<CurlHttpClient> shared();

  HttpResult perform(const HttpRequest &request) override;
  std::shared_ptr<HttpStream>
  openStream(const HttpRequest &request, HttpStreamHandlers handlers,
             std::shared_ptr<dispatch::SerialQueue> delegateQueue) override;

  // How long one wait for the transfer's sockets may last: up to the
  // request's deadline, when it has one.
  static int pollWaitMilliseconds(std::optional<std::chrono::milliseconds> untilDeadline);

  struct StreamState;

private:
  struct Running {
    std::shared_ptr<StreamState> state;
    std::thread thread;
  };
  void reapFinished();

  std::mutex mutex_;
  std::vector<Running> streams_;
};

} // namespace qm::platform
