/*
 * Sorts the handover files in the state directory into those that can still be worked with and
 * those that cannot, and puts their action ids on the never-commit record. scan decodes each file
 * and keeps it, moves it aside or sets held; obligations turns the decoded ones into what the
 * engine must wait for. recordAtBoot runs both in that order, gives the engine the result and then
 * records the ids of the valid files, while scan itself has already dealt with those of the
 * damaged ones.
 */
#include "daemon/removal/RemovalHandovers.h"

#include "base/json/Json.h"
#include "daemon/removal/EnrollmentMarker.h"
#include "daemon/removal/RemovalBoot.h"
#include "daemon/removal/RemovalFiles.h"
#include "daemon/removal/RemovalNeverCommit.h"
#include "daemon/removal/RemovalNotifier.h"

#include <sys/stat.h>

namespace qm::RemovalHandovers {

namespace {

const std::string health = "ENFORCEMENT-HEALTH removal handover ";

// Gives nothing only after two failed reads, so a single failed read does not hold the feed.
std::optional<std::string> readTwice(const std::string &path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto bytes = RemovalNotifier::readBoundedRegularFile(
            path, RemovalNotifier::kRemovalFileMaxBytes, {})) {
      return bytes;
    }
  }
  return std::nullopt;
}

bool modifiedBefore(const struct stat &a, const struct stat &b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) {
    return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  }
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// The unique move-aside of boot's invalid markers: two in one second never
// collide.
std::string movedAside(const std::string &path, double now, bool &moved) {
  const auto aside = RemovalBoot::renameInvalidMarkerAside(path, now);
  moved = aside.movedTo.has_value();
  return moved ? "renamed aside to " + *aside.movedTo
               : "rename aside FAILED errno=" + std::to_string(aside.error);
}

} // namespace

// The name fits the pattern that handoverPaths lists, so scan finds the file again: id 7 gives
// removal-handover.enrollment.7.json.
std::string enrollmentPath(const std::string &stateDir, std::int64_t actionId) {
  return stateDir + "/removal-handover.enrollment." + std::to_string(actionId) + ".json";
}

std::string idList(const std::set<std::int64_t> &ids) {
  std::string text = "[";
  for (const auto id : ids) {
    // The text is longer than the opening bracket from the second id on, which is when a separator
    // is due.
    text += (text.size() > 1 ? ", " : "") + std::to_string(id);
  }
  return text + "]";
}

std::set<std::int64_t> lenientActionIds(std::string_view bytes) {
  std::set<std::int64_t> ids;
  const auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) {
    return ids;
  }
  const auto found = parsed->find("actionIds");
  if (found == parsed->end() || !found->is_array()) {
    return ids;
  }
  for (const auto &entry : *found) {
    if (json::isIntegral(entry)) {
      // An integral number may be stored as floating point, so it is read as a double first and
      // then converted.
      ids.insert(entry.is_number_float() ? static_cast<std::int64_t>(entry.get<double>())
                                         : entry.get<std::int64_t>());
    } else if (entry.is_string()) {
      if (const auto id = RemovalMarkerDoc::decimalId(entry.get<std::string>())) {
        ids.insert(*id);
      }
    }
  }
  return ids;
}

std::optional<std::string> staleNoIdReason(const std::string &path, const std::string &stateDir,
                                           double now) {
  struct stat handover {};
  // A file that cannot be examined gets no reason, so scan leaves it in place and holds the feed.
  if (::lstat(path.c_str(), &handover) != 0) {
    return std::nullopt;
  }
  struct stat enrolled {};
  if (::lstat(EnrollmentMarker::path(stateDir).c_str(), &enrolled) == 0 &&
      S_ISREG(enrolled.st_mode) && modifiedBefore(handover, enrolled)) {
    return "written before this install enrolled";
  }
  const double modified = static_cast<double>(handover.st_mtim.tv_sec) +
                          static_cast<double>(handover.st_mtim.tv_nsec) / 1e9;
  // Strictly more: a file exactly 604800 seconds old stays, and one second later it may go. A
  // modification time in the future gives a negative age, which is not stale here.
  if (now - modified > kStaleSeconds) {
    return "older than 7 days";
  }
  return std::nullopt;
}

