/*
 * Checks how the state turns into JSON text and back, and how the effective block lists are worked
 * out from its fields. The coding tests mostly start from one state with every field set, change a
 * single key in its JSON and decode the result, so that a refusal can come only from that key. Two
 * writers, the JSON value and the direct text stream, are held to the same bytes. The list tests
 * need no files or clock: they fill a few fields and compare the computed lists.
 */
#include "daemon/core/BlockingState.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Whole seconds, because the dates in the file carry no fraction here and a date such as
// 09:30:00.250Z is refused on decode.
constexpr double kT = 1740821400; // 2025-03-01T09:30:00Z

// Every one of the 47 fields set to a value other than its default.
BlockingState fullState() {
  BlockingState s;
  // Flags are set against their fresh values: this one, webBlockingEnabled and coinsEnabled are
  // true in a new state. A key lost in coding would otherwise go unnoticed, as the default would
  // look right.
  s.shouldBlock = false;
  s.blockedDomains = {"news.site"};
  s.blockedApps = {"com.example.game"};
  s.autoTrackDomains = {"video.site"};
  s.autoTrackApps = {"com.example.chat"};
  s.lastSync = kT;
  s.authToken = "token-1";
  s.apiBaseUrl = "https://api.custom.test/";
  s.energy = 12.5;
  s.webBlockingEnabled = false;
  s.coinsEnabled = false;
  s.resolvedIPs = {"192.0.2.1"};
  s.resolvedIPsByDomain = BlockingState::ListMap{{"news.site", {"192.0.2.1"}}};
  s.resolvedFloorIPs = BlockingState::List{"198.51.100.7"};
  s.meteredIPPrefixes = BlockingState::List{"203.0.113.0/24"};
  s.meteredResolvedByDomain = BlockingState::ListMap{{"video.site", {"203.0.113.9"}}};
  s.meteredDomains = BlockingState::List{"video.site"};
  s.lastSSEEventId = 9007199254740993; // beyond a double's exact range
  s.blockReason = "Focus time";
  s.activeTaskTitle = "Write report";
  s.activeTaskEarnRate = 1.5;
  s.notifyMacosLowLp = true;
  s.notifyMacosNoLp = false;
  s.notifyMacosHighLp = true;
  s.notifyMacosAutoTrackStart = false;
  s.notifyMacosAutoTrackStop = false;
  s.notifyMacosAppBlocked = true;
  s.lowLpThreshold = 3.25;
  s.highLpThreshold = 20;
  // The nested records are filled by position, so adding or moving a field in one of these structs
  // means revisiting the values here.
  s.autoTrackSessions = {{"com.example.chat", "s-1", "d-1", kT + 600, std::nullopt, kT, 41,
                          std::nullopt, false, std::nullopt}};
  s.autoTrackOpenRequestIds = std::map<std::string, std::string>{{"com.example.mail", "req-1"}};
  s.webSessions =
      std::vector<WebAutoTrackSessionState>{{"video.site", "w-1", "d-1", kT + 30, std::nullopt, kT,
                                             7, std::nullopt, true, std::nullopt, std::nullopt}};
  s.webStopHolds = std::vector<WebStopHold>{
      {"video.site", "0b7e5d7c-2f4a-4f3e-9b0e-1c2d3e4f5a6b", "w-0", kT, WebHoldCause::stop}};
  s.appliedWebLeaseHighWater = 7;
  s.appliedWebEnforcementGen = 8;
  s.deviceNarrowGen = -1;
  s.situationBlockedDomains = BlockingState::List{"social.site"};
  s.situationBlockedApps = BlockingState::List{"com.example.social"};
  s.situationMeteredDomains = BlockingState::List{"music.site"};
  s.situationMeteredApps = BlockingState::List{"com.example.music"};
  s.meteredLaneFrozen = true;
  s.accountDeletedAt = kT + 60;
  s.accountDeletedTokenFingerprint = "ba7816bf8f01cfea";
  s.removalPending = RemovalPendingState{42, "in_app", kT + 86400, "ba7816bf8f01cfea"};
  s.removalPath2 = RemovalPath2State{"/Applications/Corvanta.app", false,
                                     std::map<std::string, double>{{"501", kT}},
                                     std::vector<std::string>{"42:501"}};
  s.deviceApiToken = "device-token";
  s.deviceId = "d-1";
  return s;
}

