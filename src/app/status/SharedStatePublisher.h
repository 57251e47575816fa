#pragma once

#include "base/dispatch/SerialQueue.h"
#include "extension-support/SharedBlockState.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qm {

// Hands the newest block state to a writer on a queue of its own, so the
// main thread never touches the file. States published while a write runs
// are coalesced: the same pass writes only the newest of them next.
class SharedStatePublisher : public std::enable_shared_from_this<SharedStatePublisher> {
public:
  static constexpr const char *kQueueName = "com.corvanta.mac.sharedstate-write";

  // Writes one state; failures are its own to swallow.
  using Writer = std::function<void(const SharedBlockState &)>;

  // The app's writer: "block_state.json" in the user's app-group container,
  // which is made ready (or refused) before each write.
  static Writer containerFileWriter(std::string home, uid_t owner);

  static std::shared_ptr<SharedStatePublisher> create(std::shared_ptr<dispatch::SerialQueue> queue,
                                                      Writer writer);
  SharedStatePublisher(std::shared_ptr<dispatch::SerialQueue> queue, Writer writer);

  // Returns at once; any thread.
  void publish(SharedBlockState state);
  // The writer pass; runs on the queue only, until nothing is pending.
  void writeSharedState();

  bool writeScheduled() const;

private:
  std::shared_ptr<dispatch::SerialQueue> queue_;
  Writer writer_;
  mutable std::mutex mutex_;
  std::optional<SharedBlockState> pending_;
  bool writeScheduled_ = false;
};

} // namespace qm
