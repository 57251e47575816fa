#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qm {

// The answer to one capability request: the capability, or nullopt for a
// denial. It runs its function at most once, whoever calls it how often; one
// that was never called answers nullopt when its last holder lets go, so the
// client waiting on the other end always hears back, even from an engine
// that went away meanwhile.
class MintCompletion {
public:
  using Function = std::function<void(const std::optional<std::string> &capability)>;

  static std::shared_ptr<MintCompletion> make(Function function) {
    return std::make_shared<MintCompletion>(std::move(function));
  }
  explicit MintCompletion(Function function) : function_(std::move(function)) {}
  ~MintCompletion() { operator()(std::nullopt); }
  MintCompletion(const MintCompletion &) = delete;
  MintCompletion &operator=(const MintCompletion &) = delete;

  void operator()(const std::optional<std::string> &capability) {
    if (answered_.exchange(true)) {
      return;
    }
    // Released before it runs, so nothing it captured outlives the answer.
    auto function = std::exchange(function_, nullptr);
    if (function) {
      function(capability);
    }
  }
  bool answered() const { return answered_.load(); }

private:
  std::atomic<bool> answered_{false};
  Function function_;
};

// A capability request parked until the web session of its metered domain is
// open and leased, for at most `BlockingEngine::pendingMintDeadline`.
struct PendingMint {
  // A new UUID, to find the entry again at its deadline.
  std::string id;
  // Both as the client sent them.
  std::string nonce;
  std::string dest;
  // The canonical destination without its port.
  std::string host;
  std::shared_ptr<MintCompletion> completion;
  // Web OPENs dispatched for its domain while it waited.
  int openAttempts = 0;
  // One more OPEN may be tried once a browser sensor reports the domain.
  bool sensorRetryGranted = false;
};

} // namespace qm
