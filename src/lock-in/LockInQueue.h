#pragma once

#include "base/Status.h"
#include "base/json/Json.h"
#include "base/log/LogLine.h"
#include "lock-in/LockInObservation.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm {

// The durable outbox of lock-in observations: at most one item per key and at
// most 200 items, oldest first. Every change is on disk before the call
// returns. Not thread-safe: the owner calls it from one serial context.
class LockInQueue {
public:
  // Writes the encoded file to the path; the default is an atomic replace
  // whose temporary file is created owner-only (0600) from the start.
  using Writer = std::function<Status(const std::string &path, std::string_view bytes)>;

  enum class EnqueueResult { queued, unchanged, writeFailed };

  // The on-disk form: {"schema": 1, "items": [observation, ...]}.
  struct File {
    std::int64_t schema = 1;
    std::vector<LockInObservation> items;

    json::Json toJson() const;
    // nullopt when a key is missing or any item does not decode; the schema
    // value itself is checked by the loader.
    static std::optional<File> fromJson(const json::Json &value);
  };

  static constexpr std::size_t maxItems = 200;
  // A file this large was not written by us; reading it is refused.
  static constexpr std::size_t maxFileBytes = 4 * 1024 * 1024;

  // Loads the file at once. A missing file starts empty silently; a file that
  // does not decode starts empty with a log line and stays on disk until the
  // next write replaces it.
  LockInQueue(std::string path, log::Sink log, Writer writer = {});

  const std::string &path() const { return path_; }
  const std::vector<LockInObservation> &items() const { return items_; }
  // True after a failed write until a later write succeeds.
  bool unsaved() const { return unsaved_; }

  // Adds or merges one observation. On a failed write, keepOnFailure true
  // keeps the change in memory (saved again later), false undoes it.
  EnqueueResult enqueue(const LockInObservation &observation, bool keepOnFailure);
  // Removes the items with these keys; writes when something was removed.
  void remove(const std::unordered_set<LockInObservation::Key> &keys);
  // Removes the queued items a just-posted batch has covered: same key, same
  // boot and an awake time no larger than the posted one. Items merged with a
  // newer boot or a larger awake time since the batch was taken stay queued.
  void removeSent(const std::vector<LockInObservation> &batch);
  // Writes the whole queue; true on success.
  bool save();
  // Gives `userId` to the queued observations of the account with this token
  // fingerprint that have none yet; writes when something changed.
  void adoptUserId(const std::string &userId, const std::string &tokenFingerprint);

  static Status atomicFileWriter(const std::string &path, std::string_view bytes);

private:
  void load();
  void logLine(const std::string &line) const;

  std::string path_;
  std::vector<LockInObservation> items_;
  log::Sink log_;
  Writer writer_;
  bool unsaved_ = false;
};

} // namespace qm
