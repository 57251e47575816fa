#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm {

enum class DepletionTargetKind { app, website };
const char *rawValue(DepletionTargetKind kind);

// The metered sessions one run-out of energy closed, gathered into one notice
// for the app. A notice keeps collecting while targets follow each other
// within 1 s (at most 4 s from its start), is served once settled until 30 s
// after its start, and no second notice starts until the episode ends (a
// session opened again with energy) or the account changes. Memory only;
// engine queue.
class DepletionFeedbackBuffer {
public:
  enum class RecordResult { started, extended, ignored };

  struct Target {
    std::string target; // a bundle identifier or a web domain
    DepletionTargetKind kind = DepletionTargetKind::app;
    bool operator==(const Target &) const = default;
  };
  struct Entry {
    std::string eventId;
    std::vector<Target> targets;
    std::int64_t accountEpoch = 0;
    double startedAtMono = 0;
    double lastTargetAtMono = 0;
    std::vector<std::string> closingSessionIds;
    bool settledOnce = false;

    bool isSettled(double monoNow) const;
    // The entry's item in the status reply.
    json::Json statusFields() const;
  };
  struct Episode {
    std::string eventId;
    std::int64_t accountEpoch = 0;
    bool ended = false;
  };

  static constexpr std::size_t maxEntries = 5;
  static constexpr std::size_t maxTargets = 20;
  static constexpr std::size_t maxClosingSessionIds = 40;
  static constexpr double servedForSeconds = 30;
  static constexpr double collectAtMostSeconds = 4;
  static constexpr double settleAfterQuietSeconds = 1;
  static constexpr double resumeHoldSeconds = 5;

  using EventIdMaker = std::function<std::string()>;
  // A new random UUID in lower-case text.
  static std::string makeDefaultEventId();

  RecordResult record(const std::string &target, DepletionTargetKind kind,
                      std::int64_t accountEpoch, double monoNow,
                      const std::optional<std::string> &sessionId,
                      const EventIdMaker &makeEventId = makeDefaultEventId);
  void endEpisode();
  std::vector<Entry> served(std::int64_t accountEpoch, double monoNow) const;
  // Whether a task resume received at `receivedAtMono` should wait for a
  // notice of the same epoch that is still collecting.
  bool holdsResume(double receivedAtMono, std::int64_t accountEpoch, double monoNow) const;

  const std::vector<Entry> &entries() const { return entries_; }
  const std::optional<Episode> &episode() const { return episode_; }

private:
  std::vector<Entry> entries_;
  std::optional<Episode> episode_;
};

} // namespace qm
