#pragma once

#include "platform/FileWatch.h"

#include <mutex>

namespace qm::fakes {

// Records what is watched; `fire` runs the live subscriptions' callbacks on
// the caller's thread. `failing` makes every watch fail.
class FakeFileWatch final : public platform::FileWatch {
public:
  std::unique_ptr<Subscription> watchDirectories(const std::vector<std::string> &directories,
                                                 std::function<void()> onChange) override {
    std::lock_guard guard(lock_);
    if (failing) {
      return nullptr;
    }
    watched.push_back(directories);
    auto callback = std::make_shared<std::function<void()>>(std::move(onChange));
    callbacks_.push_back(callback);
    return std::make_unique<Handle>(callback);
  }

  void fire() {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
      std::lock_guard guard(lock_);
      live = callbacks_;
    }
    for (const auto &callback : live) {
      if (*callback) {
        (*callback)();
      }
    }
  }

  bool failing = false;
  std::vector<std::vector<std::string>> watched;

private:
  struct Handle final : Subscription {
    explicit Handle(std::shared_ptr<std::function<void()>> callback)
        : callback_(std::move(callback)) {}
    ~Handle() override { *callback_ = nullptr; }
    std::shared_ptr<std::function<void()>> callback_;
  };

  std::mutex lock_;
  std::vector<std::shared_ptr<std::function<void()>>> callbacks_;
};

} // namespace qm::fakes
