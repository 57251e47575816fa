#pragma once

#include "platform/LogFiles.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// What the daemon's log could not write, kept where a full disk cannot
// refuse it (a small file on a memory file system only root can write, its
// room taken whole when it is made), so that it outlives the process that
// lost the lines: each process's count of lines lost, its start-up line and
// the latest health lines the disk refused. Whichever daemon next finds room
// in the log writes them there and lets them go.
//
// One daemon runs at a time (it holds its instance lock before its log is
// installed), so every record but the process's own is a dead process's.
// Each record is one slot, written whole by one write within a page: a
// process killed at any point leaves every slot as it was before or after
// that write. What was written to the log and not yet let go here is told
// again, never lost.
class LostLinesLedger {
public:
  static constexpr std::size_t slotSize = 512;
  static constexpr std::size_t processSlots = 32;
  static constexpr std::size_t healthSlots = 32;
  // The slot of processes folded together when every process slot is taken.
  static constexpr std::size_t slotCount = 1 + processSlots + healthSlots;
  static constexpr std::size_t fileSize = slotSize * slotCount;
  static constexpr mode_t fileMode = 0600;

  // The ledger at `path` for the process `pid`, started at `startNs` (wall
  // clock); made with its whole room when missing. When the file cannot be
  // opened or made, the ledger is kept in memory only and says so once in
  // the text it has to tell.
  static std::unique_ptr<LostLinesLedger> open(platform::LogFiles &files, const std::string &path,
                                               std::int64_t pid, std::int64_t startNs);

  // The process's start-up line as stamped, kept until it is written.
  void keepStartupLine(std::string_view record);
  void startupLineWritten();
  // A line the log refused with `error`; a health line is kept too.
  void lost(std::string_view record, bool health, int error);

  // Whether there is anything to tell.
  bool pending() const { return pending_; }
  // The lines to write before the next one: those kept, and how many lines
  // each process lost. `stamped` makes a line of text; `stampOf` formats a
  // wall-clock time as the log's stamps are.
  std::string pendingText(const std::function<std::string(std::string_view)> &stamped,
                          const std::function<std::string(std::int64_t)> &stampOf) const;
  // pendingText() was written whole: let go of what it told.
  void told();

  struct Slot {
    enum class Kind : std::uint32_t { empty = 0, process = 1, health = 2, folded = 3 };
    Kind kind = Kind::empty;
    std::uint32_t error = 0;
    std::uint64_t sequence = 0;
    std::int64_t pid = 0;
    std::int64_t startNs = 0;
    std::uint64_t lost = 0;
    std::uint64_t healthLost = 0;
    std::uint64_t told = 0;
    std::uint64_t healthTold = 0;
    // Folded slot: processes folded, and those whose start-up line was lost.
    std::uint64_t processes = 0;
    std::uint64_t startupLinesLost = 0;
    bool startupWritten = false;
    // A stamped record, newline included, cut to fit.
    std::string text;
    // Its bytes did not check out: told once, then cleared.
    bool unreadable = false;
  };
  static constexpr std::size_t textCapacity = slotSize - 100;
  // The slot's bytes, and the slot those bytes hold (unreadable when they do
  // not check out; empty when all zero).
  static std::string encode(const Slot &slot);
  static Slot decode(std::string_view bytes);

private:
  LostLinesLedger(std::unique_ptr<platform::LogFiles::File> file, std::vector<Slot> slots,
                  std::int64_t pid, std::int64_t startNs, int openError);
  void write(std::size_t index);
  void claimOwnSlot(std::int64_t pid, std::int64_t startNs);
  bool hasSomethingToTell(const Slot &slot, bool own) const;
  void updatePending();

  std::unique_ptr<platform::LogFiles::File> file_;
  std::vector<Slot> slots_;
  std::size_t own_ = 0;
  std::uint64_t nextSequence_ = 1;
  int openError_ = 0;
  bool openErrorTold_ = false;
  bool pending_ = false;
};

} // namespace qm
