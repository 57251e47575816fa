#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Compares the daemon the app ships with the one running, and words the
// result for the menu, the update offer and the log.
namespace DaemonUpgradePolicy {

struct Decision {
  enum class Kind { current, upgrade, newerInstalled, unknown };
  Kind kind = Kind::unknown;
  // The running daemon's version; none only for `upgrade` from a daemon that
  // reports no version.
  std::optional<std::string> installed;
  // The shipped version; empty for `current`.
  std::string bundled;

  static Decision current(std::string installed);
  static Decision upgrade(std::optional<std::string> installed, std::string bundled);
  static Decision newerInstalled(std::string installed, std::string bundled);
  static Decision unknown(std::string installed, std::string bundled);

  std::string menuTitle() const;
  // Empty unless an upgrade is offered.
  std::string upgradePrompt() const;
  std::string logLine() const;

  bool operator==(const Decision &) const = default;
};

// 1 to 4 dot-separated runs of ASCII digits, each fitting a signed 64-bit
// integer, after trimming white space; else none.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text);

// Missing positions count as 0, so 1.2 equals 1.2.0.
bool isOlder(const std::vector<std::int64_t> &a, const std::vector<std::int64_t> &b);

Decision decide(const std::string &bundled, const std::optional<std::string> &installed);

} // namespace DaemonUpgradePolicy

} // namespace qm