TEST(BlockingStateCoding, FreshStateWritesOnlyTheRequiredKeys) {
  // These 17 keys are the ones a file must have. The other 30 belong to optional fields, which
  // leave no key at all while unset, not a null.
  const json::Json expected = {{"shouldBlock", true},
                               {"blockedDomains", json::Json::array()},
                               {"blockedApps", json::Json::array()},
                               {"autoTrackDomains", json::Json::array()},
                               {"autoTrackApps", json::Json::array()},
                               {"energy", 0.0},
                               {"webBlockingEnabled", true},
                               {"coinsEnabled", true},
                               {"resolvedIPs", json::Json::array()},
                               {"notifyMacosLowLp", false},
                               {"notifyMacosNoLp", true},
                               {"notifyMacosHighLp", false},
                               {"notifyMacosAutoTrackStart", true},
                               {"notifyMacosAutoTrackStop", true},
                               {"lowLpThreshold", 2.0},
                               {"highLpThreshold", 10.0},
                               {"autoTrackSessions", json::Json::array()}};
  EXPECT_EQ(BlockingState().toJson(), expected);
}

TEST(BlockingStateCoding, FullStateRoundTripsWithEveryKey) {
  const BlockingState s = fullState();
  const json::Json written = s.toJson();
  // The count catches a field that has a value but is not written. A new field needs a value in
  // fullState() and a higher number here.
  EXPECT_EQ(written.size(), 47u);
  auto decoded = BlockingState::decode(s.encode());
  ASSERT_TRUE(decoded);
  // Equality covers the large event id too: read through a double, 9007199254740993 would come
  // back as 9007199254740992.
  EXPECT_EQ(*decoded, s);
  EXPECT_EQ(written["lastSync"], "2025-03-01T09:30:00Z");
}

// The file's lists are written straight to text: the bytes must stay those of
// the whole state pretty-printed as a JSON value.
TEST(BlockingStateCoding, EncodedTextIsTheStatePrettyPrinted) {
  using L = BlockingState::List;
  using M = BlockingState::ListMap;
  // The bytes ff and fe cannot occur in valid UTF-8, so both writers must treat broken text alike.
  const std::string invalidUtf8 = "bad\xff\xfe.site";
  // The NUL is added as a character because a literal would stop there. Tab, line feed, NUL and 1f
  // are control characters that JSON must escape.
  const std::string control = std::string("tab\tnl\nnul") + '\0' + "\x1f";
  struct Case {
    const char *name;
    BlockingState state;
  };
  std::vector<Case> cases;
  cases.push_back({"fresh", BlockingState()});
  cases.push_back({"every key", fullState()});
  BlockingState escapes = fullState();
  escapes.blockedDomains = {"quote\"d", "back\\slash", control, invalidUtf8, "caf\xc3\xa9.site",
                            "",         " spaced ",    "\x7f"};
  // Empty lists, empty keys and empty strings sit next to filled ones, since brackets and commas
  // are easiest to get wrong there. The broken name is used as a key as well as a value.
  escapes.resolvedIPsByDomain = M{{"", {}}, {invalidUtf8, {"192.0.2.1", control}}, {"z", {""}}};
  // Present but empty: the key must still be written, unlike that of an unset field.
  escapes.meteredResolvedByDomain = M{};
  escapes.situationBlockedApps = L{};
  escapes.authToken = control;
  cases.push_back({"escapes and empties", escapes});
  BlockingState large;
  M byDomain;
  // 500 names make a text well above 4096 bytes, the largest run size below, so this case is split
  // at each size tried.
  for (int i = 0; i < 500; ++i) {
    large.blockedDomains.push_back("host" + std::to_string(i) + ".example");
    byDomain[large.blockedDomains.back()] = {"198.51.100." + std::to_string(i % 250),
                                             "2001:db8::" + std::to_string(i)};
  }
  large.resolvedIPsByDomain = byDomain;
  large.lastSync = kT;
  cases.push_back({"a long policy", large});
  for (const auto &c : cases) {
    const std::string name = c.name;
    const BlockingState &state = c.state;
    // The expected text is built through the JSON value, a separate path from the direct writer
    // under test.
    const std::string expected = json::pretty(state.toJson());
    EXPECT_EQ(state.encode(), expected) << name;
    // Written to a stream, the text is handed on in runs that end anywhere.
    for (const std::size_t chunk : {1, 3, 64, 4096}) {
      std::string streamed;
      std::size_t runs = 0;
      json::TextStream out(
          [&](std::string_view run) {
            streamed += run;
            ++runs;
          },
          chunk);
      state.encodeTo(out);
      // The last part may still be waiting in the stream, so the text is complete only after the
      // flush.
      out.flush();
      EXPECT_EQ(streamed, expected) << name << " in runs of " << chunk;
      // More than one run is allowed exactly when the text is longer than the run size. A text
      // that just fits must arrive in one piece, and a longer one must not be held whole.
      EXPECT_EQ(runs > 1, expected.size() > chunk) << name << " in runs of " << chunk;
    }
  }
}

