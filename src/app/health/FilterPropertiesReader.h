#pragma once

#include "app/health/FilterHealth.h"
#include "base/dispatch/SerialQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {

// Asks the system which copies of the content filter are installed, one
// request at a time: callers that ask while a request runs share its answer.
// A request without an answer within the time-out is answered `NoAnswer`.
// State lives on the main queue; only the blocking request runs on the submit
// queue, bounded by its own deadline.
class FilterPropertiesReader : public std::enable_shared_from_this<FilterPropertiesReader> {
public:
  using Records = std::vector<FilterHealth::ExtensionRecord>;
  // The system gave no properties (time-out, or a request that ended without).
  struct NoAnswer {
    bool operator==(const NoAnswer &) const = default;
  };
  // The system's own error.
  struct Failure {
    std::string reason;
    bool operator==(const Failure &) const = default;
  };
  using Answer = std::variant<Records, NoAnswer, Failure>;

  // Runs on the submit queue and returns the system's answer; it must return
  // within its own deadline (production: the command runner kills at it).
  using Submit = std::function<Answer(const std::string &extensionId)>;
  // Called once, on the main queue, with the answer and the time the answering
  // request started (for an immediate refusal, the time of the call).
  using Completion = std::function<void(const Answer &, double startedAt)>;

  // Submissions allowed to wait at once: one stuck past its time-out and one
  // behind it. Beyond that a read is refused at once.
  static constexpr int kMaxPendingSubmits = 2;

  static std::shared_ptr<FilterPropertiesReader>
  create(Submit submit, double timeoutSeconds, std::shared_ptr<dispatch::SerialQueue> mainQueue,
         std::shared_ptr<dispatch::SerialQueue> submitQueue);

  // On the main queue. `now` reads the app clock in seconds.
  void read(const std::string &extensionId, const std::function<double()> &now,
            Completion completion);

  // For tests: whether a request is being waited for, and how many
  // submissions have not yet returned.
  bool hasRequestInFlight() const { return inFlight_.has_value(); }
  int pendingSubmits() const { return pendingSubmits_; }

private:
  FilterPropertiesReader(Submit submit, double timeoutSeconds,
                         std::shared_ptr<dispatch::SerialQueue> mainQueue,
                         std::shared_ptr<dispatch::SerialQueue> submitQueue);

  void finish(std::uint64_t request, const Answer &answer);

  Submit submit_;
  double timeoutSeconds_;
  std::shared_ptr<dispatch::SerialQueue> mainQueue_;
  std::shared_ptr<dispatch::SerialQueue> submitQueue_;
  std::uint64_t lastRequest_ = 0;
  std::optional<std::uint64_t> inFlight_;
  double inFlightStartedAt_ = 0;
  std::vector<Completion> completions_;
  int pendingSubmits_ = 0;
};

} // namespace qm
