/*
 * Maps notice identifiers to one of four gestures, and a gesture to a sound file name. A full
 * lookup runs from the identifier through the kind table to a gesture, then through the name array
 * to a file name; an identifier that matches no kind yields no name. The tables are constant and
 * nothing is kept between calls.
 */
#include "app/notifications/NotificationSoundGesture.h"

#include <array>
#include <utility>

namespace qm::NotificationSoundGestures {

namespace {

using enum NotificationSoundGesture;

// Indexed by the enumerator's value, so the order here must match the enum's; both conversions
// below cast between the two.
constexpr std::array<std::string_view, 4> kNames = {"gain", "loss", "reblock", "signature"};

constexpr std::array<std::pair<std::string_view, NotificationSoundGesture>, 10> kTable = {{
    {"app-rejected", loss},
    {"auto-track-start", signature},
    {"auto-track-stop", reblock},
    {"calendar-reminder", signature},
    {"high-lp", gain},
    {"intraday", signature},
    {"low-lp", loss},
    {"no-lp", loss},
    {"task-resumed", gain},
    {"task-timer", signature},
}};

} // namespace

std::string_view rawValue(NotificationSoundGesture gesture) {
  return kNames[static_cast<std::size_t>(gesture)];
}

std::optional<NotificationSoundGesture> fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) {
      return static_cast<NotificationSoundGesture>(i);
    }
  }
  return std::nullopt;
}

std::string fileName(NotificationSoundGesture gesture) {
  return "corvanta-" + std::string(rawValue(gesture)) + ".aiff";
}

std::optional<NotificationSoundGesture> forKey(std::string_view identifier) {
  std::optional<NotificationSoundGesture> best;
  std::size_t bestLength = 0;
  for (const auto &[kind, gesture] : kTable) {
    if (identifier == kind) {
      return gesture;
    }
    // The size test keeps the index in range, and the hyphen test rejects partial words: "no-lp-4"
    // matches "no-lp", while "no-lpx" matches nothing.
    if (identifier.size() > kind.size() && identifier.starts_with(kind) &&
        identifier[kind.size()] == '-' && kind.size() > bestLength) {
      best = gesture;
      bestLength = kind.size();
    }
  }
  return best;
}

std::optional<std::string> soundNameForKey(std::string_view identifier) {
  if (const auto gesture = forKey(identifier)) {
    return fileName(*gesture);
  }
  return std::nullopt;
}

} // namespace qm::NotificationSoundGestures
