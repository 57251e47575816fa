/*
 * Checks the web auto-track decision functions against literal inputs: which rows evaluate()
 * keeps, closes or opens, how open tokens and lease lists decide that a row is lost, and how
 * re-block requests are selected or reported as skipped. The small builders give a baseline in
 * which nothing closes. The table cases each edit that baseline, so a failing case name points at
 * one rule. Times are passed in as values, so results do not depend on when the tests run.
 */
#include "daemon/autotrack/WebAutoTrackManager.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace WebAutoTrackManager;
using Row = WebAutoTrackSessionState;
using Active = BlockingStateData::ActiveSession;

// Rows open 100 s before this instant and epochs are written as offsets from it, so an expected
// value such as kNow - 30 can be read straight off the input.
constexpr double kNow = 1'000'000;

// The row is open because it has no reblockEpoch. The default device equals selfDeviceId in
// keepingInputs(), so a row belongs to this device unless a test names another.
Row openRow(const std::string &id, const std::string &domain,
            std::optional<std::int64_t> token = std::nullopt, const std::string &device = "dev") {
  Row row;
  row.sessionId = id;
  row.domain = domain;
  row.deviceId = device;
  row.openedAt = kNow - 100;
  row.openToken = token;
  return row;
}

// Setting the epoch is all that makes the row closing. It carries no open token, and the epoch may
// lie before or after kNow.
Row closingRow(const std::string &id, const std::string &domain, double epoch) {
  Row row = openRow(id, domain);
  row.reblockEpoch = epoch;
  return row;
}

// Everything lets a row of a.example stay open and b.example open.
Inputs keepingInputs() {
  // The lease fields, holds and re-block requests stay at their defaults, so no lease check
  // applies until a test turns it on.
  Inputs in;
  in.openMeteredDomains = {"a.example"};
  in.shouldServeDomains = {"a.example", "b.example"};
  in.owner = "daemon";
  in.canOpen = true;
  in.canRemainOpen = true;
  in.now = kNow;
  in.selfDeviceId = "dev";
  return in;
}

// The default flags make a row that counts as a re-block request; turning either one off
// disqualifies it.
Active frameRow(std::optional<std::string> id, std::optional<std::string> device, bool web = true,
                bool reblock = true) {
  Active row;
  row.id = std::move(id);
  row.deviceId = std::move(device);
  row.isWeb = web;
  row.reblockRequested = reblock;
  return row;
}