TEST(BlockingStateCoding, RequiredKeyMissingOrNullLosesTheWholeFile) {
  const char *required[] = {"shouldBlock",
                            "blockedDomains",
                            "blockedApps",
                            "autoTrackDomains",
                            "autoTrackApps",
                            "energy",
                            "webBlockingEnabled",
                            "coinsEnabled",
                            "resolvedIPs",
                            "notifyMacosLowLp",
                            "notifyMacosNoLp",
                            "notifyMacosHighLp",
                            "notifyMacosAutoTrackStart",
                            "notifyMacosAutoTrackStop",
                            "lowLpThreshold",
                            "highLpThreshold",
                            "autoTrackSessions"};
  // Each key is tried twice, removed and set to null, because a required key that is null counts
  // as missing. Starting from the full state rules out other causes.
  for (const char *key : required) {
    json::Json missing = fullState().toJson();
    missing.erase(key);
    EXPECT_FALSE(BlockingState::decode(json::compact(missing))) << "missing " << key;
    json::Json null = fullState().toJson();
    null[key] = nullptr;
    EXPECT_FALSE(BlockingState::decode(json::compact(null))) << "null " << key;
  }
}

TEST(BlockingStateCoding, WrongTypeOrBadNestedRecordLosesTheWholeFile) {
  struct Case {
    const char *key;
    json::Json value;
  };
  // Each row replaces one key. A wrong type in an optional field also refuses the file: only
  // absence is forgiven, not a bad value. No conversion is made either, so 1 is not true, "12.5"
  // is not a number and 1.5 is not an event id. Dates need the T, the Z and whole seconds.
  const Case cases[] = {
      {"shouldBlock", 1},
      {"blockedDomains", "news.site"},
      {"blockedApps", json::Json::array({1})},
      {"energy", "12.5"},
      {"lastSync", "2025-03-01T09:30:00.250Z"},
      {"lastSync", "2025-03-01 09:30:00"},
      {"lastSync", 1740821400},
      {"authToken", 5},
      {"resolvedIPsByDomain", {{"news.site", "192.0.2.1"}}},
      {"resolvedFloorIPs", {{"a", "b"}}},
      {"lastSSEEventId", 1.5},
      {"lastSSEEventId", "7"},
      {"activeTaskEarnRate", "fast"},
      {"notifyMacosAppBlocked", "true"},
      {"autoTrackSessions", json::Json::array({{{"bundleId", "com.x"}}})},
      {"autoTrackOpenRequestIds", {{"com.x", 1}}},
      {"webSessions", json::Json::object()},
      {"webStopHolds", json::Json::array({{{"domain", "video.site"}}})},
      {"appliedWebEnforcementGen", 9.5},
      {"meteredLaneFrozen", 0},
      {"accountDeletedAt", "yesterday"},
      {"removalPending", {{"origin", "in_app"}}},
      {"removalPending", {{"actionId", "42"}}},
      {"removalPending", {{"actionId", 42}, {"expiresAt", "2025-03-02"}}},
      {"removalPath2", {{"suppressRequeue", "no"}}},
      {"removalPath2", {{"q2aNotified", {{"501", "2025-03-01T09:30:00.5Z"}}}}},
      {"removalPath2", {{"queuedNotified", json::Json::array({42})}}},
      {"deviceId", false},
  };
  for (const auto &c : cases) {
    json::Json file = fullState().toJson();
    file[c.key] = c.value;
    EXPECT_FALSE(BlockingState::decode(json::compact(file))) << c.key << " = " << c.value.dump();
  }
  // Besides text that does not parse, such as an empty or cut-off one, valid JSON that is not an
  // object is refused.
  for (const char *text : {"", "not json", "[]", "null", "{\"shouldBlock\": true"}) {
    EXPECT_FALSE(BlockingState::decode(text)) << text;
  }
}

