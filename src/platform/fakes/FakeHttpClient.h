#pragma once

#include "platform/HttpClient.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::platform {

// Scripted HTTP for tests. perform() answers through `answer` (a 404 when it
// is not set); streams stay open until the test drives them. Every request is
// recorded.
class FakeHttpClient final : public HttpClient {
public:
  class Stream final : public HttpStream {
  public:
    Stream(HttpRequest request, HttpStreamHandlers handlers,
           std::shared_ptr<dispatch::SerialQueue> queue);

    const HttpRequest &request() const { return request_; }
    bool isCancelled() const;
    bool isEnded() const;

    // Each posts the matching handler onto the delegate queue; nothing after the end.
    void respond(int status, HttpHeaders headers = {});
    void send(std::string chunk);
    void finish(std::optional<HttpError> error = std::nullopt);
    // Ends with a `cancelled` completion, as a real transfer does.
    void cancel() override;

  private:
    HttpRequest request_;
    std::shared_ptr<HttpStreamHandlers> handlers_;
    std::shared_ptr<dispatch::SerialQueue> queue_;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    bool ended_ = false;
  };

  HttpResult perform(const HttpRequest &request) override;
  std::shared_ptr<HttpStream>
  openStream(const HttpRequest &request, HttpStreamHandlers handlers,
             std::shared_ptr<dispatch::SerialQueue> delegateQueue) override;

  void setAnswer(std::function<HttpResult(const HttpRequest &)> answer);
  std::vector<HttpRequest> performed() const;
  std::vector<std::shared_ptr<Stream>> streams() const;
  std::shared_ptr<Stream> lastStream() const;

private:
  mutable std::mutex mutex_;
  std::function<HttpResult(const HttpRequest &)> answer_;
  std::vector<HttpRequest> performed_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

} // namespace qm::platform
