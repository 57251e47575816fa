/*
 * Exercises the account-deletion query and the removal-queue calls of BackendSync over HTTP
 * against the fixture's fake backend. A typical test walks a table: it queues a canned reply for a
 * path, makes the call through a client, and checks which alternative of the result variant came
 * back. Afterwards it looks at the requests the fake recorded and at the collected log lines, so
 * the point at which the log is asserted empty matters. The rules for single rows and the limits
 * on lists are tested by calling the decoders directly, with no server involved.
 */
#include "daemon/backend/BackendSync.h"
#include "daemon/backend/BackendSyncTestFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qm {
namespace {

using fakes::FakeReply;
using json::Json;
using testing::BackendSyncTest;
using testing::isBadResponse;
using testing::isDecodeFailure;
using testing::syncError;

constexpr const char *statusPath = "/tasks/account-deletion-status/";
// Also the prefix for the paths of single actions, as in "42/" and "42/teardown-ack/", and for the
// "applied-device/" list.
constexpr const char *actionsPath = "/tasks/block-lists/pending-actions/";
constexpr double tenUTC = 1740823200; // 2025-03-01T10:00:00Z

// The smallest row the tests treat as complete. The other rows are mostly made by removing or
// overriding its members, so a change here shifts many expectations, including the id 42 in
// row(42).
const Json goodRow = {{"id", 42}, {"action_type", "delete_daemon"}, {"status", "pending"}};

// Builds the expected decoding of goodRow, leaving the optional fields at their defaults because
// goodRow has none of them. The status is a parameter because a row without one still decodes,
// with an empty string.
RemovalAppliedRow row(std::int64_t id, std::string status = "pending") {
  RemovalAppliedRow expected;
  expected.id = id;
  expected.actionType = "delete_daemon";
  expected.status = std::move(status);
  return expected;
}

// Here `deleted` is the one required member: missing, null or of another type, it fails the
// decoding. A null status or notice falls back to the default, but a status of the wrong type
// fails the whole answer, which is stricter than the rule for removal rows further down.
TEST_F(BackendSyncTest, AccountDeletionStatusAnswers) {
  struct Case {
    const char *name;
    FakeReply reply;
    std::optional<AccountDeletionStatus> expected; // nullopt: a decoding failure
  };
  // Positional, so the order of the struct's fields matters. The two dates differ, which makes a
  // swap of the erasure date and the deletion date show up in the comparison.
  AccountDeletionStatus full{true, "deleted", "2026-01-01T00:00:00Z", "2025-12-01T00:00:00Z",
                             "bye"};
  // A value-initialised AccountDeletionStatus{} is the expected result of {"deleted": false}, so
  // the defaults themselves are under test. The unknown member "extra" must be ignored.
  const Case cases[] = {
      {"only deleted", FakeReply::json({{"deleted", false}}), AccountDeletionStatus{}},
      {"every member",
       FakeReply::json({{"deleted", true},
                        {"status", "deleted"},
                        {"erasure_scheduled_at", "2026-01-01T00:00:00Z"},
                        {"deleted_at", "2025-12-01T00:00:00Z"},
                        {"notice", "bye"},
                        {"extra", 1}}),
       full},
      {"null members fall back",
       FakeReply::json({{"deleted", false}, {"status", nullptr}, {"notice", nullptr}}),
       AccountDeletionStatus{}},
      {"deleted as a string", FakeReply::json({{"deleted", "true"}}), std::nullopt},
      {"deleted missing", FakeReply::json({{"status", "active"}}), std::nullopt},
      {"deleted null", FakeReply::json({{"deleted", nullptr}}), std::nullopt},
      {"status of another type", FakeReply::json({{"deleted", false}, {"status", 1}}),
       std::nullopt},
      {"not an object", FakeReply::json(Json::array({true})), std::nullopt},
      {"not JSON", FakeReply::text("<html>", 200), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Queued just before the call that uses it, so that each case meets its own reply.
    backend.enqueue("GET", statusPath, c.reply);
    const auto result = client().fetchAccountDeletionStatus("tok");
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<AccountDeletionStatus>(result));
      EXPECT_EQ(std::get<AccountDeletionStatus>(result), *c.expected);
    } else {
      EXPECT_TRUE(isDecodeFailure(result));
    }
  }
  // Answers with status 200 log nothing, even when they cannot be decoded. This has to be checked
  // before the 401 below adds its line.
  EXPECT_TRUE(loggedLines().empty());
  const auto sent = backend.requestsTo(statusPath).at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("Authorization"), "Token tok");
  // A GET has no body, so it must not announce a content type.
  EXPECT_FALSE(sent.header("Content-Type"));

  backend.enqueue("GET", statusPath, FakeReply::text("nope", 401));
  EXPECT_TRUE(isBadResponse(client().fetchAccountDeletionStatus("tok"), 401));
  // The body "nope" is left out of this line, whereas the line of a refused teardown ack ends with
  // the body.
  EXPECT_EQ(loggedLines(), std::vector<std::string>{"account-deletion status HTTP 401"});
}

