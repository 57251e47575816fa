/*
 * Reads, edits and rewrites the JSON marker that records how far a removal has got.
 * RemovalMarkerDoc works on the raw object and gives an empty or default answer for a missing
 * member, while RemovalMarker::decode refuses a document whose version, flavour or phase doesn't
 * fit. Both keep the whole object, so members unknown to this code survive an edit. The recording
 * methods only return new text; replaceHoldingLock is what puts text on disk.
 */
#include "daemon/removal/RemovalMarker.h"

#include "base/files/Descriptor.h"
#include "daemon/removal/RemovalFiles.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

using json::Json;

// The named object member, created (or replaced when not an object).
Json &objectMember(Json &object, std::string_view key) {
  // Indexing a missing key inserts null, so the check below covers both a missing member and one
  // of the wrong type.
  Json &member = object[std::string(key)];
  if (!member.is_object()) {
    member = Json::object();
  }
  return member;
}

// Only the presence of the inner key counts; its value is not looked at.
bool holds(const Json &object, std::string_view key, std::string_view inner) {
  const auto found = object.find(std::string(key));
  return found != object.end() && found->is_object() && found->contains(std::string(inner));
}

// The first time wins: setting a key at 10 and again at 20 leaves 10, so a step that is repeated
// after a restart keeps its original time.
void setOnce(Json &object, std::string_view key, std::string_view inner, double at) {
  Json &member = objectMember(object, key);
  if (!member.contains(std::string(inner))) {
    member[std::string(inner)] = at;
  }
}