Scan scan(const std::string &stateDir, DaemonMode mode, double now, const Log &log) {
  Scan result;
  const std::string flavour(mode.rawValue());
  for (const std::string &path : RemovalFiles::handoverPaths(stateDir)) {
    const auto bytes = readTwice(path);
    if (!bytes) {
      log(health + path + " could not be read; left in place, feed commits held");
      result.held = true;
      continue;
    }
    if (auto marker = RemovalMarker::decode(*bytes, flavour)) {
      result.valid.push_back({path, RemovalMarkerDoc{std::move(marker->object)}});
      continue;
    }
    const auto ids = lenientActionIds(*bytes);
    bool moved = false;
    if (ids.empty()) {
      if (const auto reason = staleNoIdReason(path, stateDir, now)) {
        const std::string outcome = movedAside(path, now, moved);
        log(health + path + " names no recoverable action id and is stale (" + *reason + "); " +
            outcome + (moved ? "" : ", feed commits held"));
        // The hold only accumulates: one file moved aside successfully must not clear a hold set
        // by an earlier file.
        result.held = result.held || !moved;
      } else {
        log(health + path + " is not a v5 " + flavour +
            " marker and names no recoverable action id; left in place, feed commits held");
        result.held = true;
      }
      continue;
    }
    // Recorded before the move, because until then the file is the source of these ids. If the
    // record cannot be written, the file stays in place and a later scan can try again.
    if (!RemovalNeverCommit::add(ids, stateDir)) {
      log(health + path + " is not a v5 " + flavour + " marker and its ids " + idList(ids) +
          " could not be recorded never-commit; left in place, feed commits held");
      result.held = true;
      continue;
    }
    // A failed rename holds nothing: the ids are on record.
    log(health + path + " is not a v5 " + flavour + " marker; ids " + idList(ids) +
        " recorded never-commit; " + movedAside(path, now, moved));
  }
  return result;
}

std::vector<RemovalHandoverObligation> obligations(const std::vector<Valid> &valid,
                                                   const std::set<std::string> &excluding) {
  std::vector<RemovalHandoverObligation> owed;
  for (const auto &handover : valid) {
    if (excluding.contains(handover.path) || handover.doc.acksDone()) {
      continue;
    }
    RemovalHandoverObligation obligation;
    if (const auto settlement = handover.doc.settlement()) {
      obligation.commitAt = settlement->first;
      obligation.sessionIds = {settlement->second.begin(), settlement->second.end()};
    } else {
      // Without a settlement no sessions are named; the commit time alone is passed on, or 0 when
      // the document has none.
      obligation.commitAt = handover.doc.commitAt().value_or(0);
    }
    owed.push_back(std::move(obligation));
  }
  return owed;
}

bool recordAtBoot(const std::string &stateDir, DaemonMode mode, double now,
                  const std::function<void(std::vector<RemovalHandoverObligation>)> &hold,
                  const Log &log) {
  const Scan found = scan(stateDir, mode, now, log);
  // The engine gets its obligations before the record is written, and also when there are no ids,
  // so a failed write cannot keep them from it.
  hold(obligations(found.valid, {}));
  std::set<std::int64_t> ids;
  for (const auto &handover : found.valid) {
    const auto own = handover.doc.actionIds();
    ids.insert(own.begin(), own.end());
  }
  if (ids.empty()) {
    return true;
  }
  if (RemovalNeverCommit::add(ids, stateDir)) {
    log("removal boot: handed-over action ids " + idList(ids) + " are never committed again");
    return true;
  }
  log("ENFORCEMENT-HEALTH removal boot: the never-commit set could NOT be written for " +
      idList(ids));
  return false;
}

} // namespace qm::RemovalHandovers