// A "deleted" answer drops every block, so the base URL that could serve one
// must be as trusted as the one that serves the policy.
TEST_F(BackendSyncTest, DeletionStatusIsNeverAskedOfAPlainHttpRemoteHost) {
  backend.on("GET", statusPath, FakeReply::json({{"deleted", true}}));
  for (const std::string base : {"http://api.example.test", "http://10.0.0.1:8080"}) {
    const auto result = client(base).fetchAccountDeletionStatus("tok");
    const auto *error = syncError(result);
    ASSERT_TRUE(error) << base;
    // An invalidURL rather than a transport error shows that the URL itself was refused, not that
    // a connection attempt failed.
    EXPECT_EQ(*error, SyncError::invalidURL()) << base;
  }
  EXPECT_TRUE(backend.requests().empty());
}

// The status tells a new row (201) from one that already existed (200). Another 2xx is not good
// enough: 202 comes back as badResponse(202) even though its body is a valid row.
TEST_F(BackendSyncTest, QueueRemoval) {
  struct Case {
    const char *name;
    FakeReply reply;
    std::optional<bool> created; // nullopt: badResponse with `status`
    // Compared only when `created` is nullopt, so the 0 in the two successful cases is never read.
    // With status 200 or 201 and a body that is not one complete row, the expected code is -2.
    int status;
  };
  // A copy of goodRow without its type, which shows that the id alone does not make a row.
  Json lacking = goodRow;
  lacking.erase("action_type");
  // The list case wraps a valid row and is still refused: a list of one is not unwrapped.
  const Case cases[] = {
      {"created", FakeReply::json(goodRow, 201), true, 0},
      {"existing", FakeReply::json(goodRow, 200), false, 0},
      {"row lacking its type", FakeReply::json(lacking, 200), std::nullopt, -2},
      {"not JSON", FakeReply::text("ok", 201), std::nullopt, -2},
      {"a list", FakeReply::json(Json::array({goodRow}), 200), std::nullopt, -2},
      {"accepted but not created", FakeReply::json(goodRow, 202), std::nullopt, 202},
      {"refused", FakeReply::json({{"detail", "no"}}, 403), std::nullopt, 403},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    backend.enqueue("POST", actionsPath, c.reply);
    const auto result = client().queueRemoval(RemovalOrigin::inApp, "tok");
    if (c.created) {
      ASSERT_TRUE(std::holds_alternative<RemovalQueueResponse>(result));
      EXPECT_EQ(std::get<RemovalQueueResponse>(result),
                (RemovalQueueResponse{row(42), *c.created}));
    } else {
      EXPECT_TRUE(isBadResponse(result, c.status));
    }
  }
  // Refusals of this call are not logged, not even the 403. The caller learns of them from the
  // result alone.
  EXPECT_TRUE(loggedLines().empty());

  // No reply is queued for this call and its result is dropped, because just the request it sends
  // is of interest.
  client().queueRemoval(RemovalOrigin::appMissing, "tok");
  const auto sent = backend.requestsTo(actionsPath);
  // The first request came from the table with inApp, the last from the extra call with
  // appMissing. Bodies are compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(json::parse(sent.front().body),
            (Json{{"action_type", "delete_daemon"}, {"payload", {{"origin", "in_app"}}}}));
  EXPECT_EQ(json::parse(sent.back().body),
            (Json{{"action_type", "delete_daemon"}, {"payload", {{"origin", "app_missing"}}}}));
  EXPECT_EQ(sent.back().header("Authorization"), "Token tok");
  EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
}

