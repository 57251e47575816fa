/*
 * Holds the marker's JSON format and the replacement of its file to exact expectations. Fixed JSON
 * texts go through the strict decoder and the lenient document accessors, and built or updated
 * documents are compared as compact, key-sorted text, so a renamed key shows up as a mismatch. The
 * decoder refuses bytes whose version, flavour or phase does not fit, while the accessors skip
 * values they cannot use. The last test works on real files in a test directory.
 */
#include "daemon/removal/RemovalMarker.h"

#include "daemon/removal/RemovalTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qm {
namespace {

namespace fs = std::filesystem;
using Phase = RemovalMarker::Phase;

// Version, flavour and phase must all fit, else nothing comes back. The version has to be the
// number 5: the text "5" and the number 5.5 are both refused, so neither conversion nor rounding
// lets another format through.
TEST(RemovalMarkerTest, DecodesOnlyVersionFiveOfTheReadersFlavour) {
  const struct {
    const char *name;
    const char *bytes;
    std::optional<Phase> phase;
  } cases[] = {
      {"committed", R"({"v":5,"flavour":"prod","phase":"committed"})", Phase::committed},
      {"removing", R"({"v":5,"flavour":"prod","phase":"removing"})", Phase::removing},
      {"version 4", R"({"v":4,"flavour":"prod","phase":"committed"})", std::nullopt},
      {"version 6", R"({"v":6,"flavour":"prod","phase":"committed"})", std::nullopt},
      {"version as text", R"({"v":"5","flavour":"prod","phase":"committed"})", std::nullopt},
      {"version 5.5", R"({"v":5.5,"flavour":"prod","phase":"committed"})", std::nullopt},
      {"other flavour", R"({"v":5,"flavour":"dev","phase":"committed"})", std::nullopt},
      {"unknown phase", R"({"v":5,"flavour":"prod","phase":"done"})", std::nullopt},
      {"no phase", R"({"v":5,"flavour":"prod"})", std::nullopt},
      {"array", R"([5])", std::nullopt},
      {"not json", "v=5", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto &c : cases) {
    const auto marker = RemovalMarker::decode(c.bytes, "prod");
    EXPECT_EQ(marker ? std::optional(marker->phase) : std::nullopt, c.phase) << c.name;
  }
}

// Once version, flavour and phase fit, a bad optional field is dropped and decoding still
// succeeds. Locale and uid count only as a pair: a missing uid, the unknown locale "fr" or a uid
// outside 0 to 4294967295 leaves both empty.
TEST(RemovalMarkerTest, DecodesOptionalFieldsLeniently) {
  // Left open after the last comma; the rest of each case supplies the remaining keys and the
  // closing brace.
  const auto base = std::string(R"({"v":5,"flavour":"dev","phase":"committed",)");
  const struct {
    const char *name;
    std::string rest;
    std::optional<RemovalNotifier::Origin> origin;
    bool completionNotified;
    std::optional<DaemonStrings::Locale> locale;
    std::optional<std::uint32_t> uid;
    std::optional<std::string> bundle;
  } cases[] = {
      {"all set",
       R"("origin":"app_missing","notified":{"completion":1},"noticeLocale":"zh-Hans","noticeLocaleUid":4294967295,"lastKnownBundlePath":"/Applications/Corvanta.app"})",
       RemovalNotifier::Origin::appMissing, true, DaemonStrings::Locale::zhHans, 4294967295u,
       "/Applications/Corvanta.app"},
      {"locale without uid", R"("noticeLocale":"zh-Hans","origin":"in_app"})",
       RemovalNotifier::Origin::inApp, false, std::nullopt, std::nullopt, std::nullopt},
      {"uid out of range", R"("noticeLocale":"es","noticeLocaleUid":4294967296})", std::nullopt,
       false, std::nullopt, std::nullopt, std::nullopt},
      {"negative uid", R"("noticeLocale":"es","noticeLocaleUid":-1})", std::nullopt, false,
       std::nullopt, std::nullopt, std::nullopt},
      {"unknown locale", R"("noticeLocale":"fr","noticeLocaleUid":501})", std::nullopt, false,
       std::nullopt, std::nullopt, std::nullopt},
      {"wrong types", R"("origin":"web","notified":[1],"lastKnownBundlePath":7})", std::nullopt,
       false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    const auto marker = RemovalMarker::decode(base + c.rest, "dev");
    ASSERT_TRUE(marker) << c.name;
    EXPECT_EQ(marker->origin, c.origin) << c.name;
    EXPECT_EQ(marker->completionNotified, c.completionNotified) << c.name;
    EXPECT_EQ(marker->noticeLocale, c.locale) << c.name;
    EXPECT_EQ(marker->noticeLocaleUid, c.uid) << c.name;
    EXPECT_EQ(marker->lastKnownBundlePath, c.bundle) << c.name;
  }
}

// Ids given as 9, 3, 7 come out as 3, 7, 9, and the keys are sorted too, so the whole text can be
// compared. Each setter used after that runs twice with different values, and the first has to
// stay.
TEST(RemovalMarkerTest, NewDocumentHasEightKeysAndSettersWriteOnce) {
  auto doc = RemovalMarkerDoc::newDocument(DaemonMode::dev, {9, 3, 7}, 1700000000.5);
  EXPECT_EQ(doc.serialised(),
            R"({"acks":{},"actionIds":[3,7,9],"checkpoints":{},"commitAt":1700000000.5,)"
            R"("commitKind":"applied","flavour":"dev","phase":"committed","v":5})");
  EXPECT_EQ(doc.actionIds(), (std::vector<std::int64_t>{3, 7, 9}));

  doc.setCheckpoint("flagSet", 10);
  doc.setCheckpoint("flagSet", 20);
  EXPECT_TRUE(doc.checkpoint("flagSet"));
  EXPECT_FALSE(doc.checkpoint("emptyWritten"));
  EXPECT_EQ(doc.object["checkpoints"]["flagSet"], 10);

  EXPECT_FALSE(doc.blockingOffNotified());
  doc.setBlockingOffNotified(30);
  doc.setBlockingOffNotified(40);
  EXPECT_TRUE(doc.blockingOffNotified());
  EXPECT_EQ(doc.object["notified"]["blockingOff"], 30);

  EXPECT_FALSE(doc.settlement());
  doc.setSettlementOnce(5, {"a", "b"});
  // Neither the time nor the ids change: 6 and "c" are discarded, not merged.
  doc.setSettlementOnce(6, {"c"});
  EXPECT_EQ(doc.settlement(), std::make_pair(5.0, std::vector<std::string>{"a", "b"}));

  doc.recordAck(12, 50);
  doc.recordAck(12, 60);
  EXPECT_EQ(doc.object["acks"]["12"], 50);
}

// Elements of actionIds are judged one by one: 1 and 3.0 are whole numbers and stay, "2" and null
// fall out. The ack keys "12" and "+13" parse as ids; "x" and the empty key do not.
TEST(RemovalMarkerTest, AccessorsSkipWhatTheyCannotRead) {
  RemovalMarkerDoc doc;
  doc.object = json::parse(R"({"actionIds":[1,"2",3.0,null],"acks":{"12":1,"+13":2,"x":3,"":4},)"
                           R"("settlement":{"commitAt":7,"sessionIds":["a",1]}})")
                   .value();
  EXPECT_EQ(doc.actionIds(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(doc.ackedIds(), (std::set<std::int64_t>{12, 13}));
  // One session id that is no string empties the whole list, while the settlement still counts
  // because its commitAt is a number.
  EXPECT_EQ(doc.settlement(), std::make_pair(7.0, std::vector<std::string>{}));

  // A proper sessionIds list is not enough: without commitAt there is no settlement.
  doc.object = json::parse(R"({"actionIds":"1","settlement":{"sessionIds":[]}})").value();
  EXPECT_TRUE(doc.actionIds().empty());
  EXPECT_FALSE(doc.settlement());
}

TEST(RemovalMarkerTest, RecordedUpdatesKeepEveryOtherKey) {
  const auto marker = RemovalMarker::decode(
      R"({"v":5,"flavour":"prod","phase":"removing","custom":[1],"notified":{"blockingOff":3}})",
      "prod");
  ASSERT_TRUE(marker);
  const auto withCompletion = marker->recordingCompletion(1700000000.25);
  ASSERT_TRUE(withCompletion);
  // The completion time joins blockingOff inside "notified" instead of replacing that object, and
  // the unknown key "custom" survives.
  EXPECT_EQ(*withCompletion, R"({"custom":[1],"flavour":"prod","notified":{"blockingOff":3,)"
                             R"("completion":1700000000.25},"phase":"removing","v":5})");
  // Starts again from the decoded marker, which the first update left unchanged, so this result
  // carries the locale but no completion.
  const auto withLocale = marker->recordingNoticeLocale(DaemonStrings::Locale::es, 1000);
  ASSERT_TRUE(withLocale);
  const auto reread = RemovalMarker::decode(*withLocale, "prod");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->noticeLocale, DaemonStrings::Locale::es);
  EXPECT_EQ(reread->noticeLocaleUid, 1000u);
  EXPECT_EQ(reread->object["custom"], json::Json::array({1}));
}

// Three states of the path are tried: a regular file is replaced, while a missing file and a
// directory make the call fail and stay as they were.
TEST(RemovalMarkerTest, ReplaceHoldingLockNeverRecreatesAMarkerThatIsGone) {
  RemovalTestDir dir;
  const std::string marker = dir.write("state.removing", "old");
  EXPECT_TRUE(RemovalMarker::replaceHoldingLock("new", marker));
  EXPECT_EQ(RemovalTestDir::read(marker), "new");

  fs::remove(marker);
  EXPECT_FALSE(RemovalMarker::replaceHoldingLock("newer", marker));
  EXPECT_FALSE(fs::exists(marker));

  fs::create_directory(marker);
  EXPECT_FALSE(RemovalMarker::replaceHoldingLock("newer", marker));
  EXPECT_TRUE(fs::is_directory(marker));
  // No temporary is left behind either way.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

} // namespace
} // namespace qm
