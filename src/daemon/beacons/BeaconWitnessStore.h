#pragma once

#include "base/files/FileLock.h"
#include "base/log/LogLine.h"
#include "daemon/beacons/BeaconWitnessRecord.h"
#include "platform/Clocks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qm {

// What reading the record file found.
struct BeaconWitnessRead {
  enum class Kind { present, corrupt, unreadable, absent };
  Kind kind = Kind::absent;
  BeaconWitnessRecord record; // when present
  std::string reason;         // when corrupt or unreadable
};

// One change a commit makes.
namespace BeaconWitnessMutation {
struct AdvanceHighWater {
  std::string env;
  std::string witness;
  std::int64_t seq = 0;
};
struct RearmOrigin {
  std::string env;
  std::string bootId;
  double originMono = 0;
};
struct RecordSuccess {
  std::string env;
  std::string bootId;
  double mono = 0;
};
struct ClearOrigin {};
using Any = std::variant<AdvanceHighWater, RearmOrigin, RecordSuccess, ClearOrigin>;

// The record after the change, or nullopt when the change would change
// nothing. Legacy marks are migrated first.
std::optional<BeaconWitnessRecord> apply(BeaconWitnessRecord record, const Any &mutation,
                                         const std::string &provenanceEnv);
} // namespace BeaconWitnessMutation

enum class BeaconWitnessResult { committed, conflict, contended, noop };
const char *witnessResultName(BeaconWitnessResult result);

// The witness record's operations, as closures so that a test can substitute
// the store. Commits are generation-checked under an advisory lock, so
// writers in any process never lose each other's changes silently.
struct BeaconWitnessStore {
  static constexpr const char *recordName = "witness_record_v1.json";
  static constexpr const char *lockName = "witness_record_v1.lock";

  // The record, or the empty one when the file is absent, unreadable or
  // corrupt.
  std::function<BeaconWitnessRecord()> read;
  std::function<BeaconWitnessResult(const BeaconWitnessMutation::Any &mutation,
                                    std::int64_t expectedGeneration)>
      commit;
  // Store seconds: since boot, counting time asleep.
  std::function<double()> now;
  // The boot id (decimal seconds of the kernel boot time); nullopt when it
  // cannot be read.
  std::function<std::optional<std::string>()> boot;
  // Moves a corrupt record aside; true when it did.
  std::function<bool()> quarantineCorrupt;
  // The environment that legacy marks are attributed to.
  std::string provenanceEnv;

  // The store over `stateDir`/witness_record_v1.json.
  static BeaconWitnessStore production(const std::string &stateDir, std::string provenanceEnv,
                                       std::shared_ptr<const platform::Clocks> clocks,
                                       log::Sink log);

  // The boot id the clocks give.
  static std::optional<std::string> bootId(const platform::Clocks &clocks);

  // The file protocol, for the production closures and the tests.
  static BeaconWitnessRead parseRead(const std::string &recordPath, const log::Sink &log);
  static BeaconWitnessResult fileCommit(const std::string &recordPath,
                                        const BeaconWitnessMutation::Any &mutation,
                                        std::int64_t expectedGeneration,
                                        const std::string &provenanceEnv, double wallNow,
                                        const log::Sink &log);
  // Ten non-blocking tries, 10 ms apart.
  static std::optional<files::FileLock> acquireLock(const std::string &dir);
  // Removes temporaries of crashed commits older than `olderThan` seconds.
  static void sweepOrphanTmp(const std::string &dir, double olderThan, double wallNow);
  // Moves the record aside under a new unique name when, and only when, it
  // does not decode.
  static bool quarantineCorruptRecord(const std::string &recordPath, double wallNow,
                                      const log::Sink &log);
};

} // namespace qm
