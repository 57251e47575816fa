#include "app/status/StatusLines.h"

#include "app/health/DaemonHealth.h"
#include "app/removal/RemovalPageState.h"

#include <cstdio>
#include <map>

namespace qm::StatusLines {

namespace {

// Two decimals; a balance a hair under zero shows as none, never "-0.00".
std::string format2(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::string(text) == "-0.00" ? "0.00" : text;
}

} // namespace

std::string earnRateSuffix(std::optional<double> rate) {
  if (!rate) {
    return "";
  }
  std::string text = format2(*rate);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') {
      text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
      text.pop_back();
    }
  }
  return " (" + std::string(*rate >= 0 ? "+" : "") + text + " Coins/hr)";
}

std::string reasonLabel(const std::optional<std::string> &reason, double energy) {
  static const std::map<std::string, std::string> labels = {
      {"calendar_block", "Scheduled Block"}, {"active_task_block", "Focus Block"},
      {"daily_cap", "Daily Limit"},          {"coins_depleted", "Out of Coins"},
      {"always_block", "Fully blocked"},
  };
  if (reason) {
    if (auto found = labels.find(*reason); found != labels.end()) {
      return found->second;
    }
  }
  // No reason told (a block the daemon engaged itself as the balance ran
  // out, or a code this app does not know) at a balance the menu shows as
  // none: the coins ran out.
  if (format2(energy) == "0.00" || energy < 0) {
    return "Out of Coins";
  }
  return "Blocked";
}

std::string blockingLine(bool blocking, double energy) {
  return std::string(blocking ? "Blocking: Active (" : "Blocking: Inactive (") + format2(energy) +
         " Coins)";
}

std::string failedPollLine(std::optional<double> graceStartedAt, double now) {
  if (graceStartedAt && now < *graceStartedAt + DaemonHealth::kGraceSeconds) {
    return "Blocking service starting";
  }
  return "Blocking service unreachable";
}

std::string programGoneLine(bool lastBlocking, std::optional<double> lastEnergy) {
  // The app cannot tell a move from a deletion: either way nothing is left
  // where it was installed, which is all the blocking service goes by.
  const std::string why = "this app is no longer where it was installed";
  if (!lastEnergy) {
    return "Blocking: not known (" + why + ")";
  }
  return blockingLine(lastBlocking, *lastEnergy) + ", last known (" + why + ")";
}

std::optional<std::string> activeTaskLine(const std::optional<std::string> &title,
                                          std::optional<double> rate) {
  if (!title || title->empty()) {
    return std::nullopt;
  }
  return "Active: " + *title + earnRateSuffix(rate);
}

std::optional<std::string> removalLine(const RemovalShell &shell) {
  const std::string word = RemovalPageState::stateWord(shell);
  if (word == "pending") {
    return "Removal: asked for, waiting for the cooldown";
  }
  if (word == "committed" || word == "finishing") {
    return "Removal: approved, the blocking service is being removed";
  }
  return std::nullopt;
}

} // namespace qm::StatusLines
