/*
 * Keeps lock-in observations in memory and mirrors them to one JSON file. The constructor loads
 * that file, and each later change edits items_ and then calls save, which rewrites the whole file
 * through writer_. unsaved_ records whether the last write failed, so memory may be ahead of the
 * disk. Boot session and awake time decide both how enqueue merges a repeated key and whether
 * removeSent may drop an item.
 */
#include "lock-in/LockInQueue.h"

#include "base/files/AtomicFile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace qm {
namespace {

constexpr const char *kUnreadable = "lock in: queue file unreadable, starting empty";

// Ranks a missing awake time below a real one: a first reading of 0 beats -1 and so counts as
// larger.
std::int64_t awakeOrMinusOne(const LockInObservation &observation) {
  return observation.awakeMs.value_or(-1);
}

} // namespace

json::Json LockInQueue::File::toJson() const {
  json::Json array = json::Json::array();
  for (const LockInObservation &item : items) {
    array.push_back(item.toJson());
  }
  json::Json object = json::Json::object();
  object["schema"] = schema;
  object["items"] = std::move(array);
  return object;
}

std::optional<LockInQueue::File> LockInQueue::File::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "queue file");
    File file;
    file.schema = json::requireInt64(object, "schema");
    for (const json::Json &element : json::requireArray(object, "items")) {
      auto item = LockInObservation::fromJson(element);
      // One undecodable item rejects the whole file, so a partial queue is never loaded.
      if (!item) {
        return std::nullopt;
      }
      file.items.push_back(std::move(*item));
    }
    return file;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

Status LockInQueue::atomicFileWriter(const std::string &path, std::string_view bytes) {
  return files::atomicWriteDurable(path, bytes, 0600);
}

// An empty writer selects the default. load runs in the body because it needs path_ and log_
// already set.
LockInQueue::LockInQueue(std::string path, log::Sink log, Writer writer)
    : path_(std::move(path)), log_(std::move(log)),
      writer_(writer ? std::move(writer) : Writer(&LockInQueue::atomicFileWriter)) {
  load();
}

void LockInQueue::logLine(const std::string &line) const {
  if (log_) {
    log_(line);
  }
}

void LockInQueue::load() {
  const std::optional<std::string> text =
      files::readFile(path_, maxFileBytes, files::Links::refuse);
  if (!text) {
    // Missing or unreadable is silent; a file too large to be ours is not.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (!ec && size > maxFileBytes) {
      logLine(kUnreadable);
    }
    return;
  }
  const std::optional<json::Json> parsed = json::parse(*text);
  const std::optional<File> file = parsed ? File::fromJson(*parsed) : std::nullopt;
  // File::fromJson accepts any integer schema; only version 1 is taken over here.
  if (!file || file->schema != 1) {
    logLine(kUnreadable);
    return;
  }
  // Items are taken as they stand, with no merging of equal keys and no trimming to maxItems.
  items_ = file->items;
}

bool LockInQueue::save() {
  // Shared exit for both failure points: it logs the cause and marks memory as ahead of the disk.
  const auto fail = [this](const std::string &error) {
    logLine("lock in: queue write failed: " + error);
    unsaved_ = true;
    return false;
  };
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  // A bare file name has an empty parent path, so there is no folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return fail(ec.message());
    }
  }
  const std::string bytes = json::compact(File{1, items_}.toJson());
  if (const Status status = writer_(path_, bytes); !status) {
    return fail(status.message());
  }
  unsaved_ = false;
  return true;
}

LockInQueue::EnqueueResult LockInQueue::enqueue(const LockInObservation &observation,
                                                bool keepOnFailure) {
  // Both the items and the flag are copied before any edit, because save changes unsaved_ when it
  // fails.
  const std::vector<LockInObservation> itemsBefore = items_;
  const bool unsavedBefore = unsaved_;
  const LockInObservation::Key key = observation.key();
  const auto existing =
      std::find_if(items_.begin(), items_.end(),
                   [&](const LockInObservation &item) { return item.key() == key; });
  if (existing != items_.end()) {
    // Without an awake time there is nothing newer to say about a queued key.
    if (!observation.awakeMs) {
      return EnqueueResult::unchanged;
    }
    // After a reboot the new observation replaces the old one in its place, even with a smaller
    // awake time. Within one boot only a larger awake time is taken, and the other fields keep
    // their first values: 100 then 150 stores 150, while 100 then 50 changes nothing.
    if (existing->bootSessionUUID != observation.bootSessionUUID) {
      *existing = observation;
    } else if (*observation.awakeMs > awakeOrMinusOne(*existing)) {
      existing->awakeMs = observation.awakeMs;
    } else {
      return EnqueueResult::unchanged;
    }
  } else {
    items_.push_back(observation);
    if (items_.size() > maxItems) {
      // This can exceed one, since loading does not trim: a file with 205 items plus this one
      // makes 206 and drops 6.
      const std::size_t over = items_.size() - maxItems;
      logLine("lock in: queue over " + std::to_string(maxItems) + ", dropping the oldest " +
              std::to_string(over));
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(over));
    }
  }
  if (save()) {
    return EnqueueResult::queued;
  }
  // When the change is kept, save has already set unsaved_, and the next successful write of any
  // kind stores it.
  if (!keepOnFailure) {
    items_ = itemsBefore;
    unsaved_ = unsavedBefore;
  }
  return EnqueueResult::writeFailed;
}

void LockInQueue::remove(const std::unordered_set<LockInObservation::Key> &keys) {
  if (keys.empty()) {
    return;
  }
  const auto removed = std::erase_if(
      items_, [&](const LockInObservation &item) { return keys.count(item.key()) != 0; });
  // The result is not passed on: after a failed write the items stay removed in memory and
  // unsaved_ is true.
  if (removed > 0) {
    save();
  }
}

void LockInQueue::removeSent(const std::vector<LockInObservation> &batch) {
  if (batch.empty()) {
    return;
  }
  // On a key posted twice the larger awake time counts; on a tie the earlier.
  std::unordered_map<LockInObservation::Key, const LockInObservation *> sent;
  for (const LockInObservation &item : batch) {
    auto [it, inserted] = sent.try_emplace(item.key(), &item);
    if (!inserted && awakeOrMinusOne(item) > awakeOrMinusOne(*it->second)) {
      it->second = &item;
    }
  }
  // An item goes only if the post said at least as much about it. With 5000 posted, a queued 4000
  // or no awake time is removed, while 6000 stays for the next batch.
  const auto removed = std::erase_if(items_, [&](const LockInObservation &queued) {
    const auto it = sent.find(queued.key());
    return it != sent.end() && it->second->bootSessionUUID == queued.bootSessionUUID &&
           awakeOrMinusOne(*it->second) >= awakeOrMinusOne(queued);
  });
  if (removed > 0) {
    save();
  }
}

void LockInQueue::adoptUserId(const std::string &userId, const std::string &tokenFingerprint) {
  bool changed = false;
  for (LockInObservation &item : items_) {
    // A user id that is already set is never overwritten, even if it differs from the new one.
    if (item.account.tokenFingerprint == tokenFingerprint && !item.account.userId) {
      item.account.userId = userId;
      changed = true;
    }
  }
  if (changed) {
    save();
  }
}

} // namespace qm
