/*
 * Converts the display values between the backend's frame, a compact JSON object and the fields
 * for the socket. One set of key names serves all three, so what `toJson` writes `fromJson` reads
 * back as an equal value.
 */
#include "daemon/core/DisplayState.h"

namespace qm {

namespace {
constexpr const char *kBlockReason = "block_reason";
constexpr const char *kActiveTaskTitle = "active_task_title";
constexpr const char *kActiveTaskEarnRate = "active_task_earn_rate";

template <typename T> json::Json valueOrNull(const std::optional<T> &value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}
} // namespace

DisplayState DisplayState::fromJson(const json::Json &frame) {
  // A frame that is not an object, such as an array, throws here before a key is looked up.
  const json::Json &object = json::requireObject(frame, "frame");
  DisplayState d;
  d.blockReason = json::optionalString(object, kBlockReason);
  d.activeTaskTitle = json::optionalString(object, kActiveTaskTitle);
  d.activeTaskEarnRate = json::optionalDouble(object, kActiveTaskEarnRate);
  return d;
}

json::Json DisplayState::toJson() const {
  json::Json out = json::Json::object();
  // Only presence counts: an empty string or a rate of 0 is still written.
  if (blockReason) {
    out[kBlockReason] = *blockReason;
  }
  if (activeTaskTitle) {
    out[kActiveTaskTitle] = *activeTaskTitle;
  }
  if (activeTaskEarnRate) {
    out[kActiveTaskEarnRate] = *activeTaskEarnRate;
  }
  return out;
}

json::Json DisplayState::socketFields() const {
  return {{kBlockReason, valueOrNull(blockReason)},
          {kActiveTaskTitle, valueOrNull(activeTaskTitle)},
          {kActiveTaskEarnRate, valueOrNull(activeTaskEarnRate)}};
}

} // namespace qm
