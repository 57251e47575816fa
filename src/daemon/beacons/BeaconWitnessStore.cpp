/*
 * Keeps the witness record on disk and changes it by compare-and-commit. A caller reads a record,
 * then commits a mutation along with the generation it saw; under a lock, fileCommit reads the
 * file again, compares generations, applies the mutation and replaces the file with the next
 * generation. Mutations are pure functions on a copy, so a refused or pointless one leaves the
 * file alone. A record that cannot be decoded blocks commits until quarantineCorruptRecord moves
 * it aside, after which counting restarts from generation 0.
 */
#include "daemon/beacons/BeaconWitnessStore.h"

#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"
#include "base/files/MoveAside.h"
#include "base/files/SpareReplace.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm {

namespace {

namespace fs = std::filesystem;

// A record is a few hundred bytes; anything near this is not one.
constexpr std::size_t maxRecordBytes = 64 * 1024;
// The room kept beside the record: it can grow to its bound, twice over,
// while another account holds every free block and inode.
constexpr std::uint64_t recordRoomBytes = 2 * maxRecordBytes;
// A temporary younger than this may belong to a write still in progress.
constexpr double orphanTmpSeconds = 300;

std::string directoryOf(const std::string &path) { return fs::path(path).parent_path().string(); }
std::string nameOf(const std::string &path) { return fs::path(path).filename().string(); }

// The prefix of the temporaries the durable replace leaves behind when it
// dies half-way.
std::string tmpPrefix() { return std::string(".") + BeaconWitnessStore::recordName + ".tmp."; }

// Syncing a file does not by itself persist its name; the directory holding the entry has to be
// synced as well.
bool fsyncDirectory(const std::string &dir) {
  const files::Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() && ::fsync(folder.get()) == 0;
}

void say(const log::Sink &log, const std::string &line) {
  if (log) {
    log(line);
  }
}

} // namespace

namespace BeaconWitnessMutation {

namespace {

// The old base and scopeEnv must be compared before they are overwritten below, or a foreign
// success stamp would pass as current. A stamp from an earlier boot with the same base and
// environment may stay, because lastSuccess filters by boot id.
void stampOrigin(BeaconWitnessRecord &record, const std::string &env, const std::string &bootId,
                 double originMono) {
  record.bootId = bootId;
  record.k2OriginMono = originMono;
  // A success stamp of another clock base or environment means nothing here.
  if (record.base != BeaconWitnessRecord::clockBase || record.scopeEnv != env) {
    record.lastSuccessBootId.reset();
    record.lastSuccessStoreMono.reset();
  }
  record.base = BeaconWitnessRecord::clockBase;
  record.scopeEnv = env;
}

} // namespace

// Works on its own copy and returns nullopt when nothing would change. In that case the migration
// done at the top is dropped too, and reaches the disk with the next mutation that does change
// something.
std::optional<BeaconWitnessRecord> apply(BeaconWitnessRecord record, const Any &mutation,
                                         const std::string &provenanceEnv) {
  // Must come before the reset of legacyHighWater, which is the source of the migrated marks.
  if (!record.highWaterByEnv) {
    record.highWaterByEnv = record.migratedHighWaterByEnv(provenanceEnv);
  }
  record.legacyHighWater.reset();
  // Either field alone counts as an origin, so a half-filled one can still be cleared.
  const bool hasOrigin = record.bootId || record.k2OriginMono;

  if (const auto *rearm = std::get_if<RearmOrigin>(&mutation)) {
    stampOrigin(record, rearm->env, rearm->bootId, rearm->originMono);
  } else if (const auto *advance = std::get_if<AdvanceHighWater>(&mutation)) {
    // May insert an empty slice for a new environment; if the advance is refused, that goes away
    // with the copy.
    auto &slice = (*record.highWaterByEnv)[advance->env];
    auto found = slice.find(advance->witness);
    // Marks only rise, and a missing one counts as 0. With a mark of 5, sequence 5 is a no-op and
    // 6 is stored; sequence 0 is never stored.
    if ((found == slice.end() ? 0 : found->second) >= advance->seq) {
      return std::nullopt;
    }
    slice[advance->witness] = advance->seq;
  } else if (const auto *success = std::get_if<RecordSuccess>(&mutation)) {
    // A success needs an origin in the same environment. Within one boot the stamp may only move
    // forward, but a new boot id replaces it even with a smaller time, since the clock has
    // restarted.
    if (!hasOrigin || record.scopeEnv != success->env ||
        (record.lastSuccessBootId == success->bootId && record.lastSuccessStoreMono &&
         *record.lastSuccessStoreMono >= success->mono)) {
      return std::nullopt;
    }
    record.lastSuccessBootId = success->bootId;
    record.lastSuccessStoreMono = success->mono;
  } else {
    // The remaining mutation ends the chain: it drops the origin but keeps the marks, so verdicts
    // already accepted cannot be replayed in the next one.
    if (!hasOrigin) {
      return std::nullopt;
    }
    record.bootId.reset();
    record.k2OriginMono.reset();
  }
  return record;
}

} // namespace BeaconWitnessMutation

