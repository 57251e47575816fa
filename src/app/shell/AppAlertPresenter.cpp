/*
 * Takes alert requests one at a time from queued through scheduled, running and finishing to done.
 * A request waits in queue_, moves to current_ once that place is free, and is shown by a task
 * posted to the main queue. A response, a withdrawal or shutdown ends it, and then the next one is
 * scheduled or, with nothing left, the idle work runs. The callbacks a caller supplies may call
 * back into the presenter, so its state is looked at again after them.
 */
#include "app/shell/AppAlertPresenter.h"

#include <algorithm>

namespace qm {

using State = AppAlertPresenter::Request::State;

std::shared_ptr<AppAlertPresenter>
AppAlertPresenter::create(std::shared_ptr<dispatch::SerialQueue> main,
                          std::shared_ptr<AlertViewPort> port) {
  return std::shared_ptr<AppAlertPresenter>(
      new AppAlertPresenter(std::move(main), std::move(port)));
}

void AppAlertPresenter::present(AlertContent alert, std::optional<Slot> slot,
                                std::function<bool()> shouldPresent,
                                std::function<void()> onPresented, std::function<void(int)> then) {
  if (isShutDown_) {
    return;
  }
  // A request without a slot is never taken for a repeat. A repeat is dropped whole, so none of
  // its callbacks run.
  if (slot && existingRequest(*slot)) {
    return;
  }
  auto request = std::make_shared<Request>();
  request->alert = std::move(alert);
  request->slot = std::move(slot);
  request->shouldPresent = std::move(shouldPresent);
  request->onPresented = std::move(onPresented);
  request->then = std::move(then);
  queue_.push_back(std::move(request));
  presentNextIfIdle();
}

AppAlertPresenter::RequestPtr AppAlertPresenter::existingRequest(const Slot &slot) const {
  if (current_ && current_->slot == slot &&
      (current_->state == State::scheduled || current_->state == State::running)) {
    return current_;
  }
  const auto found = std::find_if(queue_.begin(), queue_.end(),
                                  [&](const RequestPtr &queued) { return queued->slot == slot; });
  return found == queue_.end() ? nullptr : *found;
}

void AppAlertPresenter::presentNextIfIdle() {
  if (isShutDown_ || current_) {
    return;
  }
  if (queue_.empty()) {
    runIdleWork();
    return;
  }
  // current_ is taken now, before the posted task runs, so another present in the meantime only
  // queues.
  current_ = queue_.front();
  queue_.pop_front();
  current_->state = State::scheduled;
  // Shown on a later turn of the main loop, never from inside the caller.
  main_->async([weak = weak_from_this(), request = current_] {
    if (auto self = weak.lock()) {
      self->run(request);
    }
  });
}

void AppAlertPresenter::run(const RequestPtr &request) {
  // A posted task cannot be recalled, so a request withdrawn after scheduling still arrives here.
  // By then current_ may be empty or hold another request.
  const auto stillDue = [&] {
    return current_ == request && request->state == State::scheduled && !isShutDown_;
  };
  if (!stillDue()) {
    return;
  }
  const bool wanted = !request->shouldPresent || request->shouldPresent();
  // The question may have changed the presenter's state.
  if (!stillDue()) {
    return;
  }
  if (!wanted) {
    request->state = State::done;
    current_.reset();
    presentNextIfIdle();
    return;
  }
  // Set before the two calls below: a finish() from inside onPresented then finds a running
  // request with no view, and only marks dismissPending.
  request->state = State::running;
  port_->activateApp();
  if (request->onPresented) {
    request->onPresented();
  }
  if (request->dismissPending || isShutDown_) {
    complete(request, kAlertAbortResponse);
    return;
  }
  request->view =
      port_->show(request->alert, [weak = weak_from_this(),
                                   weakRequest = std::weak_ptr<Request>(request)](int response) {
        auto self = weak.lock();
        auto shown = weakRequest.lock();
        // A second response, or one arriving after a withdrawal, finds the state past running and
        // is dropped.
        if (self && shown && shown->state == State::running) {
          self->complete(shown, response);
        }
      });
}

void AppAlertPresenter::complete(const RequestPtr &request, int response) {
  // Leaving running first makes a response raised by close() harmless. It also frees the slot for
  // `then`, whose new request waits in the queue because current_ is still set.
  request->state = State::finishing;
  request->dismissPending = false;
  if (auto view = std::move(request->view)) {
    view->close();
  }
  if (request->then) {
    request->then(response);
  }
  request->state = State::done;
  if (current_ == request) {
    // The reference passed in may be current_ itself, as it is from shutDown, so request must not
    // be used after this reset.
    current_.reset();
  }
  presentNextIfIdle();
}

void AppAlertPresenter::finish(const RequestPtr &request) {
  if (!request) {
    return;
  }
  switch (request->state) {
  case State::queued:
    queue_.erase(std::remove(queue_.begin(), queue_.end(), request), queue_.end());
    request->state = State::done;
    if (isIdle()) {
      runIdleWork();
    }
    return;
  case State::scheduled:
    request->state = State::done;
    if (current_ == request) {
      current_.reset();
    }
    presentNextIfIdle();
    return;
  case State::running:
    request->dismissPending = true;
    // A shown alert has no loop of its own to wait for: close it now. One
    // not on screen yet (its onPresented is running) ends before it shows.
    if (request->view) {
      complete(request, kAlertAbortResponse);
    }
    return;
  case State::finishing:
  case State::done:
    return;
  }
}

void AppAlertPresenter::shutDown() {
  if (isShutDown_) {
    return;
  }
  // Set before anything is ended, so a `then` that calls present is refused and complete does not
  // start the next alert.
  isShutDown_ = true;
  for (auto &queued : queue_) {
    queued->state = State::done;
  }
  queue_.clear();
  if (current_) {
    finish(current_);
  }
  runIdleWork();
}

void AppAlertPresenter::whenIdle(std::function<void()> work) {
  idleWork_.push_back(std::move(work));
  if (isIdle()) {
    runIdleWork();
  }
}

void AppAlertPresenter::runIdleWork() {
  // Moved out first, so an item that calls whenIdle does not change the vector being walked.
  auto work = std::move(idleWork_);
  idleWork_.clear();
  for (auto &item : work) {
    item();
  }
}

} // namespace qm