TEST(BlockingStateCoding, LenientSpotsKeepTheRestOfTheFile) {
  json::Json file = fullState().toJson();
  // For this optional record null means absent, while null in a required key loses the file.
  file["removalPending"] = nullptr;
  // An unknown key is skipped, so a file with extra keys still loads.
  file["someFutureKey"] = {{"x", 1}};
  // An unknown cause empties only that field. The hold itself stays in the list, whereas a hold
  // without its other fields would lose the file.
  file["webStopHolds"][0]["cause"] = "snooze";
  auto decoded = BlockingState::decode(json::compact(file));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->removalPending);
  ASSERT_TRUE(decoded->webStopHolds);
  EXPECT_FALSE(decoded->webStopHolds->front().cause);
  EXPECT_EQ(decoded->authToken, "token-1");
}

TEST(BlockingStateCoding, NonFiniteNumbersAreWrittenAsReadableValues) {
  BlockingState s = fullState();
  // The fields are compared one by one after decoding, because NaN is not equal even to itself and
  // the written values differ from those set here.
  s.energy = std::numeric_limits<double>::quiet_NaN();
  s.lowLpThreshold = std::numeric_limits<double>::infinity();
  s.highLpThreshold = -std::numeric_limits<double>::infinity();
  s.activeTaskEarnRate = std::numeric_limits<double>::quiet_NaN();
  // The order is fixed and does not follow the assignments above: the earn rate comes before the
  // two thresholds. Save logs one line per name returned.
  EXPECT_EQ(s.nonFiniteKeys(), (std::vector<std::string>{"energy", "activeTaskEarnRate",
                                                         "lowLpThreshold", "highLpThreshold"}));
  auto decoded = BlockingState::decode(s.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->energy, 0);
  EXPECT_EQ(decoded->lowLpThreshold, 2.0);
  EXPECT_EQ(decoded->highLpThreshold, 10.0);
  // The earn rate is optional, so it is left out. The other three are required keys and fall back
  // to the fresh values 0, 2 and 10, without which the whole file would be refused.
  EXPECT_FALSE(decoded->activeTaskEarnRate);
  EXPECT_EQ(decoded->authToken, s.authToken);
  EXPECT_TRUE(fullState().nonFiniteKeys().empty());
}