// The outcome is read from the status alone, which is why the reply body is text that is not JSON.
// 404 and 409 are ordinary outcomes here, so a caller can tell "already gone" from "no longer
// pending"; a status such as 500 stays an error.
TEST_F(BackendSyncTest, CancelPendingAction) {
  const std::string path = std::string(actionsPath) + "42/";
  struct Case {
    int status;
    std::optional<RemovalCancelOutcome> expected;
  };
  const Case cases[] = {{204, RemovalCancelOutcome::cancelled},
                        {200, RemovalCancelOutcome::cancelled},
                        {404, RemovalCancelOutcome::notFound},
                        {409, RemovalCancelOutcome::notPending},
                        {500, std::nullopt}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    backend.enqueue("DELETE", path, FakeReply::text("ignored", c.status));
    const auto result = client().cancelPendingAction(42, "tok");
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<RemovalCancelOutcome>(result));
      EXPECT_EQ(std::get<RemovalCancelOutcome>(result), *c.expected);
    } else {
      EXPECT_TRUE(isBadResponse(result, c.status));
    }
  }
  const auto sent = backend.requestsTo(path).at(0);
  EXPECT_EQ(sent.method, "DELETE");
  // The id travels in the path, so the request has neither a body nor a content type.
  EXPECT_EQ(sent.body, "");
  EXPECT_FALSE(sent.header("Content-Type"));
  EXPECT_TRUE(loggedLines().empty());
}

// Both list calls follow the same rules: a bad element is skipped and the rest of the list
// survives, while an answer that is not a list fails as a whole.
TEST_F(BackendSyncTest, PendingAndAppliedListsKeepTheGoodRows) {
  // Of these five elements two survive. 7 is not an object, "9" is an id given as text and 44.5 is
  // not whole, so they are dropped. 43.0 is whole and becomes 43, and since that row has no status
  // the expected value is row(43, "").
  const Json mixed = Json::array({goodRow,
                                  7,
                                  {{"id", "9"}, {"action_type", "x"}},
                                  {{"id", 43.0}, {"action_type", "delete_daemon"}},
                                  {{"id", 44.5}, {"action_type", "delete_daemon"}}});
  const std::string appliedPath = std::string(actionsPath) + "applied-device/";
  using Fetch = std::function<BackendResult<std::vector<RemovalAppliedRow>>(BackendSync &)>;
  // Wraps the two methods in one signature so that every check below runs against both endpoints.
  const std::pair<std::string, Fetch> fetches[] = {
      {actionsPath, [](BackendSync &s) { return s.fetchPendingActions("tok"); }},
      {appliedPath, [](BackendSync &s) { return s.fetchAppliedDevice("tok"); }},
  };
  for (const auto &[path, fetch] : fetches) {
    SCOPED_TRACE(path);
    BackendSync sync = client();
    backend.enqueue("GET", path, FakeReply::json(mixed));
    const auto rows = fetch(sync);
    ASSERT_TRUE(std::holds_alternative<std::vector<RemovalAppliedRow>>(rows));
    EXPECT_EQ(std::get<std::vector<RemovalAppliedRow>>(rows),
              (std::vector<RemovalAppliedRow>{row(42), row(43, "")}));

    backend.enqueue("GET", path, FakeReply::json(Json::array()));
    EXPECT_TRUE(std::get<std::vector<RemovalAppliedRow>>(fetch(sync)).empty());
    // A single object is valid JSON but not a list, which gives badResponse(-2). The empty body
    // after it is not JSON at all and gives a decoding failure, so the two must not be merged into
    // one error.
    backend.enqueue("GET", path, FakeReply::json(goodRow));
    EXPECT_TRUE(isBadResponse(fetch(sync), -2));
    backend.enqueue("GET", path, FakeReply::text("", 200));
    EXPECT_TRUE(isDecodeFailure(fetch(sync)));
    backend.enqueue("GET", path, FakeReply::text("down", 500));
    EXPECT_TRUE(isBadResponse(fetch(sync), 500));
    EXPECT_EQ(backend.requestsTo(path).at(0).header("Authorization"), "Token tok");
  }
  // Neither the skipped rows nor the 500 may leave a line in the log.
  EXPECT_TRUE(loggedLines().empty());
}

