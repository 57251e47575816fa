/*
 * Works out which notice one move of the energy calls for, from the arguments alone, so the caller
 * has to keep the last energy between polls. The result holds at most one notice, since no single
 * move can cross one threshold downwards and the other upwards. An unset threshold or notify flag
 * counts as off.
 */
#include "app/status/CoinNotices.h"

#include <cstdio>

namespace qm::CoinNotices {

namespace {

std::string format0(const char *pattern, double current, double threshold) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, current, threshold);
  return text;
}

} // namespace

std::vector<Notice> decide(std::optional<double> lastEnergy, const BlockingStatus &status) {
  std::vector<Notice> notices;
  const double current = status.energy;
  const double previous = lastEnergy.value_or(current);
  // Every comparison with NaN is false, so a NaN on either side posts nothing.
  if (status.lowLpThreshold && status.notifyMacosLowLp.value_or(false)) {
    const double threshold = *status.lowLpThreshold;
    // With a threshold of 20, a move from 25 to 20 posts, but 20 to 15 does not, because the
    // earlier reading must lie strictly above.
    if (current <= threshold && previous > threshold) {
      notices.push_back({"Low Coins",
                         format0("Coins dropped to %.0f (threshold: %.0f)", current, threshold),
                         "low-lp"});
    }
  }
  if (status.highLpThreshold && *status.highLpThreshold > 0 &&
      status.notifyMacosHighLp.value_or(false)) {
    const double threshold = *status.highLpThreshold;
    if (current >= threshold && previous < threshold) {
      notices.push_back({"Coins Restored",
                         format0("Coins are back to %.0f (threshold: %.0f)", current, threshold),
                         "high-lp"});
    }
  }
  return notices;
}

} // namespace qm::CoinNotices
