#pragma once

#include "base/files/AtomicFile.h"
#include "base/log/LogLine.h"
#include "daemon/dns/FilterState.h"

#include <cstdint>
#include <string>

namespace qm {

// Writes filter_state.json whole: a fresh temporary file in the state
// directory, flushed, then renamed over the old file, so a reader sees the old
// or the new file, never a partial one. Writers in any process serialise on an
// advisory lock beside the file.
namespace FilterStateWriter {

inline constexpr const char *kFileName = "filter_state.json";
inline constexpr const char *kTempPrefix = ".filter_state.json.tmp.";
inline constexpr const char *kLockFileName = ".filter_state.json.lock";
// The room kept beside the file for a policy that grows while another
// account holds every free block and inode: 10,000 more domains, at 256
// bytes each (a name at its longest, or a common name and its addresses),
// twice over, so the renewals after such a change need no room either.
inline constexpr std::uint64_t kRoomDomains = 10'000;
inline constexpr std::uint64_t kRoomBytes = 2 * kRoomDomains * 256;

// True when the new file is in place. Every failure leaves the previous file
// untouched and is reported with an "ENFORCEMENT-HEALTH: " line.
bool write(const FilterState &state, const std::string &directory,
           const log::Sink &log = log::stderrSink());
// The same for a state already encoded as the file's text.
bool writeText(const std::string &text, const std::string &directory,
               const log::Sink &log = log::stderrSink());
// The same for a text handed on a run at a time, written as it comes.
bool writeRuns(const files::Producer &text, const std::string &directory,
               const log::Sink &log = log::stderrSink());

// The state removal leaves behind: nothing enforced and no lease to wait for.
// It is never renewed, so write() of it leaves no spare beside it.
const FilterState &emptyTerminal();

// Removes the spare and the room kept beside the file, once nothing will
// renew it.
void dropSpare(const std::string &directory);

// True when the file at `path` holds the EMPTY terminal state (floor lists
// are not examined).
bool isEmptyTerminal(const std::string &path);

} // namespace FilterStateWriter
} // namespace qm
