/*
 * Runs the queue against real files in a temporary folder, one folder per test. The fixture passes
 * in a writer that counts calls and can fail on demand, and a sink that collects log lines, so
 * tests can check what was kept in memory, what reached the disk and what was logged. Building a
 * second queue on the same path stands in for a restart: comparing its items with the first
 * queue's shows that the file is up to date.
 */
#include "lock-in/LockInQueue.h"

#include "base/files/AtomicFile.h"
#include "support/SyncedFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Only the values that drive merging and removal are parameters. The rest is fixed, so two calls
// with the same arguments give equal observations, and reason, startNs and the user id stay unset.
LockInObservation observation(const std::string &episode, LockInKind kind = LockInKind::offOpen,
                              std::optional<std::int64_t> awakeMs = std::nullopt,
                              const std::string &boot = "boot-1") {
  LockInObservation o;
  o.episodeId = episode;
  o.control = LockInControl::contentFilter;
  o.kind = kind;
  o.bootSessionUUID = boot;
  o.atNs = 1'000'000'000;
  o.deviceId = "device-7";
  o.account = LockInAccount{"ba7816bf8f01cfea", std::nullopt};
  o.awakeMs = awakeMs;
  return o;
}

// Queues made here hold callbacks into the fixture, so they share its counters, its log lines and
// its failure switch and must not outlive it.
class LockInQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "lock-in-queue-XXXXXX";
    // mkdtemp overwrites the six X characters in place with a unique suffix, so pattern holds the
    // real folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "lock_in_queue.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A queue whose writes are counted and can be made to fail.
  LockInQueue makeQueue() {
    // path_ is read when the queue is built, so a test may change it between queues, while
    // failWrites_ is read at each write and also affects queues that already exist.
    return LockInQueue(
        path_, [this](std::string_view line) { lines_.emplace_back(line); },
        [this](const std::string &path, std::string_view bytes) {
          // Counted before the failure check, so writes_ means attempts, not successes.
          ++writes_;
          if (failWrites_) {
            return Status::error("disk full");
          }
          return LockInQueue::atomicFileWriter(path, bytes);
        });
  }

  void writeFile(const std::string &text) { std::ofstream(path_) << text; }
  std::string readFile() { return files::readFile(path_, 1 << 20).value_or("<none>"); }
  mode_t modeOf(const std::string &path) {
    struct stat st {};
    // ASSERT macros return without a value and so cannot be used in a function that returns one;
    // EXPECT can.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    return st.st_mode & 07777;
  }

  fs::path dir_;
  std::string path_;
  std::vector<std::string> lines_;
  int writes_ = 0;
  bool failWrites_ = false;
};

TEST_F(LockInQueueTest, RoundTripsThroughTheFile) {
  // Both observations use the episode "ep-1" but differ in kind, so they have different keys and
  // must be stored as two items. One has every optional field and the other none.
  LockInObservation full = observation("ep-1", LockInKind::offOpen, 500);
  full.reason = "filter off";
  full.startNs = 18'000'000'000'000'000'000ULL;
  full.account.userId = "user-3";
  const LockInObservation bare = observation("ep-1", LockInKind::offClose);
  {
    // The inner scope destroys the first queue before the reload, so the file alone carries the
    // items over.
    LockInQueue queue = makeQueue();
    EXPECT_TRUE(queue.items().empty());
    EXPECT_EQ(queue.enqueue(full, false), LockInQueue::EnqueueResult::queued);
    EXPECT_EQ(queue.enqueue(bare, false), LockInQueue::EnqueueResult::queued);
    EXPECT_FALSE(queue.unsaved());
  }
  LockInQueue reloaded = makeQueue();
  EXPECT_EQ(reloaded.items(), (std::vector<LockInObservation>{full, bare}));
  EXPECT_TRUE(lines_.empty());

  const std::string text = readFile();
  // Without line breaks or a space after a colon, the text must be the compact form.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  const json::Json file = *json::parse(text);
  EXPECT_EQ(file["schema"], 1);
  EXPECT_EQ(file["items"].size(), 2u);
}

