#include "app/health/FilterPropertiesReader.h"

namespace qm {

std::shared_ptr<FilterPropertiesReader>
FilterPropertiesReader::create(Submit submit, double timeoutSeconds,
                               std::shared_ptr<dispatch::SerialQueue> mainQueue,
                               std::shared_ptr<dispatch::SerialQueue> submitQueue) {
  return std::shared_ptr<FilterPropertiesReader>(new FilterPropertiesReader(
      std::move(submit), timeoutSeconds, std::move(mainQueue), std::move(submitQueue)));
}

FilterPropertiesReader::FilterPropertiesReader(Submit submit, double timeoutSeconds,
                                               std::shared_ptr<dispatch::SerialQueue> mainQueue,
                                               std::shared_ptr<dispatch::SerialQueue> submitQueue)
    : submit_(std::move(submit)), timeoutSeconds_(timeoutSeconds), mainQueue_(std::move(mainQueue)),
      submitQueue_(std::move(submitQueue)) {}

void FilterPropertiesReader::read(const std::string &extensionId,
                                  const std::function<double()> &now, Completion completion) {
  if (inFlight_) {
    completions_.push_back(std::move(completion));
    return;
  }
  // A submission that outlived its time-out does not lock the reader: the
  // next read goes through behind it, and only once that one is stuck too
  // are reads refused until a submission returns.
  if (pendingSubmits_ >= kMaxPendingSubmits) {
    const double calledAt = now();
    mainQueue_->async(
        [completion = std::move(completion), calledAt] { completion(NoAnswer{}, calledAt); });
    return;
  }
  completions_.push_back(std::move(completion));
  const std::uint64_t request = ++lastRequest_;
  inFlight_ = request;
  inFlightStartedAt_ = now();
  ++pendingSubmits_;

  const std::weak_ptr<FilterPropertiesReader> weak = weak_from_this();
  // The answer and the end of the submission reach the main queue together,
  // so no read can fall between them.
  submitQueue_->async([submit = submit_, extensionId, mainQueue = mainQueue_, weak, request] {
    Answer answer = submit(extensionId);
    mainQueue->async([weak, request, answer = std::move(answer)] {
      if (const auto self = weak.lock()) {
        --self->pendingSubmits_;
        self->finish(request, answer);
      }
    });
  });
  mainQueue_->asyncAfter(timeoutSeconds_, [weak, request] {
    if (const auto self = weak.lock()) {
      self->finish(request, NoAnswer{});
    }
  });
}

void FilterPropertiesReader::finish(std::uint64_t request, const Answer &answer) {
  if (inFlight_ != request) {
    return;
  }
  inFlight_.reset();
  // A waiter may start the next request, which restamps the start time: the
  // others keep the start of the request that answered them.
  const double startedAt = inFlightStartedAt_;
  std::vector<Completion> waiting;
  waiting.swap(completions_);
  for (const Completion &completion : waiting) {
    completion(answer, startedAt);
  }
}

} // namespace qm
