#pragma once

#include "base/json/Json.h"

#include <optional>
#include <string>

namespace qm {

// What the application shows about the current block. The backend sends the
// three values at the top level of its blocking-state frame.
struct DisplayState {
  std::optional<std::string> blockReason;
  std::optional<std::string> activeTaskTitle;
  std::optional<double> activeTaskEarnRate;

  bool operator==(const DisplayState &) const = default;

  // Reads "block_reason", "active_task_title" and "active_task_earn_rate" from
  // the frame object: missing or null is absent; another JSON type throws
  // json::DecodeError, which fails the whole frame.
  static DisplayState fromJson(const json::Json &frame);
  // The frame's keys; absent fields are left out.
  json::Json toJson() const;
  // Always the three keys, with JSON null for an absent field.
  json::Json socketFields() const;
};

} // namespace qm
