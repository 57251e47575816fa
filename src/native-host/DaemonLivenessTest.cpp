/*
 * Checks the path from a raw daemon reply to the verdict that the daemon is off, then the socket
 * exchange that supplies such replies. The classification tests are tables of inputs and expected
 * kinds, judged against one fixed clock. The tracker test passes its own times, so it needs no
 * waiting, and the service switch is a lambda throughout. The last test uses real Unix sockets in
 * a temporary folder and takes one path through three stages: no file, a file nobody listens on,
 * and a fake daemon.
 */
#include "native-host/DaemonLiveness.h"

#include "base/files/Descriptor.h"

#include "support/FakeControlSocket.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace qm::nativehost {
namespace {

// The current boot is "boot-1" at an uptime of 1000 s in nanoseconds. The lease end used below,
// 1000500000000, is thus half a second ahead.
const DaemonLeaseClock clock{"boot-1", 1'000'000'000'000ULL};

std::optional<json::Json> reply(const char *text) { return json::parse(text); }

// An empty object counts as a status because just the "error" key is looked for. An error that is
// not a string still counts as an error, of the kind otherError.
TEST(DaemonLivenessTest, RepliesAreClassified) {
  const struct {
    std::optional<json::Json> reply;
    DaemonReplyKind kind;
  } cases[] = {
      {std::nullopt, DaemonReplyKind::noReply},
      {reply("{}"), DaemonReplyKind::status},
      {reply(R"({"error":"unauthorized"})"), DaemonReplyKind::peerDenied},
      {reply(R"({"error":"unknown command: mint_capability"})"), DaemonReplyKind::unknownCommand},
      {reply(R"({"error":5})"), DaemonReplyKind::otherError},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(classifyDaemonReply(c.reply), c.kind) << (c.reply ? c.reply->dump() : "none");
  }
}

// The last five rows share an absence of none, so the lease decides. One row differs from the live
// one by its boot id alone and is lapsed despite a future end; true and 12.5 are not exact
// integers and count as no end time.
TEST(DaemonLivenessTest, LivenessFollowsTheAbsenceThenTheLease) {
  const struct {
    std::optional<json::Json> reply;
    SocketAbsence absence;
    DaemonLiveness liveness;
  } cases[] = {
      {std::nullopt, SocketAbsence::noSocket, DaemonLiveness::noSocket},
      {std::nullopt, SocketAbsence::refused, DaemonLiveness::refused},
      {std::nullopt, SocketAbsence::none, DaemonLiveness::unknown},
      {reply(R"({"error":"unauthorized"})"), SocketAbsence::none, DaemonLiveness::unknown},
      {reply(R"({"lease_boot_session_uuid":"boot-1","lease_until_uptime_ns":1000500000000})"),
       SocketAbsence::none, DaemonLiveness::alive},
      {reply(R"({"lease_boot_session_uuid":"boot-2","lease_until_uptime_ns":1000500000000})"),
       SocketAbsence::none, DaemonLiveness::leaseLapsed},
      {reply(R"({"lease_boot_session_uuid":"boot-1","lease_until_uptime_ns":true})"),
       SocketAbsence::none, DaemonLiveness::leaseLapsed},
      {reply(R"({"lease_boot_session_uuid":"boot-1","lease_until_uptime_ns":12.5})"),
       SocketAbsence::none, DaemonLiveness::leaseLapsed},
      {reply("{}"), SocketAbsence::none, DaemonLiveness::leaseLapsed},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(classifyDaemonLiveness(c.reply, c.absence, clock), c.liveness)
        << (c.reply ? c.reply->dump() : "none");
  }
  // The largest 64-bit value must come through exactly; a detour through double would round it up
  // to 2^64.
  EXPECT_EQ(jsonUInt64(json::Json(18446744073709551615ULL)), 18446744073709551615ULL);
  EXPECT_EQ(jsonUInt64(json::Json(-1)), std::nullopt);
  EXPECT_EQ(jsonUInt64(json::Json(3.0)), 3u);
}

TEST(DaemonLivenessTest, FilterHealthIsTakenOnlyWhenWhollyValid) {
  const struct {
    const char *value;
    bool valid;
  } cases[] = {
      {R"({"state":"on","observed_ago_ms":30000})", true},
      {R"({"state":"awaitingApproval","observed_ago_ms":0})", true},
      {R"({"state":"on","observed_ago_ms":30001})", false},
      {R"({"state":"on","observed_ago_ms":-1})", false},
      {R"({"state":"on","observed_ago_ms":2.0})", false},
      {R"({"state":"on","observed_ago_ms":true})", false},
      {R"({"state":"sleeping","observed_ago_ms":1})", false},
      {R"({"state":"on"})", false},
      {R"([1])", false},
  };
  for (const auto &c : cases) {
    const auto value = json::parse(c.value);
    EXPECT_EQ(FilterHealthRelay::parse(&*value).has_value(), c.valid) << c.value;
  }
}

// Reachable hinges on a string "web_metering_owner", not on having got a reply. The filter is
// expected in the first status all the same, since it does not depend on the owner.
TEST(DaemonLivenessTest, AStatusWithoutAnOwnerIsAStatusButNotReachable) {
  DaemonExchange exchange{reply(R"({"filter_health":{"state":"on","observed_ago_ms":5}})"),
                          SocketAbsence::none};
  auto status = DaemonStatus::from(exchange, clock);
  EXPECT_EQ(status.reply, DaemonReplyKind::status);
  EXPECT_FALSE(status.reachable);
  EXPECT_TRUE(status.filter.has_value());
  // This reply has an owner, so the port and the stopped domains are read as well. It has no
  // "filter_health", which does not stop it from being reachable.
  exchange.reply = reply(R"({"web_metering_owner":"daemon","metered_proxy_port":4242,
      "stopped_domains":[{"domain":"a.com","hold":"h"}]})");
  status = DaemonStatus::from(exchange, clock);
  EXPECT_TRUE(status.reachable);
  EXPECT_EQ(status.port, 4242);
  EXPECT_EQ(status.owner, "daemon");
  EXPECT_EQ(status.stopped.size(), 1u);
}

