#include "app/status/SharedStatePublisher.h"

#include "extension-support/AppGroupContainer.h"

namespace qm {

SharedStatePublisher::Writer SharedStatePublisher::containerFileWriter(std::string home,
                                                                       uid_t owner) {
  return [home = std::move(home), owner](const SharedBlockState &state) {
    // No container (or an unsafe one) drops this state; the next poll brings
    // a fresh one.
    SharedBlockState::write(state, AppGroupContainer::prepare(home, owner));
  };
}

std::shared_ptr<SharedStatePublisher>
SharedStatePublisher::create(std::shared_ptr<dispatch::SerialQueue> queue, Writer writer) {
  return std::make_shared<SharedStatePublisher>(std::move(queue), std::move(writer));
}

SharedStatePublisher::SharedStatePublisher(std::shared_ptr<dispatch::SerialQueue> queue,
                                           Writer writer)
    : queue_(std::move(queue)), writer_(std::move(writer)) {}

void SharedStatePublisher::publish(SharedBlockState state) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(state); // an older state still waiting is never written
    if (writeScheduled_) {
      return;
    }
    writeScheduled_ = true;
  }
  // The pass keeps the publisher alive: the flag promises a writer is coming.
  queue_->async([self = shared_from_this()] { self->writeSharedState(); });
}

void SharedStatePublisher::writeSharedState() {
  for (;;) {
    SharedBlockState state;
    {
      // Taking the state and clearing the flag share the publish lock, so no
      // state is ever left without a pass to write it.
      std::lock_guard lock(mutex_);
      if (!pending_) {
        writeScheduled_ = false;
        return;
      }
      state = std::move(*pending_);
      pending_.reset();
    }
    writer_(state);
  }
}

bool SharedStatePublisher::writeScheduled() const {
  std::lock_guard lock(mutex_);
  return writeScheduled_;
}

} // namespace qm
