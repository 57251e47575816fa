#pragma once

#include "base/share/AccountShares.h"
#include "base/share/AccountedTable.h"
#include "daemon/backend/AutoTrackOpenRefusal.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qm {

// Why an app was killed, in the words served to the menu-bar app.
enum class AppRejectionReason {
  alwaysBlocked,
  situation,
  coinsDepleted,
  dailyCap,
  activeTask,
  authorizationUnconfirmed,
  unspecified,
};
const char *rawValue(AppRejectionReason reason);

enum class AppRejectionKind {
  rejectedOpen, // the state held no auto-track session of the app
  sessionEnded, // it held one
};
const char *rawValue(AppRejectionKind kind);

// Turning the backend's words into a rejection reason.
namespace AppRejectionReasons {
std::optional<AppRejectionReason> fromBlockReason(const std::optional<std::string> &blockReason);
AppRejectionReason openFailure(const std::optional<AutoTrackOpenRefusal> &refusal,
                               const std::optional<std::string> &blockReason);
} // namespace AppRejectionReasons

// The app kills the menu-bar app is told about, each to the account whose
// process it was. A blocked app relaunched over and over is killed every
// scan; kills of one app of one account following each other within 5 s (for
// at most 60 s) fold into one episode and one entry. The places of both
// tables are shared out by account, so one account's kills never push out
// another's. Memory only; used on the engine queue.
class AppRejectionBuffer {
public:
  struct Entry {
    std::string eventId;
    std::string app;
    AppRejectionReason reason = AppRejectionReason::unspecified;
    AppRejectionKind kind = AppRejectionKind::rejectedOpen;
    std::int64_t accountEpoch = 0;
    double occurredAtMono = 0;
    // The local account whose process was killed: the only one told.
    std::uint32_t owner = 0;
    AccountShares::Slot slot = 0;
  };
  struct EpisodeKey {
    std::int64_t accountEpoch = 0;
    std::uint32_t owner = 0;
    std::string app;
    AppRejectionKind kind = AppRejectionKind::rejectedOpen;
    auto operator<=>(const EpisodeKey &) const = default;
  };
  struct Episode {
    AppRejectionReason reason = AppRejectionReason::unspecified;
    double startedAtMono = 0;
    double lastKillAtMono = 0;
  };

  static constexpr std::size_t maxEntries = 20;
  static constexpr std::size_t maxEpisodes = 64;
  static constexpr double servedForSeconds = 30;
  static constexpr double episodeGapSeconds = 5;
  static constexpr double episodeSpanSeconds = 60;

  void record(const std::string &app, std::uint32_t owner, AppRejectionReason reason,
              AppRejectionKind kind, std::int64_t accountEpoch, double monoNow);
  // Every account's fresh entries of the epoch; the status reply tells each
  // only to its owner.
  std::vector<Entry> served(std::int64_t accountEpoch, double monoNow) const;
  // Those of `owner` alone, out of what served() gave.
  static std::vector<Entry> toldTo(const std::vector<Entry> &entries, std::uint32_t owner);

  const std::vector<Entry> &entries() const { return entries_; }
  const AccountedTable<EpisodeKey, Episode> &episodes() const { return episodes_; }

private:
  void prune(std::int64_t accountEpoch, double monoNow);
  void dropEntryAt(AccountShares::Slot slot);

  // In the order served, each with its place in its owner's share.
  std::vector<Entry> entries_;
  AccountShares entryShares_{static_cast<int>(maxEntries)};
  AccountedTable<EpisodeKey, Episode> episodes_{maxEpisodes};
};

} // namespace qm