// lstat doesn't follow links, so a symbolic link to a regular file is refused.
bool isRegularFile(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    // A write may be short: of 100 bytes 60 may go out, and the loop then sends the other 40. A
    // result of zero counts as failure, or the loop might never end.
    if (wrote <= 0) {
      if (wrote < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

} // namespace

RemovalMarkerDoc RemovalMarkerDoc::newDocument(DaemonMode mode, std::vector<std::int64_t> actionIds,
                                               double commitAt) {
  // Sorted so that the same ids give the same list in whatever order they came: 7, 3 is stored as
  // 3, 7.
  std::sort(actionIds.begin(), actionIds.end());
  RemovalMarkerDoc doc;
  doc.object = {{"v", kVersion},
                {"flavour", std::string(mode.rawValue())},
                {"phase", "committed"},
                {"commitKind", "applied"},
                {"actionIds", actionIds},
                {"commitAt", commitAt},
                {"checkpoints", Json::object()},
                {"acks", Json::object()}};
  return doc;
}

std::vector<std::int64_t> RemovalMarkerDoc::actionIds() const {
  std::vector<std::int64_t> ids;
  const auto found = object.find("actionIds");
  if (found == object.end() || !found->is_array()) {
    return ids;
  }
  for (const Json &entry : *found) {
    // Entries that aren't whole numbers are skipped and the rest kept. A whole number stored as a
    // float, such as 7.0, is read as a double first and becomes 7.
    if (json::isIntegral(entry)) {
      ids.push_back(entry.is_number_float() ? static_cast<std::int64_t>(entry.get<double>())
                                            : entry.get<std::int64_t>());
    }
  }
  return ids;
}

bool RemovalMarkerDoc::checkpoint(std::string_view name) const {
  return holds(object, "checkpoints", name);
}

void RemovalMarkerDoc::setCheckpoint(std::string_view name, double at) {
  setOnce(object, "checkpoints", name, at);
}

bool RemovalMarkerDoc::blockingOffNotified() const {
  return holds(object, "notified", "blockingOff");
}

void RemovalMarkerDoc::setBlockingOffNotified(double at) {
  setOnce(object, "notified", "blockingOff", at);
}

std::optional<std::pair<double, std::vector<std::string>>> RemovalMarkerDoc::settlement() const {
  const auto found = object.find("settlement");
  if (found == object.end() || !found->is_object()) {
    return std::nullopt;
  }
  const auto commitAt = found->find("commitAt");
  if (commitAt == found->end() || !commitAt->is_number()) {
    return std::nullopt;
  }
  std::vector<std::string> sessionIds;
  const auto ids = found->find("sessionIds");
  // One entry that isn't a string empties the whole list, but the settlement still counts and its
  // time is returned.
  if (ids != found->end() && ids->is_array() &&
      std::all_of(ids->begin(), ids->end(), [](const Json &id) { return id.is_string(); })) {
    sessionIds = ids->get<std::vector<std::string>>();
  }
  return std::make_pair(commitAt->get<double>(), std::move(sessionIds));
}

void RemovalMarkerDoc::setSettlementOnce(double commitAt,
                                         const std::vector<std::string> &sessionIds) {
  if (!object.contains("settlement")) {
    object["settlement"] = {{"commitAt", commitAt}, {"sessionIds", sessionIds}};
  }
}

// The whole text must be one number that fits 64 bits: "+42" gives 42, while "42x", an empty text
// and 9223372036854775808 give nothing. The plus sign is stripped by hand because from_chars
// doesn't accept it.
std::optional<std::int64_t> RemovalMarkerDoc::decimalId(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::set<std::int64_t> RemovalMarkerDoc::ackedIds() const {
  std::set<std::int64_t> ids;
  const auto found = object.find("acks");
  if (found == object.end() || !found->is_object()) {
    return ids;
  }
  for (const auto &[key, value] : found->items()) {
    if (const auto id = decimalId(key)) {
      ids.insert(*id);
    }
  }
  return ids;
}

// JSON keys are strings, so id 42 is stored under "42" and ackedIds turns it back into a number.
void RemovalMarkerDoc::recordAck(std::int64_t actionId, double at) {
  setOnce(object, "acks", std::to_string(actionId), at);
}

std::optional<double> RemovalMarkerDoc::commitAt() const {
  const auto found = object.find("commitAt");
  if (found == object.end() || !found->is_number()) {
    return std::nullopt;
  }
  return found->get<double>();
}

bool RemovalMarkerDoc::phaseRemoving() const {
  const auto found = object.find("phase");
  return found != object.end() && found->is_string() && *found == "removing";
}

// A missing or mistyped kind counts as applied, so such a marker still waits for its acks in
// acksDone.
bool RemovalMarkerDoc::appliedKind() const {
  const auto found = object.find("commitKind");
  return found == object.end() || !found->is_string() || *found == "applied";
}

bool RemovalMarkerDoc::ackAbandoned() const { return object.contains("ackAbandonedAt"); }

// Acks are awaited only for the applied kind and only until they are abandoned. With ids 3 and 7
// and an ack for 3 alone the answer is false; with no ids at all it is true.
bool RemovalMarkerDoc::acksDone() const {
  if (!appliedKind() || ackAbandoned()) {
    return true;
  }
  const auto acked = ackedIds();
  const auto ids = actionIds();
  return std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) { return acked.contains(id); });
}

std::optional<double> RemovalMarkerDoc::ackFailingSince() const {
  const auto found = object.find("ackAuthFailingSince");
  if (found == object.end() || !found->is_number()) {
    return std::nullopt;
  }
  return found->get<double>();
}

// Unlike the checkpoints, this overwrites: a caller that wants the start of a run of failures must
// look at ackFailingSince first.
void RemovalMarkerDoc::setAckFailingSince(double at) { object["ackAuthFailingSince"] = at; }

// The result tells whether there was anything to clear, and so whether the document changed.
bool RemovalMarkerDoc::clearAckFailingSince() { return object.erase("ackAuthFailingSince") > 0; }

void RemovalMarkerDoc::setAckAbandonedAt(double at) { object["ackAbandonedAt"] = at; }

std::string_view RemovalMarker::rawValue(Phase phase) {
  return phase == Phase::removing ? "removing" : "committed";
}

std::optional<RemovalMarker> RemovalMarker::decode(std::string_view bytes,
                                                   std::string_view flavour) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const Json &doc = *parsed;
  const auto version = doc.find("v");
  const auto docFlavour = doc.find("flavour");
  const auto phase = doc.find("phase");
  // The existence tests come before each dereference and rely on short-circuit order. The version
  // must be stored as an integer, so a float of equal value is refused.
  if (version == doc.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != RemovalMarkerDoc::kVersion || docFlavour == doc.end() ||
      !docFlavour->is_string() || *docFlavour != flavour || phase == doc.end() ||
      !phase->is_string() || (*phase != "committed" && *phase != "removing")) {
    return std::nullopt;
  }
  RemovalMarker marker;
  marker.flavour = std::string(flavour);
  marker.phase = *phase == "removing" ? Phase::removing : Phase::committed;
  if (const auto origin = json::optionalMember(doc, "origin"); origin && origin->is_string()) {
    marker.origin = RemovalNotifier::originFromRawValue(origin->get<std::string>());
  }
  marker.completionNotified = holds(doc, "notified", "completion");
  const auto noticeLocale = doc.find("noticeLocale");
  const auto noticeUid = doc.find("noticeLocaleUid");
  // Locale and uid are taken together or not at all, and a bad pair is dropped without rejecting
  // the marker.
  if (noticeLocale != doc.end() && noticeLocale->is_string() && noticeUid != doc.end() &&
      noticeUid->is_number_integer()) {
    const auto locale = DaemonStrings::localeFromRawValue(noticeLocale->get<std::string>());
    const bool uidInRange =
        noticeUid->is_number_unsigned()
            ? noticeUid->get<std::uint64_t>() <= 0xFFFFFFFFull
            : noticeUid->get<std::int64_t>() >= 0 && noticeUid->get<std::int64_t>() <= 0xFFFFFFFFll;
    if (locale && uidInRange) {
      marker.noticeLocale = locale;
      // The range check makes this narrowing exact; without it 4294967296 would turn into uid 0,
      // which is root.
      marker.noticeLocaleUid = static_cast<std::uint32_t>(noticeUid->get<std::int64_t>());
    }
  }
  if (const auto path = doc.find("lastKnownBundlePath"); path != doc.end() && path->is_string()) {
    marker.lastKnownBundlePath = path->get<std::string>();
  }
  // Moved last, because doc and the iterators above all refer into the parsed value.
  marker.object = std::move(*parsed);
  return marker;
}