TEST_F(LockInQueueTest, FileIsOwnerOnlyAndNoTemporaryIsLeft) {
  writeFile(R"({"schema":1,"items":[]})");
  // Starting from 0644 shows that the write does not carry over the looser mode of the file it
  // replaces.
  fs::permissions(path_, fs::perms(0644));
  LockInQueue queue = makeQueue();
  EXPECT_EQ(queue.enqueue(observation("ep-1"), false), LockInQueue::EnqueueResult::queued);
  EXPECT_EQ(modeOf(path_), 0600u);

  // A fresh file in a folder that does not exist yet.
  path_ = (dir_ / "state" / "deeper" / "lock_in_queue.json").string();
  LockInQueue nested = makeQueue();
  EXPECT_EQ(nested.enqueue(observation("ep-1"), false), LockInQueue::EnqueueResult::queued);
  EXPECT_EQ(modeOf(path_), 0600u);

  std::vector<std::string> names;
  // The walk covers both folders. It finds two files of the same name, so the visiting order does
  // not matter and a leftover temporary file would add a third name.
  for (const auto &entry : fs::recursive_directory_iterator(dir_)) {
    if (entry.is_regular_file()) {
      names.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"lock_in_queue.json", "lock_in_queue.json"}));
}

// The queue must outlive a crash and a reboot: the rename is made durable by
// flushing the folder.
TEST_F(LockInQueueTest, WriteFlushesTheFolder) {
  LockInQueue queue = makeQueue();
  // Cleared after construction, so the list holds only folders flushed by the enqueue.
  fakes::SyncedFolders::clear();
  ASSERT_EQ(queue.enqueue(observation("ep-1"), false), LockInQueue::EnqueueResult::queued);
  // The temporary folder's path may itself go through links, so the expected path is resolved
  // first.
  EXPECT_EQ(fakes::SyncedFolders::paths(), std::vector<std::string>{fs::canonical(dir_).string()});
}

TEST_F(LockInQueueTest, KeepsTheNewestTwoHundred) {
  // Writing the file directly sets up 199 items without 199 separate saves.
  LockInQueue::File full;
  for (int i = 0; i < 199; ++i) {
    full.items.push_back(observation("ep-" + std::to_string(i)));
  }
  writeFile(full.toJson().dump());
  LockInQueue queue = makeQueue();
  ASSERT_EQ(queue.items().size(), 199u);
  // The 200th item exactly fills the queue, so nothing is dropped or logged. The next one makes
  // 201, and ep-0, the oldest, has to go.
  EXPECT_EQ(queue.enqueue(observation("ep-199"), false), LockInQueue::EnqueueResult::queued);
  EXPECT_EQ(queue.items().size(), 200u);
  EXPECT_TRUE(lines_.empty());

  EXPECT_EQ(queue.enqueue(observation("ep-200"), false), LockInQueue::EnqueueResult::queued);
  ASSERT_EQ(queue.items().size(), 200u);
  EXPECT_EQ(queue.items().front().episodeId, "ep-1");
  EXPECT_EQ(queue.items().back().episodeId, "ep-200");
  EXPECT_EQ(lines_, (std::vector<std::string>{"lock in: queue over 200, dropping the oldest 1"}));
  EXPECT_EQ(makeQueue().items(), queue.items());
}

