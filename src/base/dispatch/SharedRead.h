#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qm::dispatch {

// One read shared by the callers that want it at the same time. The read
// says when it begins, at the moment its result describes (for a read
// through a queue: when its work starts there, not when it was posted). A
// caller that comes while a read is posted but not yet begun joins it: that
// result is no older than the call. A caller that comes once the read has
// begun starts the next one at once, which every caller coming before it
// begins shares. So each result is no older than the call, a caller waits
// for one read at most (unless it fails), and a crowd of callers costs one
// or two reads instead of one each.
template <typename T> class SharedRead {
public:
  // Calls `begin` once, at the moment the result describes, before taking it.
  using Read = std::function<T(const std::function<void()> &begin)>;

  // `mayShare`, when given, is asked as a read begins, once no caller can
  // join it any more: false when the callers that joined may not take its
  // result (work they could have ordered before their call runs after it).
  // They read again.
  explicit SharedRead(Read read, std::function<bool()> mayShare = {})
      : read_(std::move(read)), mayShare_(std::move(mayShare)) {}

  std::shared_ptr<const T> get() {
    std::unique_lock lock(mutex_);
    while (const std::shared_ptr<Round> round = notBegun_) {
      ++round->joined;
      ++waiting_;
      ended_.wait(lock, [&] { return round->ended; });
      if (round->shared) {
        return round->shared;
      }
      // It failed, or never said when it began: this caller reads itself.
    }
    const auto round = std::make_shared<Round>();
    notBegun_ = round;
    lock.unlock();
    const std::function<void()> begin = [this, &round] {
      std::lock_guard guard(mutex_);
      round->begun = true;
      round->shareable = !mayShare_ || mayShare_();
      if (notBegun_ == round) {
        notBegun_.reset();
      }
    };
    std::shared_ptr<const T> value;
    try {
      value = std::make_shared<const T>(read_(begin));
    } catch (...) {
      end(round, nullptr);
      throw;
    }
    end(round, value);
    return value;
  }

  // Callers waiting for another's read that has not ended; lets a test know
  // they came.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

private:
  struct Round {
    bool begun = false;
    bool shareable = false;
    bool ended = false;
    std::size_t joined = 0;
    // The result the joined callers take; none when it is not theirs to take.
    std::shared_ptr<const T> shared;
  };

  void end(const std::shared_ptr<Round> &round, std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    if (notBegun_ == round) {
      notBegun_.reset();
    }
    if (round->begun && round->shareable) {
      round->shared = std::move(value);
    }
    round->ended = true;
    waiting_ -= round->joined;
    ended_.notify_all();
  }

  const Read read_;
  const std::function<bool()> mayShare_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t waiting_ = 0;
  // The read posted whose moment has not come yet: a caller now joins it.
  std::shared_ptr<Round> notBegun_;
};

} // namespace qm::dispatch
