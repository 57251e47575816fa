// Loading and saving state.json.
#include "daemon/core/BlockingState.h"

#include "base/files/AtomicFile.h"
#include "base/files/MoveAside.h"
#include "base/files/SpareReplace.h"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace qm {

namespace {

namespace fs = std::filesystem;

// Far above any real state (lists of domains, addresses and sessions); a
// larger file is treated as unreadable rather than read into memory.
constexpr std::size_t kMaxStateFileBytes = 64 * 1024 * 1024;
constexpr mode_t kStateFileMode = 0600;
// The room kept beside the file for a policy that grows while another
// account holds every free block and inode: 10,000 more domains at 512 bytes
// each (a name in its lists and its addresses, pretty-printed), twice over,
// so the saves after such a change need no room either.
constexpr std::uint64_t kStateFileRoomBytes = 2 * 10'000 * 512;

void createParentDirectory(const std::string &path) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    fs::create_directories(parent, ignored);
  }
}

// Keeps an unusable state.json for inspection instead of letting the next save
// replace it.
void moveAsideCorrupt(const std::string &statePath, const platform::Clocks &clocks,
                      const log::Sink &log) {
  const auto seconds = static_cast<std::int64_t>(clocks.wallNs() / 1'000'000'000);
  if (auto moved = files::moveAside(statePath, "corrupt", seconds)) {
    log("ENFORCEMENT-HEALTH state.json moved aside path=" + statePath + " to=" + *moved);
  } else {
    log("ENFORCEMENT-HEALTH state.json could NOT be moved aside path=" + statePath +
        " (the next save replaces it)");
  }
}

// Drops open request ids of bundles that already have a loaded session, and
// confirmed-closed app sessions that lack the epoch their kill obligation
// needs.
void pruneLoaded(BlockingState &state) {
  if (state.autoTrackOpenRequestIds && !state.autoTrackOpenRequestIds->empty()) {
    for (const auto &session : state.autoTrackSessions) {
      state.autoTrackOpenRequestIds->erase(session.bundleId);
    }
    if (state.autoTrackOpenRequestIds->empty()) {
      state.autoTrackOpenRequestIds.reset();
    }
  }
  std::erase_if(state.autoTrackSessions, [](const AutoTrackSessionState &s) {
    return s.closeConfirmed.value_or(false) && !s.reblockEpoch;
  });
}

// Streams the state's text into a durable replace of `path`: the file is
// written every poll, and its text, mostly thousands of names, is never held
// whole. The replace reuses the file kept beside it, so no poll needs a new
// inode, and one that grows lands in the room kept beside it when the disk
// has none.
Status writeStateFile(const BlockingState &state, const std::string &path) {
  return files::replaceThroughSpare(
      path,
      [&state](const files::WriteRun &write) {
        json::TextStream out(write);
        state.encodeTo(out);
        out.flush();
      },
      kStateFileMode, nullptr, kStateFileRoomBytes);
}

} // namespace

BlockingState BlockingState::load(const std::string &statePath, const platform::Clocks &clocks,
                                  const log::Sink &log) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(statePath, ec);
  if (status.type() == fs::file_type::not_found) {
    return BlockingState();
  }
  auto bytes = files::readFile(statePath, kMaxStateFileBytes, files::Links::refuse);
  if (!bytes) {
    log("ENFORCEMENT-HEALTH state.json unreadable path=" + statePath +
        ": booting on DEFAULTS (token, latch and block lists lost until the next sync)");
    moveAsideCorrupt(statePath, clocks, log);
    return BlockingState();
  }
  std::vector<std::string> droppedWebSessions;
  auto state = decode(*bytes, &droppedWebSessions);
  if (!state) {
    log("ENFORCEMENT-HEALTH state.json decode FAILED path=" + statePath +
        " bytes=" + std::to_string(bytes->size()) +
        ": booting on DEFAULTS (token, latch and block lists lost until the next sync)");
    moveAsideCorrupt(statePath, clocks, log);
    return BlockingState();
  }
  for (const auto &row : droppedWebSessions) {
    log("ENFORCEMENT-HEALTH state.json webSessions " + log::escapeOutside(row) +
        " path=" + statePath + ": DROPPED alone, the rest of the state kept");
  }
  pruneLoaded(*state);
  return std::move(*state);
}

void BlockingState::save(const std::string &statePath, const FilterProjection &writeFilterState,
                         const log::Sink &log) const {
  createParentDirectory(statePath);
  if (writeFilterState) {
    writeFilterState(*this, statePath);
  }
  for (const auto &key : nonFiniteKeys()) {
    log("ENFORCEMENT-HEALTH state.json non-finite " + key +
        (key == "activeTaskEarnRate" ? " left out" : " written as its fresh-state value") +
        " path=" + statePath);
  }
  Status written = writeStateFile(*this, statePath);
  if (!written) {
    log("ENFORCEMENT-HEALTH state.json write FAILED path=" + statePath + ": " + written.message() +
        " (previous file kept; the next save retries)");
  }
}

bool BlockingState::writeChecked(const BlockingState &state, const std::string &path) {
  createParentDirectory(path);
  return writeStateFile(state, path).isOk();
}

} // namespace qm