TEST_F(LockInQueueTest, MergesAnObservationWhoseKeyIsQueued) {
  struct Case {
    const char *name;
    std::optional<std::int64_t> queuedAwake;
    std::optional<std::int64_t> newAwake;
    const char *newBoot;
    LockInQueue::EnqueueResult result;
    bool replaced;                          // the whole item is the new one
    std::optional<std::int64_t> awakeAfter; // of the item in place
  };
  using R = LockInQueue::EnqueueResult;
  // With an awake time of 100 queued, a new one must be larger to count within the same boot. From
  // another boot any awake time wins, but an observation without one changes nothing, whatever its
  // boot.
  const Case cases[] = {
      {"no awake time, same boot", 100, std::nullopt, "boot-1", R::unchanged, false, 100},
      {"no awake time, other boot", 100, std::nullopt, "boot-2", R::unchanged, false, 100},
      {"smaller awake time", 100, 50, "boot-1", R::unchanged, false, 100},
      {"equal awake time", 100, 100, "boot-1", R::unchanged, false, 100},
      {"larger awake time", 100, 150, "boot-1", R::queued, false, 150},
      {"first awake time", std::nullopt, 0, "boot-1", R::queued, false, 0},
      {"other boot, smaller awake time", 100, 10, "boot-2", R::queued, true, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same path, so the previous case's file must go or its items would be
    // loaded.
    fs::remove(path_);
    LockInQueue queue = makeQueue();
    ASSERT_EQ(queue.enqueue(observation("before"), false), R::queued);
    // The item sits between two others, so the check of items()[1] also proves that a merge keeps
    // the place in the queue.
    ASSERT_EQ(queue.enqueue(observation("ep", LockInKind::offOpen, c.queuedAwake), false),
              R::queued);
    ASSERT_EQ(queue.enqueue(observation("after"), false), R::queued);
    const int writesBefore = writes_;

    LockInObservation next = observation("ep", LockInKind::offOpen, c.newAwake, c.newBoot);
    // Time and reason differ from the queued item, which shows whether the whole observation was
    // taken or only its awake time.
    next.atNs = 9'000'000'000;
    next.reason = "later reading";
    EXPECT_EQ(queue.enqueue(next, false), c.result);
    // An unchanged result must not touch the disk; a queued one costs exactly one write.
    EXPECT_EQ(writes_ - writesBefore, c.result == R::queued ? 1 : 0);

    ASSERT_EQ(queue.items().size(), 3u);
    const LockInObservation &item = queue.items()[1];
    EXPECT_EQ(item.episodeId, "ep");
    EXPECT_EQ(item.awakeMs, c.awakeAfter);
    if (c.replaced) {
      EXPECT_EQ(item, next);
    } else {
      EXPECT_EQ(item.atNs, 1'000'000'000u);
      EXPECT_FALSE(item.reason);
      EXPECT_EQ(item.bootSessionUUID, "boot-1");
    }
    EXPECT_EQ(makeQueue().items(), queue.items());
  }
}

// Follows one queue through an undone change, a kept change, another undone change and a
// successful save, because each step depends on the state left by the one before.
TEST_F(LockInQueueTest, FailedWriteKeepsOrUndoesTheChange) {
  LockInQueue queue = makeQueue();
  const LockInObservation first = observation("ep-1");
  ASSERT_EQ(queue.enqueue(first, false), LockInQueue::EnqueueResult::queued);

  failWrites_ = true;
  EXPECT_EQ(queue.enqueue(observation("ep-2"), false), LockInQueue::EnqueueResult::writeFailed);
  EXPECT_EQ(queue.items(), (std::vector<LockInObservation>{first}));
  // The write failed, but memory was put back to match the file, so nothing is waiting to be
  // saved.
  EXPECT_FALSE(queue.unsaved());
  EXPECT_EQ(lines_, (std::vector<std::string>{"lock in: queue write failed: disk full"}));

  // The same observation is a new item again, since the first attempt was undone; this time it
  // stays in memory.
  EXPECT_EQ(queue.enqueue(observation("ep-2"), true), LockInQueue::EnqueueResult::writeFailed);
  EXPECT_EQ(queue.items().size(), 2u);
  EXPECT_TRUE(queue.unsaved());
  // The disk still has only ep-1, while the live queue has two items.
  EXPECT_EQ(makeQueue().items().size(), 1u);

  // An undone change goes back to the unsaved state it found.
  EXPECT_EQ(queue.enqueue(observation("ep-3"), false), LockInQueue::EnqueueResult::writeFailed);
  // ep-3 is gone but ep-2, kept earlier, remains. The flag goes back to true rather than false,
  // because ep-2 is still not on disk.
  EXPECT_EQ(queue.items().size(), 2u);
  EXPECT_TRUE(queue.unsaved());

  failWrites_ = false;
  // A plain save with no new observation is enough to bring the file up to date.
  EXPECT_TRUE(queue.save());
  EXPECT_FALSE(queue.unsaved());
  EXPECT_EQ(makeQueue().items(), queue.items());
}

TEST_F(LockInQueueTest, FolderThatCannotBeCreatedFailsTheWrite) {
  // A regular file stands where the queue needs a folder, so creating the folder fails even for a
  // privileged user.
  writeFile("not a folder");
  path_ = path_ + "/lock_in_queue.json";
  LockInQueue queue = makeQueue();
  EXPECT_EQ(queue.enqueue(observation("ep-1"), true), LockInQueue::EnqueueResult::writeFailed);
  EXPECT_TRUE(queue.unsaved());
  // The failure comes before the writer is reached, yet it is reported and flagged like a failed
  // write.
  EXPECT_EQ(writes_, 0);
  ASSERT_EQ(lines_.size(), 1u);
  // Only the prefix is compared, as the rest is the system's own error text; rfind from position 0
  // matches at the start or not at all.
  EXPECT_EQ(lines_[0].rfind("lock in: queue write failed: ", 0), 0u) << lines_[0];
}

TEST_F(LockInQueueTest, UnreadableFileStartsEmptyAndStaysUntilTheNextWrite) {
  const std::string good = observation("ep-1").toJson().dump();
  // Built by damaging a good item, so the missing key is the only thing wrong with it.
  const std::string missingDevice = [] {
    json::Json item = observation("ep-1").toJson();
    item.erase("deviceId");
    return item.dump();
  }();
  const std::string unknownKind = [] {
    json::Json item = observation("ep-1").toJson();
    item["kind"] = "paused";
    return item.dump();
  }();
  // The entries cover a wrong, missing or mistyped schema, missing items, a bad item beside a good
  // one, an unknown kind, a top level that is not an object, cut-off JSON, plain text and an empty
  // file. Each must give the same single log line.
  const std::string corrupt[] = {
      R"({"schema":2,"items":[)" + good + "]}",
      R"({"items":[)" + good + "]}",
      R"({"schema":1})",
      R"({"schema":"1","items":[]})",
      R"({"schema":1,"items":[)" + good + "," + missingDevice + "]}",
      R"({"schema":1,"items":[)" + unknownKind + "]}",
      "[]",
      "{\"schema\":1,\"items\":[",
      "not json at all",
      "",
  };
  for (const std::string &text : corrupt) {
    SCOPED_TRACE(text);
    writeFile(text);
    lines_.clear();
    LockInQueue queue = makeQueue();
    EXPECT_TRUE(queue.items().empty());
    EXPECT_FALSE(queue.unsaved());
    EXPECT_EQ(lines_, (std::vector<std::string>{"lock in: queue file unreadable, starting empty"}));
    // Loading must not write: the rejected text stays on disk byte for byte.
    EXPECT_EQ(readFile(), text);
  }
  // The file still holds the last rejected text here, so this shows that the first successful
  // write replaces it with a loadable queue.
  LockInQueue queue = makeQueue();
  ASSERT_EQ(queue.enqueue(observation("ep-2"), false), LockInQueue::EnqueueResult::queued);
  EXPECT_EQ(makeQueue().items(), queue.items());

  // A missing file is the normal first start, so unlike a rejected one it leaves no log line.
  fs::remove(path_);
  lines_.clear();
  EXPECT_TRUE(makeQueue().items().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LockInQueueTest, ALinkInPlaceOfTheFileStartsEmpty) {
  const std::string elsewhere = (dir_ / "elsewhere.json").string();
  {
    // A null sink drops log lines and a null writer selects the default one, so the target file is
    // written without the fixture's counter.
    LockInQueue queue(elsewhere, nullptr, nullptr);
    ASSERT_EQ(queue.enqueue(observation("ep-1"), false), LockInQueue::EnqueueResult::queued);
  }
  // The target is a valid queue with one item, so an empty result can only come from refusing the
  // link.
  fs::create_symlink(elsewhere, path_);
  EXPECT_TRUE(makeQueue().items().empty());
}

TEST_F(LockInQueueTest, OversizedFileIsRefusedAsUnreadable) {
  // One byte over the limit of 4194304. Oversize is the one read failure that logs, unlike a
  // missing file.
  writeFile(std::string(LockInQueue::maxFileBytes + 1, ' '));
  EXPECT_TRUE(makeQueue().items().empty());
  EXPECT_EQ(lines_, (std::vector<std::string>{"lock in: queue file unreadable, starting empty"}));
}

TEST_F(LockInQueueTest, LoadsTheFileAsItStands) {
  // Hand-made duplicates are not merged at load; the senders sort them out.
  const std::string item = observation("ep-1").toJson().dump();
  // Key order and unknown extra keys do not matter to the decoder, so this file loads in spite of
  // both.
  writeFile(R"({"items":[)" + item + "," + item + R"(],"schema":1,"extra":true})");
  EXPECT_EQ(makeQueue().items().size(), 2u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LockInQueueTest, RemoveSentDropsWhatTheBatchCovered) {
  struct Case {
    const char *name;
    std::optional<std::int64_t> queuedAwake;
    const char *queuedBoot;
    bool removed;
  };
  // The posted copy has awake time 5000 in boot-1. A queued item goes if its boot is the same and
  // its awake time is absent or at most 5000.
  const Case cases[] = {
      {"smaller", 4000, "boot-1", true},
      {"equal", 5000, "boot-1", true},
      {"none", std::nullopt, "boot-1", true},
      {"larger since the batch was taken", 6000, "boot-1", false},
      {"another boot", 5000, "boot-2", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    LockInQueue queue = makeQueue();
    // An unrelated item comes first and must survive every case, so removal has to go by key and
    // not by position.
    const LockInObservation other = observation("other");
    ASSERT_EQ(queue.enqueue(other, false), LockInQueue::EnqueueResult::queued);
    ASSERT_EQ(
        queue.enqueue(observation("ep", LockInKind::offOpen, c.queuedAwake, c.queuedBoot), false),
        LockInQueue::EnqueueResult::queued);
    const int writesBefore = writes_;
    queue.removeSent({observation("ep", LockInKind::offOpen, 5000)});
    EXPECT_EQ(queue.items().size(), c.removed ? 1u : 2u);
    EXPECT_EQ(queue.items().front(), other);
    EXPECT_EQ(writes_ - writesBefore, c.removed ? 1 : 0);
  }
}

TEST_F(LockInQueueTest, RemoveSentLetsTheLargerOfTwoPostedCopiesCount) {
  LockInQueue queue = makeQueue();
  ASSERT_EQ(queue.enqueue(observation("ep", LockInKind::offOpen, 5000), false),
            LockInQueue::EnqueueResult::queued);
  // The smaller copy comes first on purpose. If it counted, 1000 would not cover the queued 5000
  // and the item would stay.
  queue.removeSent(
      {observation("ep", LockInKind::offOpen, 1000), observation("ep", LockInKind::offOpen, 5000)});
  EXPECT_TRUE(queue.items().empty());

  const int writesBefore = writes_;
  queue.removeSent({});
  // Neither an empty batch nor a key that is not queued may cause a write.
  queue.removeSent({observation("absent")});
  EXPECT_EQ(writes_, writesBefore);
}

TEST_F(LockInQueueTest, RemoveByKeyWritesOnlyWhenSomethingGoes) {
  LockInQueue queue = makeQueue();
  const LockInObservation a = observation("a");
  // Same episode as the item above but another kind, so removing the open one must leave this one
  // alone.
  const LockInObservation aClose = observation("a", LockInKind::offClose);
  const LockInObservation b = observation("b");
  for (const auto &o : {a, aClose, b}) {
    ASSERT_EQ(queue.enqueue(o, false), LockInQueue::EnqueueResult::queued);
  }
  const int writesBefore = writes_;
  queue.remove({});
  // Neither key is queued: one episode is unknown, and "b" is there only as an open observation.
  queue.remove({observation("zzz").key(), observation("b", LockInKind::offClose).key()});
  EXPECT_EQ(writes_, writesBefore);
  EXPECT_EQ(queue.items().size(), 3u);

  queue.remove({a.key()});
  EXPECT_EQ(queue.items(), (std::vector<LockInObservation>{aClose, b}));
  EXPECT_EQ(writes_, writesBefore + 1);
  EXPECT_EQ(makeQueue().items(), queue.items());
}

TEST_F(LockInQueueTest, AdoptUserIdFillsOnlyThatAccountsItemsWithoutOne) {
  LockInQueue queue = makeQueue();
  LockInObservation mine = observation("mine");
  LockInObservation alreadyKnown = observation("known");
  // The fingerprint matches the call below, so only the user id already present keeps this item
  // from being changed.
  alreadyKnown.account.userId = "user-old";
  LockInObservation otherAccount = observation("other");
  otherAccount.account.tokenFingerprint = "0000000000000000";
  for (const auto &o : {mine, alreadyKnown, otherAccount}) {
    ASSERT_EQ(queue.enqueue(o, false), LockInQueue::EnqueueResult::queued);
  }
  const int writesBefore = writes_;
  queue.adoptUserId("user-3", "ba7816bf8f01cfea");
  EXPECT_EQ(queue.items()[0].account.userId, "user-3");
  EXPECT_EQ(queue.items()[1].account.userId, "user-old");
  EXPECT_FALSE(queue.items()[2].account.userId);
  // However many items are filled in, the file is written once, after the loop.
  EXPECT_EQ(writes_, writesBefore + 1);
  EXPECT_EQ(makeQueue().items(), queue.items());

  // Repeating the call finds no item left to fill, so it must not write again.
  queue.adoptUserId("user-3", "ba7816bf8f01cfea");
  EXPECT_EQ(writes_, writesBefore + 1);
}

} // namespace
} // namespace qm