TEST(BlockingStateLists, EffectiveHardDomains) {
  using L = std::vector<std::string>;
  struct Case {
    const char *name;
    bool shouldBlock;
    L blocked;
    L autoTrack;
    std::optional<L> situationBlocked;
    std::optional<bool> frozen;
    std::optional<L> situationMetered;
    L expected;
  };
  // The first two entries are the same name once spaces are trimmed and case is ignored. The first
  // spelling is the one kept, so the result has "Example.com" once.
  const L baseline = {" Example.com", "example.com ", "news.site"};
  // In the first row blocking is off, so "NEWS.site" in the auto-track list takes "news.site" out
  // and only "Example.com" is left. In the second, blocking is on and auto-track removes nothing.
  // The situation list is added in either case, and the metered one only when the lane is frozen:
  // there "A.SITE" repeats "a.site" and is dropped, which leaves a.site, b.site and video.site in
  // that order.
  const Case cases[] = {
      {"auto-track softens the baseline while not blocking",
       false,
       baseline,
       {"NEWS.site"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"Example.com"}},
      {"blocking takes the baseline whole",
       true,
       baseline,
       {"NEWS.site"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"Example.com", "news.site"}},
      {"situation list blocks an auto-track entry anyway",
       false,
       {},
       {"news.site"},
       L{"News.Site", "\t", ""},
       std::nullopt,
       std::nullopt,
       {"News.Site"}},
      {"situation-metered adds nothing while the lane is not frozen",
       true,
       {"a.site"},
       {},
       L{"b.site"},
       false,
       L{"video.site"},
       {"a.site", "b.site"}},
      {"situation-metered adds nothing while frozen is absent",
       true,
       {"a.site"},
       {},
       L{"b.site"},
       std::nullopt,
       L{"video.site"},
       {"a.site", "b.site"}},
      {"frozen lane hard-blocks situation-metered after situation-blocked",
       true,
       {"a.site"},
       {},
       L{"b.site"},
       true,
       L{"video.site", "A.SITE"},
       {"a.site", "b.site", "video.site"}},
      {"nothing left once auto-track and blanks are dropped",
       false,
       {" news.site", "\t", ""},
       {"NEWS.SITE"},
       L{" ", ""},
       true,
       L{"\t"},
       {}},
      {"blanks only, while blocking", true, {" ", "\t\t"}, {}, L{}, false, L{"video.site"}, {}},
      {"only the frozen lane's entry is left",
       false,
       {"news.site"},
       {"news.site"},
       std::nullopt,
       true,
       L{" ", "video.site"},
       {"video.site"}},
      {"a line feed is not trimmed",
       true,
       {"\tsite.org\n", "site.org"},
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"site.org\n", "site.org"}},
  };
  for (const auto &c : cases) {
    BlockingState s;
    s.shouldBlock = c.shouldBlock;
    s.blockedDomains = c.blocked;
    s.autoTrackDomains = c.autoTrack;
    s.situationBlockedDomains = c.situationBlocked;
    s.meteredLaneFrozen = c.frozen;
    s.situationMeteredDomains = c.situationMetered;
    EXPECT_EQ(s.effectiveHardDomains(), c.expected) << c.name;
    // The yes-or-no form must agree with the list in each row, also where the inputs are not empty
    // but hold only blanks or softened names.
    EXPECT_EQ(s.hasEffectiveHardDomains(), !c.expected.empty()) << c.name;
  }
}

TEST(BlockingStateLists, AppListsUseTheAppFields) {
  BlockingState s;
  // With blocking off, com.example.chat is softened by the auto-track list and only the game
  // remains of the baseline.
  s.shouldBlock = false;
  s.blockedApps = {"com.example.game", "com.example.chat"};
  s.autoTrackApps = {"com.example.chat"};
  // A domain must not leak into the app lists; it would show up in the exact comparison below.
  s.blockedDomains = {"ignored.site"};
  // One app in two spellings, to be trimmed and merged into a single entry.
  s.situationBlockedApps = BlockingState::List{" com.example.social ", "COM.EXAMPLE.SOCIAL"};
  s.situationMeteredApps = BlockingState::List{"com.example.music"};
  EXPECT_EQ(s.effectiveHardApps(),
            (std::vector<std::string>{"com.example.game", "com.example.social"}));
  // This set draws on the situation lists alone, so the game from the baseline is missing. The
  // metered app is missing too, as the frozen flag is still unset.
  EXPECT_EQ(s.situationHardApps(), (std::set<std::string>{"com.example.social"}));
  // Freezing the lane is the only change, so the added com.example.music can come from nothing
  // else.
  s.meteredLaneFrozen = true;
  EXPECT_EQ(s.situationHardApps(),
            (std::set<std::string>{"com.example.social", "com.example.music"}));
}

} // namespace
} // namespace qm
