#pragma once

#include "app/device-setup/BlockingStatus.h"

#include <optional>
#include <string>
#include <vector>

namespace qm {

// The low and high coin notices: posted when the energy crosses a threshold
// between two successful polls. The first poll has nothing to cross from.
namespace CoinNotices {

struct Notice {
  std::string title;
  std::string body;
  std::string kind; // "low-lp" or "high-lp"
  bool operator==(const Notice &) const = default;
};

std::vector<Notice> decide(std::optional<double> lastEnergy, const BlockingStatus &status);

} // namespace CoinNotices

} // namespace qm