std::optional<std::string> RemovalMarker::recordingNoticeLocale(DaemonStrings::Locale locale,
                                                                std::uint32_t uid) const {
  // Edits a copy, so this marker keeps its old content whether or not the returned text is ever
  // written.
  Json copy = object;
  copy["noticeLocale"] = std::string(DaemonStrings::rawValue(locale));
  copy["noticeLocaleUid"] = uid;
  return json::compact(copy);
}

std::optional<std::string> RemovalMarker::recordingCompletion(double at) const {
  Json copy = object;
  objectMember(copy, "notified")["completion"] = at;
  return json::compact(copy);
}

// Takes no lock itself, so the caller must hold it throughout. It replaces an existing marker and
// never creates one. After the rename a false result means only that the read-back failed or
// differed; the new file stays in place.
bool RemovalMarker::replaceHoldingLock(std::string_view data, const std::string &path) {
  if (!isRegularFile(path)) {
    return false;
  }
  // The temporary file sits beside the marker because rename is atomic only within one filesystem.
  // A leftover of the same name is unlinked first, since O_EXCL would fail on it.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  files::Descriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    return false;
  }
  const bool written = writeAll(file.get(), data);
  // Flushed before the rename, so that a crash can't leave the marker's name on contents that
  // never reached the disk.
  const bool flushed = ::fsync(file.get()) == 0;
  file.reset();
  // The lstat again: a marker removed meanwhile (by the finisher or an
  // installer) must not come back through the rename.
  if (!written || !flushed || !isRegularFile(path) ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The fsync above covers the file's contents, but the new name is an entry in the directory.
  RemovalFiles::syncDirectoryOf(path);
  const auto readBack =
      RemovalNotifier::readBoundedRegularFile(path, RemovalNotifier::kRemovalFileMaxBytes, {});
  return readBack && *readBack == data;
}

} // namespace qm