// Each case starts with one open row s1 on a.example holding token 5. A close must show up twice:
// as a reblockEpoch on the row and as one entry in closes.
TEST(WebAutoTrackManagerTest, EvaluateKeepsOrClosesOpenRows) {
  struct Case {
    const char *name;
    std::function<void(Inputs &)> edit;
    bool closes;
    std::optional<std::int64_t> tokenAfter;
    // Ids of rows the lease leaves out although their token equals the applied one.
    std::vector<std::string> omissions;
  };
  const Case cases[] = {
      {"everything holds", [](Inputs &) {}, false, 5, {}},
      {"owner absent", [](Inputs &in) { in.owner.reset(); }, true, 5, {}},
      {"owner is the extension", [](Inputs &in) { in.owner = "extension"; }, true, 5, {}},
      {"no browser shows it", [](Inputs &in) { in.openMeteredDomains.clear(); }, true, 5, {}},
      {"no longer served", [](Inputs &in) { in.shouldServeDomains = {"b.example"}; }, true, 5, {}},
      {"may not remain open", [](Inputs &in) { in.canRemainOpen = false; }, true, 5, {}},
      {"fresh lease without an applied token: no check",
       [](Inputs &in) { in.leaseFresh = true; },
       false,
       5,
       {}},
      {"fresh lease lists it",
       [](Inputs &in) {
         // The applied token 9 is above the row's 5, which would make an omitted row lost. Being
         // listed saves it, and its token stays 5 rather than rising to 9.
         in.leaseFresh = true;
         in.appliedLeaseToken = 9;
         in.leasedSessionIds = {"s1"};
       },
       false,
       5,
       {}},
      {"token equal to the applied one, omitted: kept, reported",
       [](Inputs &in) {
         // leasedSessionIds stays empty, and that is what omits s1 here and in the next two cases.
         in.leaseFresh = true;
         in.appliedLeaseToken = 5;
       },
       false,
       5,
       {"s1"}},
      {"token below the applied one, omitted: lost",
       [](Inputs &in) {
         in.leaseFresh = true;
         in.appliedLeaseToken = 6;
       },
       true,
       5,
       {}},
      {"token above the applied one, omitted: kept",
       [](Inputs &in) {
         in.leaseFresh = true;
         in.appliedLeaseToken = 4;
       },
       false,
       5,
       {}},
      {"stale lease: no check", [](Inputs &in) { in.appliedLeaseToken = 6; }, false, 5, {}},
      {"re-block requested for this device",
       [](Inputs &in) { in.reblockRequestedSessionIds = {"s1"}; },
       true,
       5,
       {}},
      {"re-block requested without a self device: ignored",
       [](Inputs &in) {
         in.reblockRequestedSessionIds = {"s1"};
         in.selfDeviceId = "";
       },
       false,
       5,
       {}},
  };
  for (const auto &c : cases) {
    Inputs in = keepingInputs();
    in.sessions = {openRow("s1", "a.example", 5)};
    c.edit(in);
    const Decision d = evaluate(in);
    // An assertion, because the checks below index sessions[0]. A closed row stays in sessions
    // with its epoch set, so the size is 1 in every case.
    ASSERT_EQ(d.sessions.size(), 1u) << c.name;
    EXPECT_EQ(d.sessions[0].reblockEpoch.has_value(), c.closes) << c.name;
    EXPECT_EQ(d.closes.size(), c.closes ? 1u : 0u) << c.name;
    if (c.closes) {
      // A row closed in this pass reshields at now; only one that was already closing can bring an
      // earlier time.
      EXPECT_EQ(d.closes[0].reshieldAt, kNow) << c.name;
      // The close carries the row as it stands after evaluation, new epoch included, not the row
      // passed in.
      EXPECT_EQ(d.closes[0].session, d.sessions[0]) << c.name;
    }
    EXPECT_EQ(d.sessions[0].openToken, c.tokenAfter) << c.name;
    EXPECT_EQ(d.equalTokenOmissions, c.omissions) << c.name;
  }
}

TEST(WebAutoTrackManagerTest, OpenTokensAndLeaseLoss) {
  using Token = std::optional<std::int64_t>;
  // An answer at or above the applied token is kept; a lower or absent one becomes applied + 1, so
  // a new row does not start below the applied lease and count as lost. With no applied token the
  // answer passes through. INT64_MAX stays as it is, since adding 1 would overflow.
  const struct {
    Token answer, applied, expected;
  } tokens[] = {
      {7, 5, 7},
      {5, 5, 5},
      {4, 5, 6},
      {std::nullopt, 5, 6},
      {4, std::nullopt, 4},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, INT64_MAX, INT64_MAX},
  };
  for (const auto &t : tokens) {
    EXPECT_EQ(openTokenFor(t.answer, t.applied), t.expected)
        << t.answer.value_or(-1) << " applied " << t.applied.value_or(-1);
  }

  // Two rows close in one pass for different reasons: "lost" has token 5 under applied 6 and is
  // not listed, while "unserved" is listed but its domain is no longer served. Only the first
  // belongs in leaseLostSessionIds.
  Inputs in = keepingInputs();
  in.sessions = {openRow("lost", "a.example", 5), openRow("unserved", "b.example", 5)};
  in.openMeteredDomains = {"a.example", "b.example"};
  in.shouldServeDomains = {"a.example"};
  in.leaseFresh = true;
  in.appliedLeaseToken = 6;
  in.leasedSessionIds = {"unserved"};
  const Decision d = evaluate(in);
  EXPECT_EQ(d.closes.size(), 2u);
  EXPECT_EQ(d.leaseLostSessionIds, std::vector<std::string>{"lost"});
}

