/*
 * Keeps, in a file of fixed-size slots that outlives the process, how many log lines could not be
 * written and the text of those worth keeping. Slot 0 holds counts folded from older processes,
 * the next processSlots one process each, and the rest single health lines. open() decodes them
 * and claims a slot for this process; the calls made while logging then update memory and file
 * together. pendingText() words what is untold and changes nothing; told() marks it, with no
 * lost() allowed in between.
 */
#include "daemon/core/LostLinesLedger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qm {

namespace {

using Slot = LostLinesLedger::Slot;
using Kind = Slot::Kind;

constexpr std::string_view magic = "QMLL";
// The last fixed field, the text length, takes bytes 88 and 89. Moving an offset here or in
// encode() breaks the reading of records already on disk.
constexpr std::size_t textOffset = 96;
constexpr std::size_t checksumOffset = LostLinesLedger::slotSize - 4;
constexpr std::size_t textRoom = checksumOffset - textOffset;
static_assert(LostLinesLedger::textCapacity <= textRoom);
// A slot never straddles a page, so one write of it is never cut by a kill.
static_assert(4096 % LostLinesLedger::slotSize == 0);

// T alone sets how many bytes are written, so callers cast to the width decode() reads there.
// Bytes keep the machine's own order.
template <typename T> void put(std::string &bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T> T get(std::string_view bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// 32-bit FNV-1a, wrapping by unsigned arithmetic. It covers everything before the checksum field,
// unused bytes included.
std::uint32_t checksum(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (const unsigned char byte : bytes) {
    hash = (hash ^ byte) * 16777619u;
  }
  return hash;
}

// The record cut to the slot's room at a character's start, still one line.
std::string fitted(std::string_view record) {
  if (record.size() <= LostLinesLedger::textCapacity) {
    return std::string(record);
  }
  // The cut drops the record's own newline, so the ending, whose bytes are set aside from the
  // capacity, restores it.
  const std::string_view ending = "…\n";
  std::size_t cut = LostLinesLedger::textCapacity - ending.size();
  // record[cut] is the first byte dropped; a continuation byte there means a split character. With
  // a three-byte character starting at cut - 2, the loop steps back two and drops it whole.
  while (cut > 0 && (static_cast<unsigned char>(record[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(record.substr(0, cut)) + std::string(ending);
}

std::string errorText(std::uint32_t error) {
  return std::strerror(error == 0 ? ENOSPC : static_cast<int>(error));
}

std::string healthPart(std::uint64_t health) {
  return health == 0 ? std::string()
                     : ", " + std::to_string(health) + " of them enforcement-health";
}

} // namespace

std::string LostLinesLedger::encode(const Slot &slot) {
  std::string bytes(slotSize, '\0');
  // An empty slot is stored as zeros, like the room open() adds to a short file. One marked
  // unreadable must not leave here, or it would read back as empty.
  if (slot.kind == Kind::empty && !slot.unreadable) {
    return bytes;
  }
  bytes.replace(0, magic.size(), magic);
  put(bytes, 4, static_cast<std::uint32_t>(slot.kind));
  put(bytes, 8, slot.error);
  put(bytes, 12, static_cast<std::uint32_t>(slot.startupWritten ? 1 : 0));
  put(bytes, 16, slot.sequence);
  put(bytes, 24, slot.pid);
  put(bytes, 32, slot.startNs);
  put(bytes, 40, slot.lost);
  put(bytes, 48, slot.healthLost);
  put(bytes, 56, slot.told);
  put(bytes, 64, slot.healthTold);
  put(bytes, 72, slot.processes);
  put(bytes, 80, slot.startupLinesLost);
  const std::string text = fitted(slot.text);
  put(bytes, 88, static_cast<std::uint16_t>(text.size()));
  bytes.replace(textOffset, text.size(), text);
  put(bytes, checksumOffset, checksum(std::string_view(bytes).substr(0, checksumOffset)));
  return bytes;
}

Slot LostLinesLedger::decode(std::string_view bytes) {
  Slot slot;
  if (bytes.size() != slotSize) {
    slot.unreadable = true;
    return slot;
  }
  // Zeros are a slot never used or cleared by told(). The magic check below would call them
  // unreadable, so this comes first.
  if (std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == '\0'; })) {
    return slot;
  }
  const auto kind = get<std::uint32_t>(bytes, 4);
  const auto textLength = get<std::uint16_t>(bytes, 88);
  // No field is taken from a slot that fails here, so damage never reaches the counts. The kind is
  // checked before its cast and the length before it cuts the text.
  if (bytes.substr(0, magic.size()) != magic ||
      get<std::uint32_t>(bytes, checksumOffset) != checksum(bytes.substr(0, checksumOffset)) ||
      kind < 1 || kind > 3 || textLength > textCapacity) {
    slot.unreadable = true;
    return slot;
  }
  slot.kind = static_cast<Kind>(kind);
  slot.error = get<std::uint32_t>(bytes, 8);
  slot.startupWritten = (get<std::uint32_t>(bytes, 12) & 1) != 0;
  slot.sequence = get<std::uint64_t>(bytes, 16);
  slot.pid = get<std::int64_t>(bytes, 24);
  slot.startNs = get<std::int64_t>(bytes, 32);
  slot.lost = get<std::uint64_t>(bytes, 40);
  slot.healthLost = get<std::uint64_t>(bytes, 48);
  slot.told = get<std::uint64_t>(bytes, 56);
  slot.healthTold = get<std::uint64_t>(bytes, 64);
  slot.processes = get<std::uint64_t>(bytes, 72);
  slot.startupLinesLost = get<std::uint64_t>(bytes, 80);
  slot.text = std::string(bytes.substr(textOffset, textLength));
  return slot;
}

// Never returns null: when the file cannot be opened, extended or read, the ledger works in memory
// for this process alone and tells why through openError_.
std::unique_ptr<LostLinesLedger> LostLinesLedger::open(platform::LogFiles &files,
                                                       const std::string &path, std::int64_t pid,
                                                       std::int64_t startNs) {
  std::vector<Slot> slots(slotCount);
  auto opened = files.open(path, platform::LogFiles::Open::records, fileMode);
  int error = opened.error;
  if (opened.file && !opened.file->isRegular()) {
    opened.file.reset();
    error = EINVAL;
  }
  if (opened.file) {
    opened.file->changeMode(fileMode);
    // Its room is taken whole now: no later write of a slot needs more.
    const std::uint64_t size = opened.file->size();
    // Only the missing tail is added, so slots already there stay. Bytes past fileSize in a longer
    // file are not read.
    if (size < fileSize) {
      error = opened.file->writeAt(size, std::string(fileSize - size, '\0'));
    }
    const auto bytes = error == 0 ? opened.file->readAt(0, fileSize) : std::nullopt;
    if (!bytes) {
      opened.file.reset();
      error = error == 0 ? EIO : error;
    } else {
      for (std::size_t i = 0; i < slotCount; ++i) {
        slots[i] = decode(std::string_view(*bytes).substr(i * slotSize, slotSize));
      }
    }
  }
  return std::unique_ptr<LostLinesLedger>(
      new LostLinesLedger(std::move(opened.file), std::move(slots), pid, startNs, error));
}

LostLinesLedger::LostLinesLedger(std::unique_ptr<platform::LogFiles::File> file,
                                 std::vector<Slot> slots, std::int64_t pid, std::int64_t startNs,
                                 int openError)
    : file_(std::move(file)), slots_(std::move(slots)), openError_(file_ ? 0 : openError) {
  // nextSequence_ must pass every sequence on disk before claimOwnSlot() draws from it, or new
  // records would sort among old ones. updatePending() in turn needs the own_ set there.
  for (const Slot &slot : slots_) {
    nextSequence_ = std::max(nextSequence_, slot.sequence + 1);
  }
  claimOwnSlot(pid, startNs);
  updatePending();
}

void LostLinesLedger::write(std::size_t index) {
  if (file_) {
    file_->writeAt(index * slotSize, encode(slots_[index]));
  }
}

void LostLinesLedger::claimOwnSlot(std::int64_t pid, std::int64_t startNs) {
  const auto first = slots_.begin() + 1;
  const auto last = first + static_cast<std::ptrdiff_t>(processSlots);
  // A slot that could not be read may have the empty kind too, but it is still to be told, so it
  // is not free.
  auto slot = std::find_if(first, last,
                           [&](const Slot &s) { return s.kind == Kind::empty && !s.unreadable; });
  if (slot == last) {
    // Every slot holds a process not yet told: the oldest is folded into the
    // counts of earlier processes, written first, so a kill between the two
    // writes tells it twice rather than never.
    slot = std::min_element(first, last,
                            [](const Slot &a, const Slot &b) { return a.sequence < b.sequence; });
    Slot &folded = slots_[0];
    if (folded.kind != Kind::folded) {
      folded = Slot{};
      folded.kind = Kind::folded;
    }
    folded.sequence = nextSequence_++;
    if (!slot->unreadable) {
      folded.processes += 1;
      // Only the untold part moves over: lost 7 with told 5 adds 2. The min() keeps the unsigned
      // difference from wrapping below 0.
      folded.lost += slot->lost - std::min(slot->lost, slot->told);
      folded.healthLost += slot->healthLost - std::min(slot->healthLost, slot->healthTold);
      folded.startupLinesLost += !slot->startupWritten && !slot->text.empty() ? 1 : 0;
    }
    write(0);
  }
  own_ = static_cast<std::size_t>(slot - slots_.begin());
  Slot mine;
  mine.kind = Kind::process;
  mine.sequence = nextSequence_++;
  mine.pid = pid;
  mine.startNs = startNs;
  *slot = mine;
  write(own_);
}

// LogPump calls this before it tries the log file, so a process killed in between leaves the line
// for a later one to tell. startupLineWritten() then withdraws it.
void LostLinesLedger::keepStartupLine(std::string_view record) {
  Slot &mine = slots_[own_];
  mine.text = fitted(record);
  mine.startupWritten = false;
  write(own_);
  updatePending();
}

void LostLinesLedger::startupLineWritten() {
  slots_[own_].startupWritten = true;
  write(own_);
  updatePending();
}

// Each loss overwrites the error, so the notice names the latest cause. A health line is counted
// here and its text also kept in a slot of its own.
void LostLinesLedger::lost(std::string_view record, bool health, int error) {
  Slot &mine = slots_[own_];
  ++mine.lost;
  mine.healthLost += health ? 1 : 0;
  mine.error = static_cast<std::uint32_t>(error);
  write(own_);
  if (health) {
    const auto first = slots_.begin() + 1 + static_cast<std::ptrdiff_t>(processSlots);
    auto slot = std::find_if(first, slots_.end(),
                             [](const Slot &s) { return s.kind == Kind::empty && !s.unreadable; });
    if (slot == slots_.end()) {
      // The newest health lines matter most; the oldest stays counted.
      slot = std::min_element(first, slots_.end(),
                              [](const Slot &a, const Slot &b) { return a.sequence < b.sequence; });
    }
    Slot kept;
    kept.kind = Kind::health;
    kept.sequence = nextSequence_++;
    kept.text = fitted(record);
    *slot = kept;
    write(static_cast<std::size_t>(slot - slots_.begin()));
  }
  // This process's count has just passed told, so no scan is needed.
  pending_ = true;
}

// updatePending(), pendingText() and told() share this one rule; if they differed, told() could
// clear a slot whose text was never given.
bool LostLinesLedger::hasSomethingToTell(const Slot &slot, bool own) const {
  if (slot.unreadable) {
    return true;
  }
  switch (slot.kind) {
  case Kind::empty:
    return false;
  case Kind::process:
    // The process's own start-up line is its to write, unless it was lost.
    return slot.lost > slot.told || (!own && !slot.startupWritten && !slot.text.empty());
  case Kind::health:
  case Kind::folded:
    return true;
  }
  return false;
}

void LostLinesLedger::updatePending() {
  pending_ = (openError_ != 0 && !openErrorTold_);
  for (std::size_t i = 0; i < slots_.size() && !pending_; ++i) {
    pending_ = hasSomethingToTell(slots_[i], i == own_);
  }
}

std::string
LostLinesLedger::pendingText(const std::function<std::string(std::string_view)> &stamped,
                             const std::function<std::string(std::int64_t)> &stampOf) const {
  std::string text;
  if (openError_ != 0 && !openErrorTold_) {
    text += stamped("daemon log: lines lost are counted for this process only: their ledger "
                    "could not be kept (" +
                    errorText(static_cast<std::uint32_t>(openError_)) + ")");
  }
  // Kept lines first, in the order they came, each with its first stamp.
  std::vector<const Slot *> kept;
  std::vector<const Slot *> counted;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot &slot = slots_[i];
    if (!hasSomethingToTell(slot, i == own_)) {
      continue;
    }
    // A process with both an unwritten start-up line and losses is in both lists: its text comes
    // first, its number later. A health slot adds no line to the second, since its loss is in its
    // process's count.
    if ((slot.kind == Kind::health || (slot.kind == Kind::process && !slot.startupWritten)) &&
        !slot.text.empty()) {
      kept.push_back(&slot);
    }
    counted.push_back(&slot);
  }
  const auto bySequence = [](const Slot *a, const Slot *b) { return a->sequence < b->sequence; };
  std::sort(kept.begin(), kept.end(), bySequence);
  std::sort(counted.begin(), counted.end(), bySequence);
  if (!kept.empty()) {
    text += stamped("daemon log: lines kept while the log could not be written, as first stamped:");
    for (const Slot *slot : kept) {
      text += slot->text;
    }
  }
  for (const Slot *slot : counted) {
    if (slot->unreadable) {
      text += stamped("daemon log: a record of lines lost could not be read");
      continue;
    }
    // told() raises told to lost and resets neither, so this is the loss since the last notice:
    // lost 5, told 2 gives 3.
    const std::uint64_t lost = slot->lost - std::min(slot->lost, slot->told);
    const std::uint64_t health = slot->healthLost - std::min(slot->healthLost, slot->healthTold);
    if (slot->kind == Kind::folded) {
      text += stamped("daemon log: " + std::to_string(lost) + " lines could not be written by " +
                      std::to_string(slot->processes) +
                      " earlier daemons whose records did not fit" + healthPart(health) + "; " +
                      std::to_string(slot->startupLinesLost) + " of their start-up lines are lost");
    } else if (slot->kind == Kind::process && lost > 0) {
      const bool mine = slot == &slots_[own_];
      text += stamped("daemon log: " + std::to_string(lost) + " lines could not be written (" +
                      errorText(slot->error) + ")" +
                      (mine ? std::string()
                            : " by the daemon started at " + stampOf(slot->startNs) + " (pid " +
                                  std::to_string(slot->pid) + ")") +
                      healthPart(health));
    }
  }
  return text;
}

// Comes after the notice is in the log, so a kill between the two repeats the notice in a later
// process instead of losing it.
void LostLinesLedger::told() {
  openErrorTold_ = openErrorTold_ || openError_ != 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot &slot = slots_[i];
    if (!hasSomethingToTell(slot, i == own_)) {
      continue;
    }
    if (i == own_) {
      // Its start-up line was told only when it had been lost.
      slot.startupWritten = slot.startupWritten || !slot.text.empty();
      slot.told = slot.lost;
      slot.healthTold = slot.healthLost;
    } else {
      // Other processes' records, health lines and folded counts are done with once told, and
      // clearing them frees their slots. The own slot stays claimed.
      slot = Slot{};
    }
    write(i);
  }
  pending_ = false;
}

} // namespace qm