TEST(DaemonLivenessTest, OffEvidenceCountsOnlyWhileTheServiceReadsOff) {
  const auto removed = [] { return BlockingServiceSwitch::removed; };
  const auto notOff = [] { return BlockingServiceSwitch::notOff; };
  EXPECT_EQ(gatedLiveness(DaemonLiveness::noSocket, notOff), DaemonLiveness::unknown);
  EXPECT_EQ(gatedLiveness(DaemonLiveness::noSocket, removed), DaemonLiveness::noSocket);
  // The null approval function proves that it is not called for an absent plist: calling an empty
  // std::function would throw. The unreadable case below relies on the same.
  EXPECT_EQ(evaluateServiceSwitch(DaemonPlistState::absent, nullptr),
            BlockingServiceSwitch::removed);
  EXPECT_EQ(evaluateServiceSwitch(DaemonPlistState::present,
                                  [] { return LegacyPlistApproval::requiresApproval; }),
            BlockingServiceSwitch::switchedOff);
  EXPECT_EQ(evaluateServiceSwitch(DaemonPlistState::unreadable, nullptr),
            BlockingServiceSwitch::notOff);
  testing::TempDir dir;
  EXPECT_EQ(readPlistState(dir / "none"), DaemonPlistState::absent);
  // A directory stands in for the plist here, as the check asks whether something exists at the
  // path and not what type it is.
  EXPECT_EQ(readPlistState(dir.path().string()), DaemonPlistState::present);
}