const char *witnessResultName(BeaconWitnessResult result) {
  switch (result) {
  case BeaconWitnessResult::committed:
    return "committed";
  case BeaconWitnessResult::conflict:
    return "conflict";
  case BeaconWitnessResult::contended:
    return "contended";
  case BeaconWitnessResult::noop:
    return "noop";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new result lacks a name.
  return "conflict";
}

// The boot time in whole seconds, as text, identifies the boot; nullopt when the clock cannot tell
// it.
std::optional<std::string> BeaconWitnessStore::bootId(const platform::Clocks &clocks) {
  auto seconds = clocks.bootTimeSeconds();
  return seconds ? std::optional<std::string>(std::to_string(*seconds)) : std::nullopt;
}

BeaconWitnessStore BeaconWitnessStore::production(const std::string &stateDir,
                                                  std::string provenanceEnv,
                                                  std::shared_ptr<const platform::Clocks> clocks,
                                                  log::Sink log) {
  const std::string path = (fs::path(stateDir) / recordName).string();
  BeaconWitnessStore store;
  store.provenanceEnv = provenanceEnv;
  // Absent, corrupt and unreadable all read as an empty record of generation 0. The difference
  // shows at commit: expecting 0 succeeds on an absent file but conflicts on the other two.
  store.read = [path, log] {
    BeaconWitnessRead found = parseRead(path, log);
    return found.kind == BeaconWitnessRead::Kind::present ? found.record : BeaconWitnessRecord{};
  };
  // The closures share ownership of clocks, so they may outlive the caller's pointer. Wall time
  // serves file ages and names here, while the store's own now uses the continuous clock.
  store.commit = [path, provenanceEnv, clocks, log](const BeaconWitnessMutation::Any &mutation,
                                                    std::int64_t expected) {
    return fileCommit(path, mutation, expected, provenanceEnv, clocks->wallSeconds(), log);
  };
  store.now = [clocks] { return clocks->continuousSeconds(); };
  store.boot = [clocks] { return bootId(*clocks); };
  store.quarantineCorrupt = [path, clocks, log] {
    return quarantineCorruptRecord(path, clocks->wallSeconds(), log);
  };
  return store;
}

BeaconWitnessRead BeaconWitnessStore::parseRead(const std::string &recordPath,
                                                const log::Sink &log) {
  int error = 0;
  // Not following a link: a link planted at the name is not our record.
  auto bytes = files::readFile(recordPath, maxRecordBytes, files::Links::refuse, &error);
  BeaconWitnessRead result;
  // A missing file is the normal first start, so it returns without a log line.
  if (!bytes && error == ENOENT) {
    return result;
  }
  std::string reason;
  // An oversized file is treated as corrupt, which lets quarantine move it away. Other read errors
  // say nothing about the content, so they must not lead there.
  if (!bytes && error != EFBIG) {
    result.kind = BeaconWitnessRead::Kind::unreadable;
    result.reason = std::strerror(error);
    say(log, "BEACON: witness record UNREADABLE (read error, not absent) at " + nameOf(recordPath) +
                 ": " + result.reason);
    return result;
  }
  if (!bytes) {
    reason = "larger than " + std::to_string(maxRecordBytes) + " bytes";
  } else if (auto parsed = json::parse(*bytes); !parsed) {
    reason = "not JSON";
  } else {
    try {
      result.record = BeaconWitnessRecord::fromJson(*parsed);
      result.kind = BeaconWitnessRead::Kind::present;
      return result;
    } catch (const json::DecodeError &failure) {
      reason = failure.what();
    }
  }
  result.kind = BeaconWitnessRead::Kind::corrupt;
  result.reason = reason;
  say(log,
      "BEACON: witness record CORRUPT (not decodable) at " + nameOf(recordPath) + ": " + reason);
  return result;
}

// Makes ten tries with a 10 ms pause after each, about 100 ms in all. The caller must keep the
// returned lock for its whole read, check and write.
std::optional<files::FileLock> BeaconWitnessStore::acquireLock(const std::string &dir) {
  const std::string lockPath = (fs::path(dir) / lockName).string();
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Root's alone, unlike the record it guards: flock works on a descriptor
    // opened for reading, so any account that could open it could hold it
    // and stall every commit.
    if (auto lock = files::FileLock::tryAcquire(lockPath, files::FileLock::Mode::exclusive, 0600)) {
      return lock;
    }
    // Only a lock held by someone else is worth waiting for; any other error ends the attempt at
    // once.
    if (errno != EWOULDBLOCK) {
      return std::nullopt;
    }
    // A holder keeps the lock for one small write; a short wait is enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Returns committed only after the replacement succeeded. On conflict the caller has to read again
// before retrying, while contended means the lock was not obtained and the record was not
// examined.
BeaconWitnessResult BeaconWitnessStore::fileCommit(const std::string &recordPath,
                                                   const BeaconWitnessMutation::Any &mutation,
                                                   std::int64_t expectedGeneration,
                                                   const std::string &provenanceEnv, double wallNow,
                                                   const log::Sink &log) {
  const std::string dir = directoryOf(recordPath);
  std::error_code ignored;
  // Has to be asked before the directory is created, since afterwards the answer would be true
  // either way.
  const bool existed = fs::is_directory(dir, ignored);
  fs::create_directories(dir, ignored);
  // A new directory's entry must reach the disk too.
  if (!existed && !fsyncDirectory(directoryOf(dir))) {
    return BeaconWitnessResult::conflict;
  }
  auto lock = acquireLock(dir);
  if (!lock) {
    return BeaconWitnessResult::contended;
  }
  // Read again under the lock, because another process may have committed since the caller's read.
  BeaconWitnessRead found = parseRead(recordPath, log);
  switch (found.kind) {
  case BeaconWitnessRead::Kind::unreadable:
  case BeaconWitnessRead::Kind::corrupt:
    // A file that exists but yields no record is never overwritten, as its marks would be lost.
    return BeaconWitnessResult::conflict;
  case BeaconWitnessRead::Kind::absent:
    // An absent record stands for generation 0, so the first commit must expect 0 and writes 1.
    if (expectedGeneration != 0) {
      return BeaconWitnessResult::conflict;
    }
    break;
  case BeaconWitnessRead::Kind::present:
    // If the caller read generation 7 and another commit has made it 8, its decision rests on old
    // facts and is refused.
    if (found.record.generation != expectedGeneration) {
      return BeaconWitnessResult::conflict;
    }
    break;
  }
  auto changed = BeaconWitnessMutation::apply(found.record, mutation, provenanceEnv);
  // Nothing is written, so the generation stays and other callers' expectations still hold.
  if (!changed) {
    return BeaconWitnessResult::noop;
  }
  // A generation at the end of its range cannot be followed: refuse rather
  // than wrap.
  if (__builtin_add_overflow(expectedGeneration, 1, &changed->generation)) {
    return BeaconWitnessResult::conflict;
  }
  // The release's durable facts are rewritten through the spare kept beside
  // them, so a user holding every free inode or block cannot keep a fact from
  // the disk.
  const std::string text = json::compact(changed->toJson());
  if (!files::replaceThroughSpare(
          recordPath, [&text](const files::WriteRun &write) { write(text); }, 0644, nullptr,
          recordRoomBytes)) {
    return BeaconWitnessResult::conflict;
  }
  // Runs while the lock is still held and after the record is in place; a failure to tidy up does
  // not change the result.
  sweepOrphanTmp(dir, orphanTmpSeconds, wallNow);
  return BeaconWitnessResult::committed;
}

// Best effort: a directory that cannot be listed is left for a later commit, and failed removals
// are ignored.
void BeaconWitnessStore::sweepOrphanTmp(const std::string &dir, double olderThan, double wallNow) {
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) {
    return;
  }
  const std::string prefix = tmpPrefix();
  for (const auto &entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) {
      continue;
    }
    struct stat info {};
    // lstat looks at the entry itself, so a link that carries the prefix is skipped, not judged by
    // its target.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    const double modified =
        static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    // With wallNow 1000 and olderThan 300, a file modified at 699 is removed and one at 700 is
    // kept.
    if (modified < wallNow - olderThan) {
      ::unlink(entry.path().c_str());
    }
  }
}

// True only when a corrupt record was really moved. False covers a lock not obtained, a record
// that is not corrupt and a failed move.
bool BeaconWitnessStore::quarantineCorruptRecord(const std::string &recordPath, double wallNow,
                                                 const log::Sink &log) {
  auto lock = acquireLock(directoryOf(recordPath));
  if (!lock) {
    return false;
  }
  // Judged again under the lock: the record may have been replaced since the caller saw it as
  // corrupt, and a good one must not be moved.
  if (parseRead(recordPath, log).kind != BeaconWitnessRead::Kind::corrupt) {
    return false;
  }
  // A unique name: two corrupt records in one second are both kept.
  auto moved =
      files::moveAside(recordPath, "corrupt", static_cast<std::int64_t>(std::floor(wallNow)));
  if (!moved) {
    return false;
  }
  // With the name free, the next commit finds no record, expects 0 and writes generation 1.
  say(log, "BEACON: quarantined a CORRUPT witness record → " + nameOf(*moved) +
               "; a fresh generation-1 commit will follow");
  return true;
}

} // namespace qm
