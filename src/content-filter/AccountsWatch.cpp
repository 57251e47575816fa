#include "content-filter/AccountsWatch.h"

#include <utility>

namespace qm {

std::shared_ptr<AccountsWatch> AccountsWatch::start(std::shared_ptr<const platform::Users> users,
                                                    std::shared_ptr<platform::FileWatch> fileWatch,
                                                    std::shared_ptr<dispatch::SerialQueue> queue,
                                                    Place place) {
  const std::shared_ptr<AccountsWatch> watch(
      new AccountsWatch(std::move(users), std::move(queue), std::move(place)));
  // The watch's thread only asks for a look: it never holds this object, so
  // it never ends up ending its own watch.
  watch->subscription_ = fileWatch->watchDirectories(
      {databaseFolder}, [queue = std::weak_ptr(watch->queue_), weakSelf = std::weak_ptr(watch),
                         pending = watch->lookPending_] {
        // A burst of events asks for one look: the one waiting reads the
        // database as it is when it runs.
        if (pending->exchange(true)) {
          return;
        }
        if (const auto alive = queue.lock()) {
          alive->async([weakSelf, pending] {
            pending->store(false);
            if (const auto self = weakSelf.lock()) {
              self->look();
            }
          });
        }
      });
  watch->queue_->async([weakSelf = std::weak_ptr(watch)] {
    if (const auto self = weakSelf.lock()) {
      self->lookNowAndLater();
    }
  });
  return watch;
}

AccountsWatch::AccountsWatch(std::shared_ptr<const platform::Users> users,
                             std::shared_ptr<dispatch::SerialQueue> queue, Place place)
    : users_(std::move(users)), queue_(std::move(queue)), place_(std::move(place)) {}

void AccountsWatch::stop() {
  stopped_.store(true);
  // The queue runs one task at a time: this one after the look under way.
  queue_->sync([] {});
}

void AccountsWatch::look() {
  if (stopped_.load()) {
    return;
  }
  std::vector<std::uint32_t> accounts;
  for (const auto &entry : users_->entries()) {
    accounts.push_back(entry.uid);
  }
  place_(accounts);
}

void AccountsWatch::lookNowAndLater() {
  if (stopped_.load()) {
    return;
  }
  look();
  queue_->asyncAfter(lookEverySeconds, [weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) {
      self->lookNowAndLater();
    }
  });
}

} // namespace qm