// Each tracker covers one way in: conclusive evidence at start-up, a refusal at start-up, and
// evidence after the daemon was seen alive.
TEST(DaemonLivenessTest, TheOffTrackerWaitsTheWindowExceptAtStartUp) {
  constexpr std::uint64_t second = 1'000'000'000ULL;
  const auto removed = [] { return BlockingServiceSwitch::removed; };
  DaemonOffTracker atStart;
  atStart.start(DaemonLiveness::noSocket, 5 * second);
  EXPECT_TRUE(atStart.reported(removed));

  // The refusal at 5 s opens the window. At 15 s exactly 10 s have passed, which is enough because
  // the bound is inclusive.
  DaemonOffTracker refusedAtStart;
  refusedAtStart.start(DaemonLiveness::refused, 5 * second);
  EXPECT_FALSE(refusedAtStart.reported(removed));
  refusedAtStart.observe(DaemonLiveness::refused, 15 * second);
  EXPECT_TRUE(refusedAtStart.reported(removed));

  // The window runs from the first bad poll at 2 s, not from the alive one at 0: 11 s is 9 s in
  // and too early, 12 s is 10 s in.
  DaemonOffTracker afterAlive;
  afterAlive.start(DaemonLiveness::alive, 0);
  afterAlive.observe(DaemonLiveness::noSocket, 2 * second);
  afterAlive.observe(DaemonLiveness::noSocket, 11 * second);
  EXPECT_FALSE(afterAlive.reported(removed));
  afterAlive.observe(DaemonLiveness::noSocket, 12 * second);
  EXPECT_TRUE(afterAlive.reported(removed));
  // The service definition came back: the off state is withdrawn.
  EXPECT_FALSE(afterAlive.reported([] { return BlockingServiceSwitch::notOff; }));
  // Looks at the field itself, because the call above must have cleared the state and not just
  // answered false once.
  EXPECT_FALSE(afterAlive.off);
  // An unknown poll restarts the window.
  afterAlive.observe(DaemonLiveness::refused, 20 * second);
  // Had this poll left offSince at 20 s, the refusal at 31 s would be 11 s in and report off.
  // Instead the window reopens at 31 s.
  afterAlive.observe(DaemonLiveness::unknown, 25 * second);
  afterAlive.observe(DaemonLiveness::refused, 31 * second);
  EXPECT_FALSE(afterAlive.reported(removed));
}

// The steps depend on their order, since each one changes what is found at the same path.
TEST(DaemonClientTest, ExchangesAgainstAFakeControlSocket) {
  testing::TempDir dir;
  const std::string path = dir / "daemon.sock";
  EXPECT_EQ(daemonExchange(path, {{"type", "get_status"}}, 0.5).absence, SocketAbsence::noSocket);

  {
    // A socket file nobody listens on refuses the connection.
    files::Descriptor bound(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed address supplies the
    // terminating null.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Closing a bound socket does not remove its file, so the next connect finds the path but no
    // listener.
    bound.reset();
    EXPECT_EQ(daemonExchange(path, {{"type", "get_status"}}, 0.5).absence, SocketAbsence::refused);
  }

  testing::FakeControlSocket daemon(path, [](const std::string &request) {
    if (request.find("hang") != std::string::npos) {
      return std::optional<std::string>();
    }
    // Two lines go back in one answer, and the exchange must return the first without failing on
    // the rest.
    return std::optional<std::string>(R"({"ok":true,"capability":"cap"})"
                                      "\n"
                                      R"({"second":"line"})");
  });
  ASSERT_TRUE(daemon.listening());
  bool written = false;
  const auto answered =
      daemonExchange(path, {{"type", "mint_capability"}}, 1.0, [&] { written = true; });
  EXPECT_TRUE(written);
  EXPECT_EQ(answered.reply, json::parse(R"({"ok":true,"capability":"cap"})"));
  EXPECT_EQ(daemon.requests().at(0), R"({"type":"mint_capability"})");
  const auto unanswered = daemonExchange(path, {{"type", "hang"}}, 0.3);
  EXPECT_EQ(unanswered.reply, std::nullopt);
  // The connection was accepted, so silence is no sign of absence; this keeps a slow daemon from
  // reading as a missing one.
  EXPECT_EQ(unanswered.absence, SocketAbsence::none);
}

} // namespace
} // namespace qm::nativehost