// Each predicate gets the decoder's optional, where an empty one means the row was refused. An id
// must be a whole number that is not negative and fits: 7.0 is read as 7, while 7.9, -3, true,
// "42" and 1e300 each refuse the row.
TEST(RemovalAppliedRowTest, MemberRules) {
  struct Case {
    const char *name;
    Json object;
    std::function<bool(const std::optional<RemovalAppliedRow> &)> expected;
  };
  // Lays the given members over a copy of goodRow, replacing those it already has, so that a case
  // differs from a valid row just in what it names.
  auto with = [](Json extra) {
    Json object = goodRow;
    object.update(extra);
    return object;
  };
  // Optional members are lenient: a wrong type or an unreadable date counts as absent and the row
  // is kept. Length is the exception, since an origin of 65 characters refuses the row and one of
  // 64 is accepted. For device_acked_at the value is not read: whatever is not null counts as
  // acked, even false.
  const Case cases[] = {
      {"acked null", with({{"device_acked_at", nullptr}}),
       [](const auto &r) { return r && !r->deviceAcked; }},
      {"acked with a date", with({{"device_acked_at", "2025-03-01T10:00:00Z"}}),
       [](const auto &r) { return r && r->deviceAcked; }},
      {"acked false still counts", with({{"device_acked_at", false}}),
       [](const auto &r) { return r && r->deviceAcked; }},
      {"applied with milliseconds", with({{"applied_at", "2025-03-01T10:00:00.250Z"}}),
       [](const auto &r) {
         // At this size neighbouring doubles lie about 2.4e-7 apart, so the comparison needs a
         // tolerance but can still make out the 250 milliseconds.
         return r && r->appliedAt && std::abs(*r->appliedAt - tenUTC - 0.25) < 1e-6;
       }},
      {"unreadable date keeps the row", with({{"applied_at", "yesterday"}, {"expires_at", 5}}),
       [](const auto &r) { return r && !r->appliedAt && !r->expiresAt; }},
      {"optional members",
       with({{"this_device", true}, {"origin", "in_app"}, {"remaining_seconds", 12.5}}),
       [](const auto &r) {
         // An empty optional compares unequal to a plain value, so these comparisons also fail
         // when a member was not decoded.
         return r && r->thisDevice == true && r->origin == "in_app" && r->remainingSeconds == 12.5;
       }},
      {"wrong types are absent", with({{"this_device", "yes"}, {"origin", 1}, {"status", 2}}),
       [](const auto &r) { return r && !r->thisDevice && !r->origin && r->status.empty(); }},
      {"fractional id", with({{"id", 7.9}}), [](const auto &r) { return !r; }},
      {"whole id as a float", with({{"id", 7.0}}), [](const auto &r) { return r && r->id == 7; }},
      {"negative id", with({{"id", -3}}), [](const auto &r) { return !r; }},
      {"id true", with({{"id", true}}), [](const auto &r) { return !r; }},
      {"overlong origin", with({{"origin", std::string(65, 'a')}}),
       [](const auto &r) { return !r; }},
      {"longest origin", with({{"origin", std::string(64, 'a')}}),
       [](const auto &r) { return r && r->origin->size() == 64; }},
      {"huge id", with({{"id", 1e300}}), [](const auto &r) { return !r; }},
      {"id as text", with({{"id", "42"}}), [](const auto &r) { return !r; }},
      {"type missing", Json{{"id", 1}}, [](const auto &r) { return !r; }},
      {"not an object", Json::array(), [](const auto &r) { return !r; }},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(c.expected(BackendSync::decodeRemovalRow(c.object))) << c.name;
  }
}

