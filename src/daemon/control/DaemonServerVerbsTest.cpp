// The verbs: what each answers, to which tier, for which arguments; and
// requests the dispatcher cannot take.
#include "daemon/control/DaemonServerTestFixture.h"
#include "daemon/control/StatusReplyTestFixture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm {
namespace {

using testing::appPeer;
using testing::DaemonServerFixture;
using testing::devAppPeer;
using testing::nativeHostPeer;
using testing::ok;
using testing::teamPeer;
using testing::unauthorized;
using testing::unavailable;
using testing::unsignedPeer;

// Each row is one request from one peer. It checks the exact reply line and also what reached the
// engine, so a refusal that still acted would fail. The peers carry uid 0, as the sensor rows
// show, and root counts as a person; the account and removal verbs therefore depend on the tier
// alone here.
TEST(DaemonServerTest, EveryVerbAnswersItsTierAndArguments) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  struct Case {
    // Which signed identity the peer shows; 0 stands for credentials that cannot be read.
    int peer;
    std::string request;
    // Compared byte for byte with its newline. Keys come out in alphabetical order, so the denied
    // mint shows "error" before "ok" although the code sets "ok" first.
    std::string reply;
    // What the engine double noted, as text. It is empty where the request must be stopped before
    // the engine, such as a refused tier or a bad argument.
    std::vector<std::string> engineCalls;
  };
  // As an example, the row with token "t" and device_id 7 passes the team tier and the person
  // check. The id is not text, so it is read as absent, and the engine notes "setAuthToken t "
  // with nothing after the last space. An id given as text but empty or blank is an error instead.
  // With both key and device_id empty, the key is the one named. The status rows for a team peer
  // end in unavailable because this fixture is given no status reply.
  const Case cases[] = {
      // ping needs no check, not even readable credentials.
      {0, R"({"type":"ping"})", "{\"alive\":true}\n", {"ping"}},
      {unsignedPeer, R"({"command":"ping"})", "{\"alive\":true}\n", {"ping"}},
      // The team tier.
      {unsignedPeer, R"({"type":"get_status"})", unauthorized, {}},
      {0, R"({"type":"get_status"})", unauthorized, {}},
      {teamPeer, R"({"type":"get_status"})", unavailable, {}},
      {teamPeer, R"({"type":"get_status","filter_health":null})", unavailable, {}},
      {unsignedPeer, R"({"type":"set_auth_token","token":"t"})", unauthorized, {}},
      {teamPeer,
       R"({"type":"set_auth_token","token":"t","device_id":"d"})",
       ok,
       {"setAuthToken t d"}},
      {appPeer, R"({"type":"set_auth_token","token":"t"})", ok, {"setAuthToken t "}},
      {teamPeer, R"({"type":"set_auth_token","token":5})", "{\"error\":\"missing token\"}\n", {}},
      {teamPeer,
       R"({"type":"set_device_token","key":"k","device_id":"d"})",
       ok,
       {"setDeviceToken k d"}},
      {teamPeer,
       R"({"type":"set_device_token","key":"k"})",
       "{\"error\":\"missing key or device_id\"}\n",
       {}},
      // An empty value is no credential: refused by name, the engine never asked.
      {teamPeer, R"({"type":"set_auth_token","token":""})", "{\"error\":\"empty token\"}\n", {}},
      {teamPeer,
       R"({"type":"set_auth_token","token":"","device_id":"d"})",
       "{\"error\":\"empty token\"}\n",
       {}},
      {teamPeer,
       R"({"type":"set_device_token","key":"","device_id":"d"})",
       "{\"error\":\"empty key\"}\n",
       {}},
      {teamPeer,
       R"({"type":"set_device_token","key":"k","device_id":""})",
       "{\"error\":\"empty device_id\"}\n",
       {}},
      {teamPeer,
       R"({"type":"set_device_token","key":"","device_id":""})",
       "{\"error\":\"empty key\"}\n",
       {}},
      // Nor is text that is blank, breaks the header it travels in, or
      // cannot be sent as it is; a device id given as text is held to it too.
      {teamPeer, R"({"type":"set_auth_token","token":"   "})", "{\"error\":\"blank token\"}\n", {}},
      {teamPeer,
       R"({"type":"set_auth_token","token":"\u0000"})",
       "{\"error\":\"token holds a control character\"}\n",
       {}},
      {teamPeer,
       R"({"type":"set_auth_token","token":"a\nb"})",
       "{\"error\":\"token holds a control character\"}\n",
       {}},
      {teamPeer,
       R"({"type":"set_auth_token","token":"t","device_id":""})",
       "{\"error\":\"empty device_id\"}\n",
       {}},
      {teamPeer,
       R"({"type":"set_auth_token","token":"t","device_id":"\t"})",
       "{\"error\":\"blank device_id\"}\n",
       {}},
      {teamPeer, R"({"type":"set_auth_token","token":"t","device_id":7})", ok, {"setAuthToken t "}},
      {teamPeer,
       R"({"type":"set_device_token","key":"k","device_id":"  "})",
       "{\"error\":\"blank device_id\"}\n",
       {}},
      {teamPeer,
       R"({"type":"set_device_token","key":"k\u2028","device_id":"d"})",
       "{\"error\":\"key holds a character outside printable ASCII\"}\n",
       {}},
      {teamPeer, R"({"type":"force_sync"})", ok, {"forceSync"}},
      {nativeHostPeer, R"({"type":"force_sync"})", ok, {"forceSync"}},
      // The native-host tier: a team peer that is not the host is refused.
      {teamPeer, R"({"type":"mint_capability","nonce":"n","dest":"d"})", unauthorized, {}},
      {nativeHostPeer,
       R"({"type":"mint_capability","nonce":"n"})",
       "{\"error\":\"missing nonce or dest\"}\n",
       {}},
      {nativeHostPeer,
       R"({"type":"mint_capability","nonce":"n","dest":"d"})",
       "{\"error\":\"denied\",\"ok\":false}\n",
       {"mintCapability n d"}},
      {nativeHostPeer, R"({"type":"metered_open_set"})", ok, {"meteredOpenSet uid=0  0 failed"}},
      {nativeHostPeer,
       R"({"type":"metered_open_set","parents":["a.example"],"seq":4,"instance":"b",)"
       R"("query_ok":true,"after_hold":[],"open_hosts":[]})",
       ok,
       {"meteredOpenSet uid=0 b 4 ok a.example hosts=0"}},
      {nativeHostPeer,
       R"({"type":"metered_open_set","instance":"refuse","query_ok":false})",
       "{\"error\":\"invalid report: too long\"}\n",
       {"meteredOpenSet uid=0 refuse 0 failed"}},
      // A report older than the engine's is answered as ignored, not as ok.
      {nativeHostPeer,
       R"({"type":"metered_open_set","instance":"stale","seq":1})",
       "{\"ignored\":\"stale seq 1 <= 1\",\"ok\":false}\n",
       {"meteredOpenSet uid=0 stale 1 failed"}},
      {appPeer, R"({"type":"metered_open_set"})", unauthorized, {}},
      {nativeHostPeer,
       R"({"type":"metered_sensor_gone","instance":"i","maxSeq":3})",
       ok,
       {"meteredSensorGone uid=0 i 3"}},
      // A goodbye with nothing left to close is done.
      {nativeHostPeer,
       R"({"type":"metered_sensor_gone","instance":"unknown","maxSeq":3})",
       ok,
       {"meteredSensorGone uid=0 unknown 3"}},
      {nativeHostPeer,
       R"({"type":"metered_sensor_gone","instance":"i","maxSeq":3.5})",
       "{\"error\":\"missing instance or maxSeq\"}\n",
       {}},
      {nativeHostPeer,
       R"({"type":"metered_sensor_gone","instance":"i","maxSeq":1e300})",
       "{\"error\":\"missing instance or maxSeq\"}\n",
       {}},
      {nativeHostPeer,
       R"({"type":"metered_sensor_gone","instance":"i","maxSeq":"3"})",
       "{\"error\":\"missing instance or maxSeq\"}\n",
       {}},
      // The app tier, of this run mode only.
      {teamPeer, R"({"type":"queue_removal","account":"1","origin":"in_app"})", unauthorized, {}},
      {devAppPeer, R"({"type":"queue_removal","account":"1","origin":"in_app"})", unauthorized, {}},
      {appPeer,
       R"({"type":"queue_removal","account":"1","origin":"in_app"})",
       "{\"error\":\"removal unavailable\"}\n",
       {}},
      {appPeer,
       R"({"type":"cancel_removal","account":"1","action_id":2})",
       "{\"error\":\"removal unavailable\"}\n",
       {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(f.exchange(c.peer, c.request + "\n"), c.reply) << c.request;
    // Taking the calls also clears them, so a row that expects none is not upset by the row before
    // it.
    EXPECT_EQ(f.engine.taken(), c.engineCalls) << c.request;
  }
}

// A sensor verb acts on the records of the peer's own account, whatever
// account the request names: the kernel tells whose host sent it.
TEST(DaemonServerTest, ASensorVerbActsForThePeersAccount) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  // Changes the account of the peers from 0 to the console user's, which the expected calls show
  // as 1000.
  f.credentials->uid = testing::consoleUser;
  // The request claims account 0 and uid 0. If either were believed, the engine would note uid=0.
  EXPECT_EQ(f.exchange(nativeHostPeer, R"({"type":"metered_open_set","instance":"tab-1",)"
                                       R"("seq":99,"account":0,"uid":0})"
                                       "\n"),
            ok);
  // The goodbye passes the account to the engine as an argument of its own, apart from the report,
  // so it is checked separately. Its maxSeq equals the seq just reported.
  EXPECT_EQ(f.exchange(nativeHostPeer,
                       R"({"type":"metered_sensor_gone","instance":"tab-1","maxSeq":99,"uid":0})"
                       "\n"),
            ok);
  // The report ends in "failed" because it gave no query_ok, and an absent one counts as a failed
  // query.
  EXPECT_EQ(f.engine.taken(), (std::vector<std::string>{"meteredOpenSet uid=1000 tab-1 99 failed",
                                                        "meteredSensorGone uid=1000 tab-1 99"}));
}

// The requests are sent as raw bytes by a team peer, which may use both ping and force_sync. Any
// error seen here therefore comes from framing or parsing and not from the tier.
TEST(DaemonServerTest, FramingAndDispatcherErrors) {
  using namespace std::string_literals;
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  // Answered when no verb can be read from the line at all: broken JSON, no object, or no string
  // under type or command.
  const std::string invalid = "{\"error\":\"invalid request\"}\n";
  // Answered when a verb was read but is not in the table. "PING" differs in case, and an empty
  // type is still a string, so it wins over the command beside it.
  const std::string unknown = "{\"error\":\"unknown command\"}\n";
  struct Case {
    const char *name;
    // Sent as it stands, with no newline added, since a missing one is among the cases. A
    // std::string keeps the bytes after a NUL, where a plain C string would end; those rows need
    // the s suffix for the same reason.
    std::string bytes;
    std::string reply;
  };
  // The two long rows fail on length alone, as their JSON is valid. The first is 5,000 spaces and
  // a 16-byte ping line, 5,016 bytes in all; the second is 5,025 bytes with its padding. In the
  // row with several requests, the two whole lines are answered in order before the fragment is
  // reported.
  const Case cases[] = {
      {"not JSON", "ping\n", invalid},
      {"not an object", "[\"ping\"]\n", invalid},
      {"no verb", "{\"token\":\"t\"}\n", invalid},
      {"verb of the wrong type", "{\"type\":5}\n", invalid},
      {"type not a string, command wins", "{\"type\":5,\"command\":\"ping\"}\n",
       "{\"alive\":true}\n"},
      {"a string type always wins", "{\"type\":\"\",\"command\":\"ping\"}\n", unknown},
      {"case-sensitive", "{\"type\":\"PING\"}\n", unknown},
      {"every line answered, a fragment told why",
       "{\"type\":\"ping\"}\n{\"type\":\"force_sync\"}\ngarbage",
       "{\"alive\":true}\n{\"ok\":true}\n{\"error\":\"request without newline\"}\n"},
      // Each framing fault is named before the close; a line too long for
      // one read is answered, not reset.
      {"no newline", "{\"type\":\"ping\"}", "{\"error\":\"request without newline\"}\n"},
      {"nothing sent", "", "{\"error\":\"empty request\"}\n"},
      {"newline beyond one read", std::string(5000, ' ') + "{\"type\":\"ping\"}\n",
       "{\"error\":\"request too long\"}\n"},
      {"a 5,000-byte line", "{\"type\":\"ping\",\"pad\":\"" + std::string(5000, 'x') + "\"}\n",
       "{\"error\":\"request too long\"}\n"},
      {"invalid UTF-8", "{\"type\":\"\xff\"}\n", invalid},
      // A NUL hides nothing after it: the whole line is judged.
      {"a NUL then garbage", "{\"type\":\"ping\"}\0garbage\n"s, invalid},
      {"a NUL then a request", "{\"type\":\"ping\"}\0{\"type\":\"get_status\"}\n"s, invalid},
      {"a NUL inside a string", "{\"type\":\"pi\0ng\"}\n"s, invalid},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(f.exchange(teamPeer, c.bytes), c.reply) << c.name;
  }
  // The first ping is from the row where command wins; the second ping and the sync are from the
  // row with several requests. Nothing else in the table may reach the engine.
  EXPECT_EQ(f.engine.taken(), (std::vector<std::string>{"ping", "ping", "forceSync"}));
}

// Every field of a sensor report has its type; one of another type is an
// error naming it and never reaches the engine.
TEST(DaemonServerTest, WrongTypedSensorReportFieldsAreErrors) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  struct Case {
    const char *fields;
    // The text after "invalid report: ", which runVerb puts before the problem it finds.
    const char *fault;
  };
  // One wrong element spoils a whole list, as with the number beside "a.example". A null list is a
  // fault too, although leaving the field out is not.
  const Case cases[] = {
      {R"("instance":7)", "instance is not a string"},
      {R"("seq":"5")", "seq is not an integer"},
      {R"("seq":1.5)", "seq is not an integer"},
      {R"("seq":1e300)", "seq is not an integer"},
      {R"("query_ok":1)", "query_ok is not true or false"},
      {R"("query_ok":"true")", "query_ok is not true or false"},
      {R"("parents":"a.example")", "parents is not a list of strings"},
      {R"("parents":["a.example",1])", "parents is not a list of strings"},
      {R"("after_hold":null)", "after_hold is not a list of strings"},
      {R"("open_hosts":"x")", "open_hosts is not a list of strings"},
  };
  for (const auto &c : cases) {
    // Each request holds a single field, so the fault named can only be that field's. The absent
    // ones raise none: a report with no fields at all is accepted.
    const std::string request = std::string(R"({"type":"metered_open_set",)") + c.fields + "}\n";
    EXPECT_EQ(f.exchange(nativeHostPeer, request),
              json::compact(json::Json{{"error", std::string("invalid report: ") + c.fault}}) +
                  "\n")
        << c.fields;
  }
  // Checked once after all rows, because the types are judged before the report is read and handed
  // over.
  EXPECT_TRUE(f.engine.taken().empty());
}

