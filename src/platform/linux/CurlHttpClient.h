#pragma once

#include "platform/HttpClient.h"

#include <memory>
#include <mutex>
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