// A list over either limit is refused entirely instead of being cut to size.
TEST(RemovalAppliedRowTest, ListsBeyondTheBoundsAreRefused) {
  const auto rows = [](std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back(goodRow);
    }
    return list.dump();
  };
  // Exactly kMaxRows rows must still pass, which pins the limit as inclusive.
  const auto atLimit = RemovalAppliedRow::decodeList(rows(RemovalAppliedRow::kMaxRows));
  ASSERT_TRUE(std::holds_alternative<std::vector<RemovalAppliedRow>>(atLimit));
  EXPECT_EQ(std::get<0>(atLimit).size(), RemovalAppliedRow::kMaxRows);
  // The first text has one row too many. The second is a valid, empty JSON list padded with spaces
  // to kMaxListBytes + 2 bytes, so its size is the one reason to refuse it.
  for (const auto &bytes : {rows(RemovalAppliedRow::kMaxRows + 1),
                            "[" + std::string(RemovalAppliedRow::kMaxListBytes, ' ') + "]"}) {
    const auto refused = RemovalAppliedRow::decodeList(bytes);
    ASSERT_TRUE(std::holds_alternative<BackendError>(refused));
    EXPECT_TRUE(std::holds_alternative<DecodeFailure>(std::get<BackendError>(refused)));
  }
}

// Once the backend answers 200 the ack has succeeded, whatever the body holds. Unreadable parts
// fall back to no ids and not replayed instead of turning into an error.
TEST_F(BackendSyncTest, TeardownAck) {
  const std::string path = std::string(actionsPath) + "42/teardown-ack/";
  struct Case {
    const char *name;
    FakeReply reply;
    RemovalAckResult expected;
  };
  // In the mixed list the 3 is skipped and "s1" and "s2" are kept. A plain string in place of the
  // list gives no ids, and "yes" does not count as true.
  const Case cases[] = {
      {"empty body", FakeReply::text("", 200), {}},
      {"not an object", FakeReply::json(Json::array({"s1"})), {}},
      {"closed ids and replay",
       FakeReply::json({{"closed_session_ids", Json::array({"s1", 3, "s2"})}, {"replayed", true}}),
       {{"s1", "s2"}, true}},
      {"ids of another type",
       FakeReply::json({{"closed_session_ids", "s1"}, {"replayed", "yes"}}),
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    backend.enqueue("POST", path, c.reply);
    // The half second shows that the commit time reaches the request body with its fraction.
    const auto result = client().teardownAck(42, 1767000000.5, {"s1", "s2"}, "tok");
    ASSERT_TRUE(std::holds_alternative<RemovalAckResult>(result));
    EXPECT_EQ(std::get<RemovalAckResult>(result), c.expected);
  }
  EXPECT_EQ(json::parse(backend.requestsTo(path).at(0).body),
            (Json{{"commit_at_epoch", 1767000000.5}, {"session_ids", {"s1", "s2"}}}));

  // Unlike in cancelPendingAction, 409 is an error here, and it is logged with the method, the
  // path and the body. The exact match on one line also proves that the 200 answers above logged
  // nothing.
  backend.enqueue("POST", path, FakeReply::text("conflict", 409));
  EXPECT_TRUE(isBadResponse(client().teardownAck(42, 1, {}, "tok"), 409));
  EXPECT_EQ(loggedLines(), std::vector<std::string>{"POST " + path + " HTTP 409: conflict"});
}

} // namespace
} // namespace qm
