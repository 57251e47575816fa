#include "daemon/core/LostLinesLedger.h"

#include "daemon/core/LogPump.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/fakes/FakeLogFiles.h"
#include "platform/fakes/FakeUsers.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace qm {
namespace {

const std::string logPath = "daemon.log";
const std::string ledgerPath = "daemon.log-lost";
const std::string noRoom = std::strerror(ENOSPC);
constexpr std::int64_t firstStartNs = 1'769'847'302'417'000'000;

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Daemons one after another on one disk: each its own pump over the same
// files, its ledger at the same path, started a second after the last.
class Daemons {
public:
  Daemons() { clocks->setWallNs(firstStartNs); }

  std::unique_ptr<LogPump> start() {
    auto pump = LogPump::open(logPath, clocks, files, platform::FakeUsers());
    EXPECT_NE(pump, nullptr);
    if (pump) {
      pump->keepLostLinesIn(LostLinesLedger::open(*files, ledgerPath, nextPid++, clocks->wallNs()),
                            "QuillmarchDaemon starting");
    }
    return pump;
  }

  // A daemon's life on a disk that takes nothing: its start-up line, two
  // more and a health line, all refused.
  void liveOnAFullDisk() {
    auto pump = start();
    files->room = 0;
    pump->emit("QuillmarchDaemon starting (" + std::to_string(nextPid - 1) + ")");
    pump->emit("an ordinary line");
    pump->emit("ENFORCEMENT-HEALTH: state.json write FAILED (" + std::to_string(nextPid - 1) + ")");
    pump->emit("another ordinary line");
    clocks->setWallNs(clocks->wallNs() + 1'000'000'000);
  }

  std::string log() const { return files->text(logPath); }

  std::shared_ptr<platform::FakeClocks> clocks = std::make_shared<platform::FakeClocks>();
  std::shared_ptr<platform::FakeLogFiles> files = std::make_shared<platform::FakeLogFiles>();
  std::int64_t nextPid = 101;
};

// A daemon killed on a full disk: the next one, with room, writes its
// start-up line and health line as first stamped and how many lines it lost.
TEST(LostLinesLedgerTest, TheNextDaemonWithRoomTellsWhatAnEarlierOneCouldNotWrite) {
  Daemons daemons;
  daemons.liveOnAFullDisk();
  EXPECT_EQ(daemons.log(), "");

  daemons.files->room.reset();
  daemons.clocks->setWallNs(firstStartNs + 60'000'000'000);
  auto next = daemons.start();
  next->emit("QuillmarchDaemon starting (102)");
  const std::string stampA = "[2026-01-31T08:15:02.417Z] ";
  const std::string stampB = "[2026-01-31T08:16:02.417Z] ";
  EXPECT_EQ(daemons.log(),
            stampB +
                "daemon log: lines kept while the log could not be written, as first stamped:\n" +
                stampA + "QuillmarchDaemon starting (101)\n" + stampA +
                "ENFORCEMENT-HEALTH: state.json write FAILED (101)\n" + stampB +
                "daemon log: 4 lines could not be written (" + noRoom +
                ") by the daemon started at 2026-01-31T08:15:02.417Z (pid 101), 1 of them "
                "enforcement-health\n" +
                stampB + "QuillmarchDaemon starting (102)\n");

  // Told once: a third daemon has nothing more to say of the first.
  next.reset();
  const std::string before = daemons.log();
  auto third = daemons.start();
  third->emit("QuillmarchDaemon starting (103)");
  EXPECT_EQ(daemons.log().substr(before.size()), stampB + "QuillmarchDaemon starting (103)\n");
}

// Twenty restarts on a full disk and then room: every start-up line is in
// the log, and how many lines each daemon lost. More restarts than the
// ledger has records for fold the oldest into one count, never lose it.
TEST(LostLinesLedgerTest, RestartsOnAFullDiskKeepEveryStartUpLineAndEachOnesCount) {
  struct Case {
    int restarts;
    std::size_t startUpLines;
    std::string folded;
  };
  const std::vector<Case> cases = {
      {20, 20, ""},
      {40, 31,
       "daemon log: 36 lines could not be written by 9 earlier daemons whose records did not fit, "
       "9 of them enforcement-health; 9 of their start-up lines are lost"},
  };
  for (const auto &c : cases) {
    Daemons daemons;
    for (int i = 0; i < c.restarts; ++i) {
      daemons.liveOnAFullDisk();
    }
    daemons.files->room.reset();
    auto withRoom = daemons.start();
    withRoom->emit("QuillmarchDaemon starting (with room)");
    const std::string log = daemons.log();
    std::size_t startUps = 0;
    for (int i = 0; i < c.restarts; ++i) {
      startUps +=
          occurrences(log, "] QuillmarchDaemon starting (" + std::to_string(101 + i) + ")\n");
    }
    EXPECT_EQ(startUps, c.startUpLines) << c.restarts << "\n" << log;
    EXPECT_EQ(occurrences(log, "daemon log: 4 lines could not be written (" + noRoom + ") by "),
              c.startUpLines)
        << c.restarts;
    if (!c.folded.empty()) {
      EXPECT_EQ(occurrences(log, c.folded), 1u) << log;
    }
    EXPECT_EQ(occurrences(log, "QuillmarchDaemon starting (with room)"), 1u);
  }
}

// Killed at any write, a daemon on a full disk loses no count and no kept
// line: the next daemon with room tells every refusal that was counted
// before the kill, at least once, and the start-up line once it was kept.
// A kill between a line written and its refusal being counted is the one
// loss, as for every line still in the pipe when a process is killed.
TEST(LostLinesLedgerTest, AKillAtEveryWriteLosesNoCountOrKeptLine) {
  // The writes of one daemon's life: made, three lines refused, then room
  // and the refusals told.
  const auto life = [](Daemons &daemons) {
    auto pump = daemons.start();
    daemons.files->room = 0;
    pump->emit("QuillmarchDaemon starting (101)");
    pump->emit("ENFORCEMENT-HEALTH: state.json write FAILED");
    pump->emit("an ordinary line");
    daemons.files->room.reset();
    pump->emit("room again");
  };
  Daemons whole;
  life(whole);
  const std::vector<std::string> writes = whole.files->writes;
  ASSERT_GE(writes.size(), 10u);

  struct Seen {
    std::size_t killedAfter;
    std::string write;
    std::size_t startUpLines;
    std::size_t healthLines;
    std::string counted;
  };
  std::vector<Seen> table;
  for (std::size_t kill = 0; kill <= writes.size(); ++kill) {
    Daemons daemons;
    daemons.files->writesLeft = kill;
    life(daemons);
    daemons.files->writesLeft.reset();
    daemons.files->room.reset();
    auto next = daemons.start();
    next->emit("QuillmarchDaemon starting (102)");
    const std::string log = daemons.log();
    std::string counted;
    for (const std::string marker : {"3 lines", "2 lines", "1 lines"}) {
      if (occurrences(log, "daemon log: " + marker + " could not be written") > 0) {
        counted += (counted.empty() ? "" : "+") + marker.substr(0, 1);
      }
    }
    table.push_back({kill, kill == 0 ? "(none)" : writes[kill - 1],
                     occurrences(log, "] QuillmarchDaemon starting (101)\n"),
                     occurrences(log, "] ENFORCEMENT-HEALTH: state.json write FAILED\n"), counted});
  }
  std::ostringstream shown;
  shown << "killed after | last write done | start-up lines | health lines | counts told\n";
  for (const auto &row : table) {
    shown << row.killedAfter << " | " << row.write << " | " << row.startUpLines << " | "
          << row.healthLines << " | " << (row.counted.empty() ? "-" : row.counted) << "\n";
  }
  std::cout << shown.str();

  // Each refusal counted before the kill is told; each kept line is written.
  for (std::size_t kill = 0; kill <= writes.size(); ++kill) {
    const auto done = std::vector<std::string>(writes.begin(), writes.begin() + kill);
    std::size_t ledgerWrites = 0;
    for (const auto &write : done) {
      ledgerWrites += write.starts_with(ledgerPath + " at ") ? 1 : 0;
    }
    // Written at making (its room), own slot claimed, then the start-up
    // line kept: from the third ledger write on, the line is never lost.
    if (ledgerWrites >= 3) {
      EXPECT_GE(table[kill].startUpLines, 1u) << shown.str();
    }
    if (kill == writes.size()) {
      EXPECT_EQ(table[kill].startUpLines, 1u) << shown.str();
      EXPECT_EQ(table[kill].healthLines, 1u) << shown.str();
      EXPECT_EQ(table[kill].counted, "3") << shown.str();
    }
    EXPECT_LE(table[kill].startUpLines, 2u) << shown.str();
  }
}

// A slot that does not check out (a torn or foreign write) is told as such
// and let go; a sound one reads back as written.
TEST(LostLinesLedgerTest, SlotsReadBackAsWrittenAndABadOneIsToldNotTrusted) {
  LostLinesLedger::Slot slot;
  slot.kind = LostLinesLedger::Slot::Kind::process;
  slot.sequence = 7;
  slot.pid = 4242;
  slot.startNs = firstStartNs;
  slot.lost = 12;
  slot.healthLost = 3;
  slot.error = ENOSPC;
  slot.text = "[2026-01-31T08:15:02.417Z] QuillmarchDaemon starting\n";
  const std::string bytes = LostLinesLedger::encode(slot);
  ASSERT_EQ(bytes.size(), LostLinesLedger::slotSize);
  const auto back = LostLinesLedger::decode(bytes);
  EXPECT_FALSE(back.unreadable);
  EXPECT_EQ(back.pid, 4242);
  EXPECT_EQ(back.lost, 12u);
  EXPECT_EQ(back.text, slot.text);

  std::string flipped = bytes;
  flipped[40] ^= 1;
  EXPECT_TRUE(LostLinesLedger::decode(flipped).unreadable);
  EXPECT_FALSE(LostLinesLedger::decode(std::string(LostLinesLedger::slotSize, '\0')).unreadable);

  // A long line is cut whole, still one line.
  slot.text = "[2026-01-31T08:15:02.417Z] " + std::string(1000, 'x') + "\n";
  const auto cut = LostLinesLedger::decode(LostLinesLedger::encode(slot)).text;
  EXPECT_LE(cut.size(), LostLinesLedger::textCapacity);
  EXPECT_TRUE(cut.ends_with("…\n"));

  Daemons daemons;
  daemons.start().reset();
  daemons.files->files.at(ledgerPath)->bytes[LostLinesLedger::slotSize + 40] ^= 1;
  auto pump = daemons.start();
  pump->emit("QuillmarchDaemon starting");
  EXPECT_EQ(occurrences(daemons.log(), "daemon log: a record of lines lost could not be read"), 1u);
}

// Where the ledger cannot be made, lines lost are still counted for the
// process, and the log says the count does not outlive it.
TEST(LostLinesLedgerTest, WithoutItsFileTheCountIsThisProcesssAndTheLogSaysSo) {
  Daemons daemons;
  daemons.files->refusedOpens[ledgerPath] = ENOSPC;
  auto pump = daemons.start();
  daemons.files->room = 0;
  pump->emit("refused");
  daemons.files->room.reset();
  pump->emit("after");
  const std::string log = daemons.log();
  EXPECT_EQ(occurrences(log, "their ledger could not be kept (" + noRoom + ")"), 1u) << log;
  EXPECT_EQ(occurrences(log, "daemon log: 1 lines could not be written (" + noRoom + ")\n"), 1u)
      << log;
}

} // namespace
} // namespace qm
