/*
 * Plays the HTTP side of a test by recording requests and letting the test push stream events by
 * hand. A plain request is answered at once on the caller's thread, while an opened stream is kept
 * in a list so the test can fetch it and drive it. Stream events don't run in the caller; they are
 * posted to the delegate queue given at opening. The client and each stream have their own mutex.
 */
#include "platform/fakes/FakeHttpClient.h"

#include <utility>

namespace qm::platform {

FakeHttpClient::Stream::Stream(HttpRequest request, HttpStreamHandlers handlers,
                               std::shared_ptr<dispatch::SerialQueue> queue)
    : request_(std::move(request)),
      handlers_(std::make_shared<HttpStreamHandlers>(std::move(handlers))),
      queue_(std::move(queue)) {}

bool FakeHttpClient::Stream::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool FakeHttpClient::Stream::isEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void FakeHttpClient::Stream::respond(int status, HttpHeaders headers) {
  std::lock_guard lock(mutex_);
  if (ended_) {
    return;
  }
  // Posting under the lock puts this event on the queue ahead of the completion of any later
  // finish. The task shares ownership of the handlers, so it can run after the stream is gone.
  queue_->async([handlers = handlers_, status, headers = std::move(headers)]() mutable {
    if (handlers->onResponse) {
      handlers->onResponse(status, std::move(headers));
    }
  });
}

void FakeHttpClient::Stream::send(std::string chunk) {
  std::lock_guard lock(mutex_);
  if (ended_) {
    return;
  }
  queue_->async([handlers = handlers_, chunk = std::move(chunk)]() mutable {
    if (handlers->onData) {
      handlers->onData(std::move(chunk));
    }
  });
}

void FakeHttpClient::Stream::finish(std::optional<HttpError> error) {
  std::lock_guard lock(mutex_);
  if (ended_) {
    return;
  }
  // Set when the completion is posted, not when it runs, so isEnded() can be true before
  // onComplete is called. A second finish returns above, which keeps onComplete to one call.
  ended_ = true;
  queue_->async([handlers = handlers_, error = std::move(error)] {
    if (handlers->onComplete) {
      handlers->onComplete(error);
    }
  });
}

void FakeHttpClient::Stream::cancel() {
  {
    // The inner scope releases the mutex before finish() locks it again; std::mutex is not
    // recursive. Cancelling an ended stream still sets the flag but posts no second completion.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  finish(HttpError{HttpError::Kind::cancelled, "cancelled"});
}

HttpResult FakeHttpClient::perform(const HttpRequest &request) {
  std::function<HttpResult(const HttpRequest &)> answer;
  {
    std::lock_guard lock(mutex_);
    performed_.push_back(request);
    // Copied out so the test's function runs without the lock and may itself call performed() or
    // setAnswer().
    answer = answer_;
  }
  if (!answer) {
    return HttpResponse{404, {}, {}};
  }
  return answer(request);
}

std::shared_ptr<HttpStream>
FakeHttpClient::openStream(const HttpRequest &request, HttpStreamHandlers handlers,
                           std::shared_ptr<dispatch::SerialQueue> delegateQueue) {
  auto stream = std::make_shared<Stream>(request, std::move(handlers), std::move(delegateQueue));
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
  return stream;
}

void FakeHttpClient::setAnswer(std::function<HttpResult(const HttpRequest &)> answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<HttpRequest> FakeHttpClient::performed() const {
  std::lock_guard lock(mutex_);
  return performed_;
}

std::vector<std::shared_ptr<FakeHttpClient::Stream>> FakeHttpClient::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<FakeHttpClient::Stream> FakeHttpClient::lastStream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

} // namespace qm::platform