TEST(WebAutoTrackManagerTest, EvaluateLeaseAdoptionAndMarks) {
  // A row without a token that the fresh lease lists takes the applied token;
  // one the lease omits is lost.
  Inputs in = keepingInputs();
  in.openMeteredDomains = {"a.example", "c.example"};
  in.shouldServeDomains = {"a.example", "c.example"};
  in.leaseFresh = true;
  in.appliedLeaseToken = 12;
  in.leasedSessionIds = {"s1"};
  // s1 stays open all the same: the flag labels the closes of this pass and does not cause them.
  in.depleted = true;
  in.sessions = {openRow("s1", "a.example"), openRow("s2", "c.example")};
  Decision d = evaluate(in);
  EXPECT_EQ(d.sessions[0].openToken, 12);
  EXPECT_FALSE(d.sessions[0].reblockEpoch);
  EXPECT_EQ(d.sessions[1].reblockEpoch, kNow);
  // Every row closed while depleted is a depletion close, whatever the reason.
  EXPECT_EQ(d.sessions[1].depletionClose, true);
  // Tests presence, not value: an optional holding false would fail here.
  EXPECT_FALSE(d.sessions[0].depletionClose);

  // A re-block request for a closing row marks it but keeps its epoch; a
  // future epoch reports now.
  in = keepingInputs();
  in.reblockRequestedSessionIds = {"s1", "s2"};
  in.sessions = {closingRow("s1", "a.example", kNow - 30), closingRow("s2", "b.example", kNow + 9),
                 openRow("s3", "a.example", std::nullopt, "other-dev")};
  // s3 is requested as well, so its device is the only thing that keeps it open.
  in.reblockRequestedSessionIds.insert("s3");
  d = evaluate(in);
  EXPECT_EQ(d.sessions[0].stopRequested, true);
  EXPECT_EQ(d.sessions[0].reblockEpoch, kNow - 30);
  // A row that was already closing is put in closes again, so s1 and s2 both appear although
  // neither was closed in this pass.
  ASSERT_EQ(d.closes.size(), 2u);
  EXPECT_EQ(d.closes[0].reshieldAt, kNow - 30);
  EXPECT_EQ(d.closes[1].reshieldAt, kNow);
  // Another device's row is not re-blocked here.
  EXPECT_FALSE(d.sessions[2].stopRequested);
  EXPECT_FALSE(d.sessions[2].reblockEpoch);
}

// Each case starts without rows and with b.example both shown and served, then names the exact
// list of domains to open.
TEST(WebAutoTrackManagerTest, EvaluateOpens) {
  struct Case {
    const char *name;
    std::function<void(Inputs &)> edit;
    std::vector<std::string> opens;
  };
  const Case cases[] = {
      {"sorted, served only",
       [](Inputs &in) {
         // Of z, b and x the result must be b, z: x is dropped because it is not served, and the
         // rest come back in alphabetical order.
         in.openMeteredDomains = {"z.example", "b.example", "x.example"};
         in.shouldServeDomains = {"z.example", "b.example"};
       },
       {"b.example", "z.example"}},
      {"held domain", [](Inputs &in) { in.heldDomains = {"b.example"}; }, {}},
      {"domain with a closing row",
       [](Inputs &in) { in.sessions = {closingRow("s9", "b.example", kNow)}; },
       {}},
      {"cannot open", [](Inputs &in) { in.canOpen = false; }, {}},
      {"owner absent", [](Inputs &in) { in.owner.reset(); }, {}},
  };
  for (const auto &c : cases) {
    Inputs in = keepingInputs();
    in.openMeteredDomains = {"b.example"};
    c.edit(in);
    EXPECT_EQ(evaluate(in).opens, c.opens) << c.name;
  }
}

