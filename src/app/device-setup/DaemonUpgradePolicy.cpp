/*
 * Turns two version texts into a decision about the daemon and then into wording. decide parses
 * both sides with parseVersion, orders them with isOlder in each direction and builds a Decision,
 * whose kind then selects the menu title, the prompt and the log line. The Decision carries the
 * version strings as passed in, not the parsed numbers, so the texts show the original spelling.
 * Text that cannot be parsed ends in unknown and so leads to no upgrade offer.
 */
#include "app/device-setup/DaemonUpgradePolicy.h"

#include <algorithm>
#include <charconv>

namespace qm::DaemonUpgradePolicy {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::int64_t> parsePiece(std::string_view piece) {
  // The digit check must come first: std::from_chars accepts a leading minus, so "-1" would
  // otherwise pass as a number.
  if (piece.empty() ||
      !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A digit run above 9223372036854775807 makes from_chars report an error, so an oversized number
  // is refused instead of wrapping.
  if (error != std::errc() || end != piece.data() + piece.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

Decision Decision::current(std::string installed) {
  return {Kind::current, std::move(installed), {}};
}
Decision Decision::upgrade(std::optional<std::string> installed, std::string bundled) {
  return {Kind::upgrade, std::move(installed), std::move(bundled)};
}
Decision Decision::newerInstalled(std::string installed, std::string bundled) {
  return {Kind::newerInstalled, std::move(installed), std::move(bundled)};
}
Decision Decision::unknown(std::string installed, std::string bundled) {
  return {Kind::unknown, std::move(installed), std::move(bundled)};
}

std::string Decision::menuTitle() const {
  switch (kind) {
  case Kind::current:
  case Kind::newerInstalled:
    return "\u2713 Blocking Service " + installed.value_or("");
  case Kind::upgrade:
    return "\u26A0 Update Blocking Service to " + bundled + "\u2026";
  case Kind::unknown:
    break;
  }
  return "\u2713 Blocking Service";
}

std::string Decision::upgradePrompt() const {
  if (kind != Kind::upgrade) {
    return {};
  }
  return "Corvanta " + bundled + " is installed, but the blocking service on this computer is " +
         (installed ? "still version " + *installed : std::string("an older version")) +
         ". Updating it takes a few seconds and asks for your administrator password.";
}

std::string Decision::logLine() const {
  const std::string mine = installed.value_or("");
  switch (kind) {
  case Kind::current:
    return "[DaemonUpgrade] daemon " + mine + " is current";
  case Kind::upgrade:
    return "[DaemonUpgrade] daemon " + installed.value_or("pre-6151 (no version)") +
           " is older than the bundled " + bundled + ": offering the admin-prompt reinstall";
  case Kind::newerInstalled:
    return "[DaemonUpgrade] daemon " + mine + " is newer than the bundled " + bundled +
           ": leaving it alone";
  case Kind::unknown:
    break;
  }
  return "[DaemonUpgrade] cannot compare daemon '" + mine + "' with bundled '" + bundled +
         "': leaving it alone";
}

std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) {
    return std::nullopt;
  }
  std::vector<std::int64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    const auto piece = parsePiece(text.substr(0, dot));
    // Checked before the push, so four parts are the limit: in 1.1.0.0.0 the fifth piece finds
    // four stored and the whole text is refused.
    if (!piece || parts.size() == 4) {
      return std::nullopt;
    }
    parts.push_back(*piece);
    if (dot == std::string_view::npos) {
      return parts;
    }
    // After a trailing dot, as in "1.", this leaves an empty text, whose piece fails on the next
    // round.
    text.remove_prefix(dot + 1);
  }
}

bool isOlder(const std::vector<std::int64_t> &a, const std::vector<std::int64_t> &b) {
  const auto length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = i < a.size() ? a[i] : 0;
    const auto y = i < b.size() ? b[i] : 0;
    // The first differing position decides: 1.3 against 1.2.9 stops at 3 and 2, and the 9 is not
    // looked at.
    if (x != y) {
      return x < y;
    }
  }
  return false;
}

Decision decide(const std::string &bundled, const std::optional<std::string> &installed) {
  const auto shipped = parseVersion(bundled);
  if (!shipped) {
    return Decision::unknown(installed.value_or(""), bundled);
  }
  // A daemon without a version counts as older, but only once the shipped version has parsed; with
  // a bad one the answer stays unknown.
  if (!installed) {
    return Decision::upgrade(std::nullopt, bundled);
  }
  const auto running = parseVersion(*installed);
  if (!running) {
    return Decision::unknown(*installed, bundled);
  }
  if (isOlder(*running, *shipped)) {
    return Decision::upgrade(*installed, bundled);
  }
  if (isOlder(*shipped, *running)) {
    return Decision::newerInstalled(*installed, bundled);
  }
  // Neither is older, so they are equal by number: 1.1 against 1.1.0 lands here and keeps the
  // spelling 1.1.
  return Decision::current(*installed);
}

} // namespace qm::DaemonUpgradePolicy
