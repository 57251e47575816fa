#include "content-filter/FilterStateWatch.h"

#include <utility>

namespace qm {

std::shared_ptr<FilterStateWatch>
FilterStateWatch::create(std::shared_ptr<platform::FileWatch> fileWatch, std::string directory,
                         std::shared_ptr<const platform::Clocks> clocks, Executor run,
                         std::function<void()> onChange) {
  return std::shared_ptr<FilterStateWatch>(
      new FilterStateWatch(std::move(fileWatch), std::move(directory), std::move(clocks),
                           std::move(run), std::move(onChange)));
}

FilterStateWatch::FilterStateWatch(std::shared_ptr<platform::FileWatch> fileWatch,
                                   std::string directory,
                                   std::shared_ptr<const platform::Clocks> clocks, Executor run,
                                   std::function<void()> onChange)
    : fileWatch_(std::move(fileWatch)), directory_(std::move(directory)),
      clocks_(std::move(clocks)), run_(std::move(run)), onChange_(std::move(onChange)) {}

bool FilterStateWatch::arm() {
  const auto identity = fileWatch_->directoryIdentity(directory_);
  // Declared before the lock: a dropped watch ends (and joins its thread)
  // after the lock is released.
  std::unique_ptr<platform::FileWatch::Subscription> dropped;
  std::lock_guard lock(lock_);
  armed_ = true;
  if (identity && subscription_ && watched_ == identity) {
    return true;
  }
  dropped = std::move(subscription_);
  watched_.reset();
  if (!identity) {
    return false;
  }
  const std::uint64_t serial = ++serial_;
  // The watch's thread only hands the events on: it never holds this object,
  // so it never ends up ending its own watch.
  auto watch = fileWatch_->watchDirectory(directory_, [run = run_, weakSelf = weak_from_this(),
                                                       serial](platform::FileWatch::Events events) {
    auto work = [weakSelf, serial, events] {
      if (const auto self = weakSelf.lock()) {
        self->handle(serial, events);
      }
    };
    if (run) {
      run(std::move(work));
    } else {
      work();
    }
  });
  if (!watch) {
    return false;
  }
  subscription_ = std::move(watch->subscription);
  // The folder actually watched: when the path was swapped meanwhile, the
  // next doubt sees the difference.
  watched_ = watch->identity;
  return true;
}

void FilterStateWatch::doubt() {
  const std::uint64_t now = clocks_->uptimeNs();
  {
    std::lock_guard lock(lock_);
    if (!armed_ || (lastDoubtNs_ && now - *lastDoubtNs_ < recheckIntervalNs)) {
      return;
    }
    lastDoubtNs_ = now;
  }
  post([weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) {
      self->arm();
    }
  });
}

bool FilterStateWatch::watching() const {
  std::lock_guard lock(lock_);
  return subscription_ != nullptr;
}

void FilterStateWatch::handle(std::uint64_t serial, platform::FileWatch::Events events) {
  const bool rearm = (events & platform::FileWatch::rearmEvents) != 0;
  {
    std::unique_ptr<platform::FileWatch::Subscription> dropped;
    std::lock_guard lock(lock_);
    if (serial != serial_) {
      return;
    }
    // The watch no longer stands for the folder at the path, even where the
    // folder is still the same one (the system ended it, events were lost).
    if (rearm) {
      dropped = std::move(subscription_);
      watched_.reset();
    }
  }
  if (rearm) {
    arm();
  }
  // After lost events or a new folder, the file may have changed unseen.
  onChange_();
}

void FilterStateWatch::post(std::function<void()> work) const {
  if (run_) {
    run_(std::move(work));
  } else {
    work();
  }
}

} // namespace qm