// The coordinator's side of the removal verbs: what it was handed, and a
// status that shows the request outstanding.
class RecordingRemovalControl : public RemovalAppControl {
public:
  // Keeps the requests in order of arrival, under the lock that the test also takes to read them.
  void enqueue(RemovalAppRequest request) override {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
  }
  // Reports a request outstanding whether or not one was enqueued, so "requesting" in a reply
  // proves that this status was used, not that the queue was filled. It touches no shared state
  // and takes no lock.
  RemovalAppStatus published() const override {
    RemovalAppStatus status;
    status.requesting = true;
    return status;
  }
  mutable std::mutex mutex;
  std::vector<RemovalAppRequest> requests;
};

// Needs both a control and a status reply: the control takes the request, and the status reply's
// emitter stamps the answer. Without a control the same verbs answer "removal unavailable".
TEST(DaemonServerTest, RemovalVerbsHandTheRequestOverAndAnswerWithTheStampedStatus) {
  testing::StatusReplyFixture status;
  DaemonServerFixture f(DaemonServer::Options{}, status.reply);
  auto control = std::make_shared<RecordingRemovalControl>();
  f.removalControl = control;
  ASSERT_TRUE(f.server->start());

  const auto first =
      json::parse(f.exchange(appPeer, R"({"type":"queue_removal","account":"12","origin":"in_app"})"
                                      "\n"));
  // The id is written as 7.0 on purpose: a whole number in decimal form is accepted and arrives as
  // 7.
  const auto second =
      json::parse(f.exchange(appPeer, R"({"type":"cancel_removal","account":"12","action_id":7.0})"
                                      "\n"));
  // Both replies must have parsed before they are dereferenced below.
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_EQ((*first)["removal"]["requesting"], true);
  EXPECT_EQ((*first)["removal"]["launch"], "launch-1");
  // One emitter stamps both replies, so the second number is exactly one higher than the first.
  EXPECT_EQ((*second)["removal"]["seq"].get<int>(), (*first)["removal"]["seq"].get<int>() + 1);
  // A negative id is an error of the argument, found before anything is enqueued.
  EXPECT_EQ(f.exchange(appPeer, R"({"type":"cancel_removal","account":"12","action_id":-1})"
                                "\n"),
            "{\"error\":\"invalid action_id\"}\n");
  EXPECT_EQ(f.exchange(teamPeer, R"({"type":"queue_removal","account":"12","origin":"in_app"})"
                                 "\n"),
            unauthorized);

  std::lock_guard lock(control->mutex);
  // Exactly two requests, in the order sent: neither the negative id nor the team peer's attempt
  // left one. No request names an owner, so "owner-fp" is added on the daemon's side.
  EXPECT_EQ(control->requests,
            (std::vector<RemovalAppRequest>{RemovalQueueRequest{RemovalOrigin::inApp, "12"},
                                            RemovalCancelRequest{"owner-fp", 7, "12"}}));
}

} // namespace
} // namespace qm