// The same frame rows feed both functions: reblockRequestedIds() picks the ids this device should
// act on, and reblockSkips() explains why a request leads to no close.
TEST(WebAutoTrackManagerTest, ReblockRequestedIdsAndSkips) {
  const FrameRows rows = {
      frameRow("a", std::nullopt),       // addressed to every device
      frameRow("b", "dev"),              // this device
      frameRow("c", "other"),            // another device
      frameRow("d", "dev", false),       // not web
      frameRow("e", "dev", true, false), // no request
      frameRow(std::nullopt, "dev"),     // no id
      frameRow("f", "dev"),
      frameRow("g", "dev"),
  };
  // f and g are selected although their local rows are unsuitable: this function is given only
  // frame rows, and matching them to local rows is left to reblockSkips().
  EXPECT_EQ(reblockRequestedIds(rows, "dev"), (std::set<std::string>{"a", "b", "f", "g"}));
  // Without a self device only a, which names no device, can be selected.
  EXPECT_EQ(reblockRequestedIds(rows, std::nullopt), (std::set<std::string>{"a"}));

  // a has no local row, b an open one on this device, f one from another device and g one already
  // closing. Only b can be re-blocked, so it gets no skip.
  std::vector<Row> local = {openRow("b", "b.example"), openRow("f", "f.example", 1, "old-dev"),
                            closingRow("g", "g.example", kNow)};
  using R = ReblockSkipReason;
  const auto skips = reblockSkips(rows, local, "dev", false);
  // Rows that are not web, carry no request or have no id yield no skip entry at all.
  ASSERT_EQ(skips.size(), 4u);
  // The three trailing fields are the frame row's device, the local row's device and this device.
  EXPECT_EQ(skips[0], (ReblockSkip{"a", R::noLocalRow, std::nullopt, std::nullopt, "dev"}));
  EXPECT_EQ(skips[1], (ReblockSkip{"c", R::rowDeviceMismatch, "other", std::nullopt, "dev"}));
  EXPECT_EQ(skips[2], (ReblockSkip{"f", R::localDeviceMismatch, "dev", "old-dev", "dev"}));
  EXPECT_EQ(skips[3], (ReblockSkip{"g", R::alreadyClosing, "dev", "dev", "dev"}));

  // An inert reconcile or an unknown self device overrides the reasons of single rows, so b is
  // skipped too: a, b, c, f and g make five.
  for (const auto &[self, inert, reason] :
       {std::tuple{std::optional<std::string>("dev"), true, R::reconcileInert},
        std::tuple{std::optional<std::string>(""), false, R::selfDeviceUnknown},
        std::tuple{std::optional<std::string>(), false, R::selfDeviceUnknown}}) {
    const auto all = reblockSkips(rows, local, self, inert);
    ASSERT_EQ(all.size(), 5u);
    const auto wanted = reason; // a structured binding cannot be captured before clang 16
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [&](const auto &s) {
      return s.reason == wanted;
    })) << toString(reason);
  }
  EXPECT_EQ(toString(R::localDeviceMismatch), "local_device_mismatch");
}

TEST(WebAutoTrackManagerTest, HelpersAndLimiter) {
  // The result is the earlier of the epoch and now, or now when there is no epoch.
  EXPECT_EQ(reshieldAt(std::nullopt, kNow), kNow);
  EXPECT_EQ(reshieldAt(kNow - 5, kNow), kNow - 5);
  EXPECT_EQ(reshieldAt(kNow + 5, kNow), kNow);
  // The entry for a is found behind one for b and counts although its flag is false.
  EXPECT_TRUE(holdArmed("a", {{{"b"}, true, {}}, {{"a"}, false, {}}}));
  EXPECT_FALSE(holdArmed("a", {{{"b"}, true, {}}}));

  // admit() returns how many calls were held back since the last admitted one. The key is admitted
  // at 0 and held at 100 and 200, so 600 returns 2; the 600 s then start again, which silences
  // 700.
  DiagnosticLogLimiter relog{512, 600.0};
  EXPECT_EQ(relog.admit("k", 0), 0);
  EXPECT_EQ(relog.admit("k", 100), std::nullopt);
  EXPECT_EQ(relog.admit("k", 200), std::nullopt);
  EXPECT_EQ(relog.admit("k", 600), 2);
  EXPECT_EQ(relog.admit("k", 700), std::nullopt);

  // Without an interval a key is admitted once and then stays silent for as long as it is
  // remembered.
  DiagnosticLogLimiter once{512, std::nullopt};
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(once.admit("key" + std::to_string(i), 0), 0);
  }
  // A silenced repeat does not make key0 any newer: it is still the key pushed out below.
  EXPECT_EQ(once.admit("key0", 1e9), std::nullopt);
  // The 513th key takes the oldest key's place: that one is logged again,
  // the others stay silenced.
  EXPECT_EQ(once.admit("key512", 1), 0);
  EXPECT_EQ(once.remembered(), 512u);
  // Checked before key0, because admitting key0 again pushes out the next oldest key, which is
  // key1.
  EXPECT_EQ(once.admit("key1", 2), std::nullopt);
  EXPECT_EQ(once.admit("key0", 2), 0);
}

} // namespace
} // namespace qm
