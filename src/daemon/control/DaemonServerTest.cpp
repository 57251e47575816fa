#include "base/files/Descriptor.h"
#include "daemon/control/DaemonServerTestFixture.h"
#include "daemon/control/RequestLines.h"
#include "daemon/control/StatusReplyTestFixture.h"
#include "support/PipeEnds.h"
#include "support/WaitFor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using testing::appPeer;
using testing::DaemonServerFixture;
using testing::devAppPeer;
using testing::nativeHostPeer;
using testing::teamPeer;
using testing::unsignedPeer;

constexpr const char *unauthorized = "{\"error\":\"unauthorized\"}\n";
constexpr const char *ok = "{\"ok\":true}\n";
constexpr const char *unavailable = "{\"error\":\"unavailable\"}\n";

TEST(DaemonServerTest, EveryVerbAnswersItsTierAndArguments) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  struct Case {
    int peer;
    std::string request;
    std::string reply;
    std::vector<std::string> engineCalls;
  };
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
      {nativeHostPeer, R"({"type":"metered_open_set"})", ok, {"meteredOpenSet  0 failed"}},
      {nativeHostPeer,
       R"({"type":"metered_open_set","parents":["a.example"],"seq":4,"instance":"b",)"
       R"("query_ok":true,"after_hold":[],"open_hosts":[]})",
       ok,
       {"meteredOpenSet b 4 ok a.example hosts=0"}},
      {nativeHostPeer,
       R"({"type":"metered_open_set","instance":"refuse","query_ok":false})",
       "{\"error\":\"invalid report: too long\"}\n",
       {"meteredOpenSet refuse 0 failed"}},
      // A report older than the engine's is answered as ignored, not as ok.
      {nativeHostPeer,
       R"({"type":"metered_open_set","instance":"stale","seq":1})",
       "{\"ignored\":\"stale seq 1 <= 1\",\"ok\":false}\n",
       {"meteredOpenSet stale 1 failed"}},
      {appPeer, R"({"type":"metered_open_set"})", unauthorized, {}},
      {nativeHostPeer,
       R"({"type":"metered_sensor_gone","instance":"i","maxSeq":3})",
       ok,
       {"meteredSensorGone i 3"}},
      // A goodbye with nothing left to close is done.
      {nativeHostPeer,
       R"({"type":"metered_sensor_gone","instance":"unknown","maxSeq":3})",
       ok,
       {"meteredSensorGone unknown 3"}},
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
    EXPECT_EQ(f.engine.taken(), c.engineCalls) << c.request;
  }
}

TEST(DaemonServerTest, FramingAndDispatcherErrors) {
  using namespace std::string_literals;
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  const std::string invalid = "{\"error\":\"invalid request\"}\n";
  const std::string unknown = "{\"error\":\"unknown command\"}\n";
  struct Case {
    const char *name;
    std::string bytes;
    std::string reply;
  };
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
  EXPECT_EQ(f.engine.taken(), (std::vector<std::string>{"ping", "ping", "forceSync"}));
}

// Lines written at once are each answered, in order, whatever the one
// before them was; past the bound of one connection the rest are refused
// with one error.
TEST(DaemonServerTest, EveryLineOfAConnectionIsAnsweredInOrder) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  const std::string ping = "{\"type\":\"ping\"}\n";
  const std::string alive = "{\"alive\":true}\n";
  std::string sixteen;
  for (std::size_t i = 0; i < RequestLines::maxLines; ++i) {
    sixteen += alive;
  }
  struct Case {
    const char *name;
    std::string bytes;
    std::string replies;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a ping and a token",
       ping + R"({"type":"set_auth_token","token":"t2"})"
              "\n",
       alive + "{\"ok\":true}\n",
       {"ping", "setAuthToken t2 "}},
      {"an invalid line between two",
       ping + "garbage\n" + ping,
       alive + "{\"error\":\"invalid request\"}\n" + alive,
       {"ping", "ping"}},
      {"a line too long between two",
       ping + R"({"type":"force_sync","pad":")" + std::string(5000, 'x') + "\"}\n" + ping,
       alive + "{\"error\":\"request too long\"}\n" + alive,
       {"ping", "ping"}},
      {"a fragment after the lines",
       ping + "{\"type\":",
       alive + "{\"error\":\"request without newline\"}\n",
       {"ping"}},
      {"lines past the bound",
       [&] {
         std::string bytes;
         for (std::size_t i = 0; i < RequestLines::maxLines + 2; ++i) {
           bytes += ping;
         }
         return bytes;
       }(),
       sixteen + "{\"error\":\"too many requests on one connection\"}\n",
       std::vector<std::string>(RequestLines::maxLines, "ping")},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(f.exchange(teamPeer, c.bytes), c.replies) << c.name;
    EXPECT_EQ(f.engine.taken(), c.calls) << c.name;
  }
}

// A connection keeps a handler for its lines no longer than a reply may
// stall: on a clock that moves a second at each look, the lines past that
// are refused with one error, after the ones answered in time.
TEST(DaemonServerTest, ALineAfterTheConnectionsTimeIsRefused) {
  const auto now = std::make_shared<std::atomic<double>>(1000);
  DaemonServer::Options options;
  options.sendTimeoutSeconds = 5;
  options.monotonicNow = [now] { return now->fetch_add(1) + 1; };
  DaemonServerFixture f(options);
  ASSERT_TRUE(f.server->start());
  std::string pings;
  for (std::size_t i = 0; i < RequestLines::maxLines; ++i) {
    pings += "{\"type\":\"ping\"}\n";
  }
  const std::string replies = f.exchange(teamPeer, pings);
  const std::string refused = "{\"error\":\"requests on one connection took too long\"}\n";
  ASSERT_GT(replies.size(), refused.size());
  EXPECT_EQ(replies.substr(replies.size() - refused.size()), refused);
  const std::string answered = replies.substr(0, replies.size() - refused.size());
  const std::size_t alive = answered.size() / std::string("{\"alive\":true}\n").size();
  EXPECT_GE(alive, 1u);
  EXPECT_LT(alive, 6u);
  EXPECT_EQ(answered, [&] {
    std::string expected;
    for (std::size_t i = 0; i < alive; ++i) {
      expected += "{\"alive\":true}\n";
    }
    return expected;
  }());
}

// A mint the engine answers later holds back the lines after it: the next
// is run only once the mint's reply is written.
TEST(DaemonServerTest, ALineAfterADeferredMintWaitsForItsReply) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  f.credentials->pid = nativeHostPeer;
  const int fd = testing::connectTo(f.socketPath);
  const std::string request =
      R"({"type":"mint_capability","nonce":"later-1","dest":"a.example:443"})"
      "\n"
      R"({"type":"ping"})"
      "\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  {
    std::unique_lock lock(f.engine.mutex);
    ASSERT_TRUE(f.mintParked.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return f.parkedMints.size() == 1; }));
  }
  EXPECT_EQ(f.engine.taken(), std::vector<std::string>{"mintCapability later-1 a.example:443"});
  DaemonServer::Engine::MintCompletion completion;
  {
    std::lock_guard lock(f.engine.mutex);
    completion = std::exchange(f.parkedMints.at(0), nullptr);
  }
  completion("c4p");
  EXPECT_EQ(testing::readToEnd(fd), "{\"capability\":\"c4p\",\"ok\":true}\n{\"alive\":true}\n");
  EXPECT_EQ(f.engine.taken(), std::vector<std::string>{"ping"});
  ::close(fd);
}

TEST(DaemonServerTest, LogLinesEscapeAndCutPeerText) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  EXPECT_EQ(f.takeLog(), std::vector<std::string>{"Listening on " + f.socketPath});
  const std::string longName = "\"\n" + std::string(70, 'x');
  f.exchange(unsignedPeer, json::compact(json::Json{{"type", longName}}) + "\n");
  f.exchange(unsignedPeer, R"({"type":"force_sync"})"
                           "\n");
  f.exchange(0, R"({"type":"get_status","filter_health":{}})"
                "\n");
  const std::vector<std::string> expected = {
      "Rejected unknown verb \"\\\"\\n" + std::string(62, 'x') + "\"",
      "PeerAuth: uid 0 connected with a program that is not the installed one (moved, copied "
      "or another program) — the verbs of its tier are refused (logged once per account, then "
      "counted)",
      "Refused verb 'force_sync': it needs tier teamPeer, which the peer did not pass (logged "
      "once per account, then counted)",
      // Asked twice (the app's check, then the team's): counted once.
      "PeerAuth: could not read peer audit token — denying",
      "Refused verb 'get_status': it needs tier teamPeer, which the peer did not pass (logged once "
      "per account, then counted)",
  };
  EXPECT_EQ(f.takeLog(), expected);
}

TEST(DaemonServerTest, AppPinMismatchIsLoggedOnceAndAGoneWriterIsRefused) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  for (int i = 0; i < 3; ++i) {
    f.exchange(teamPeer, R"({"type":"queue_removal"})"
                         "\n");
  }
  const auto lines = f.takeLog();
  // Once per process: an earlier test may already have written it. It says
  // what is refused in plain words, with no other platform's status code,
  // and claims nothing the daemon does not do.
  const auto pinLine = [](const std::string &line) {
    return line.starts_with("PeerAuth: a program that is not the installed app asked");
  };
  EXPECT_LE(std::count_if(lines.begin(), lines.end(), pinLine), 1);
  for (const auto &line : lines) {
    if (pinLine(line)) {
      EXPECT_EQ(line, "PeerAuth: a program that is not the installed app asked for what only the "
                      "app may ask: its filter health report is not trusted and its removal "
                      "requests are refused (logged once)");
    }
    EXPECT_EQ(line.find("-67050"), std::string::npos) << line;
    EXPECT_EQ(line.find("still served"), std::string::npos) << line;
  }

  // The process that connected is gone by the time of the check.
  f.credentials->exited = true;
  EXPECT_EQ(f.exchange(teamPeer, R"({"type":"force_sync"})"
                                 "\n"),
            unauthorized);
  EXPECT_TRUE(f.engine.taken().empty());
}

TEST(DaemonServerTest, StatusRequestsOfTheInstalledAppAreRecordedAsSightings) {
  DaemonServerFixture f;
  auto sightings = std::make_shared<AppPeerSightings>();
  std::atomic<double> now{1000};
  f.server->recordAppPeerSightings(
      {sightings,
       [](const platform::PeerCredentials::Peer &peer) -> std::optional<std::string> {
         return "/proc/" + std::to_string(peer.pid) + "/exe";
       },
       [&] { return now.load(); }});
  ASSERT_TRUE(f.server->start());
  const std::string status = R"({"type":"get_status"})"
                             "\n";

  // Other peers, and other verbs of the app, leave no sighting.
  f.exchange(teamPeer, status);
  f.exchange(nativeHostPeer, status);
  f.exchange(unsignedPeer, status);
  f.exchange(0, status);
  f.exchange(appPeer, R"({"type":"force_sync"})"
                      "\n");
  EXPECT_EQ(sightings->recent(now), std::nullopt);

  now = 1020;
  f.exchange(appPeer, status);
  EXPECT_EQ(sightings->recent(now), (AppPeerSightings::Sighting{"/proc/13/exe", 1020}));
  EXPECT_EQ(sightings->verifiedPeer(), "13.1");

  // The app of the other run mode is not this daemon's app.
  now = 1040;
  f.exchange(devAppPeer, status);
  EXPECT_EQ(sightings->recent(now), (AppPeerSightings::Sighting{"/proc/13/exe", 1020}));
}

TEST(DaemonServerTest, ASilentClientDoesNotDelayAnotherPing) {
  DaemonServer::Options options;
  options.maxHandlers = 1;
  options.maxWaitingClients = 2;
  DaemonServerFixture f(options);
  ASSERT_TRUE(f.server->start());
  const int silent = testing::connectTo(f.socketPath);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(f.exchange(0, R"({"type":"ping"})"
                          "\n"),
            "{\"alive\":true}\n");
  // A stuck engine answers not alive rather than holding the client.
  f.alive = false;
  EXPECT_EQ(f.exchange(0, R"({"type":"ping"})"
                          "\n"),
            "{\"alive\":false}\n");
  ::close(silent);
}

// A server may take its connections on a thread the caller gives it: a
// client that connected before the loop ran waits in the backlog and is
// answered, and stopServing() hands the thread back.
TEST(DaemonServerTest, ServingOnTheCallersThreadAnswersAndStopsOnRequest) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->listen());
  const int early = testing::connectTo(f.socketPath);
  ASSERT_GE(early, 0);
  const std::string ping = R"({"type":"ping"})"
                           "\n";
  ::send(early, ping.data(), ping.size(), MSG_NOSIGNAL);
  ::shutdown(early, SHUT_WR);
  std::thread caller([&] { f.server->serveOnThisThread(); });
  EXPECT_EQ(testing::readToEnd(early), "{\"alive\":true}\n");
  EXPECT_EQ(f.exchange(0, ping), "{\"alive\":true}\n");
  f.server->stopServing();
  caller.join();
  ::close(early);
}

// Connects as many clients as arrive at once: each is accepted when the loop
// wakes, and a ping after them is answered.
TEST(DaemonServerTest, ABurstOfSilentClientsIsAcceptedAndAPingStillAnswered) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, f.socketPath.c_str(), f.socketPath.size() + 1);
  std::vector<int> silent;
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking and not retried: a full queue shows as EAGAIN here.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
      ++refused;
      ::close(fd);
    } else {
      silent.push_back(fd);
    }
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(f.exchange(0, R"({"type":"ping"})"
                          "\n"),
            "{\"alive\":true}\n");
  for (const int fd : silent) {
    ::close(fd);
  }
}

// A new connection to `socketPath` that has sent a ping.
files::Descriptor sendPing(const std::string &socketPath) {
  files::Descriptor connection(testing::connectTo(socketPath));
  ::send(connection.get(), "{\"type\":\"ping\"}\n", 16, MSG_NOSIGNAL);
  return connection;
}

// Whether the connection's reply came and waits in the socket, unread.
bool replyWaits(const files::Descriptor &connection) {
  pollfd ready{connection.get(), POLLIN, 0};
  return ::poll(&ready, 1, 30000) == 1;
}

// A client of the app's uid that never reads its replies: 64 of its
// connections leave that uid's next ping answered.
TEST(DaemonServerTest, SilentConnectionsOfAUserNeverSilenceItsOtherClients) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  f.credentials->pid = unsignedPeer;
  f.credentials->uid = testing::consoleUser;
  std::vector<files::Descriptor> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(sendPing(f.socketPath));
    ASSERT_TRUE(replyWaits(silent.back())) << i;
  }
  EXPECT_EQ(f.exchange(unsignedPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
  silent.clear();
}

// A client that writes several large requests at once and reads none of
// the replies never stalls a handler: its buffer holds them all, within a
// budget of twice the first, and past it the connection ends with an error.
TEST(DaemonServerTest, LargeRepliesToOneUnreadConnectionNeverStallAHandler) {
  testing::StatusReplyFixture status;
  status.seed();
  for (int i = 0; i < 20'000; ++i) {
    status.state.blockedDomains.push_back("host" + std::to_string(i) + ".large.example");
  }
  DaemonServer::Options options;
  options.maxHandlers = 1;
  options.sendTimeoutSeconds = 60;
  DaemonServerFixture f(options, status.reply);
  ASSERT_TRUE(f.server->start());
  f.credentials->pid = teamPeer;
  const files::Descriptor silent(testing::connectTo(f.socketPath));
  const std::string three = R"({"type":"get_status"})"
                            "\n"
                            R"({"type":"get_status"})"
                            "\n"
                            R"({"type":"get_status"})"
                            "\n";
  ::send(silent.get(), three.data(), three.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(replyWaits(silent));
  // The one handler is free again at once.
  EXPECT_EQ(f.exchange(teamPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
  const std::string replies = testing::readToEnd(silent.get());
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < replies.size();) {
    const auto end = replies.find('\n', from);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(replies.substr(from, end - from));
    from = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_GT(lines[0].size(), 500'000u);
  EXPECT_GT(lines[1].size(), 500'000u);
  EXPECT_EQ(lines[2], "{\"error\":\"replies too large for one connection\"}");
}

// A held reply is kept until read, for a limited time and within a bound; a
// connection let go still holds its whole reply for its reader.
TEST(DaemonServerTest, HeldRepliesAreLetGoByTimeAndBoundLosingNothing) {
  // Shared with the server's threads: the last of them to let the server go
  // may do so after this test's frame is gone.
  const auto now = std::make_shared<std::atomic<double>>(1000);
  DaemonServer::Options options;
  options.maxHeldReplies = 3;
  options.heldReplySeconds = 5;
  options.monotonicNow = [now] { return now->load(); };
  DaemonServerFixture f(options);
  ASSERT_TRUE(f.server->start());
  f.credentials->pid = unsignedPeer;
  const auto hungUp = [](int fd) {
    // Only the end wakes it: the unread reply does not.
    pollfd ended{fd, 0, 0};
    return ::poll(&ended, 1, 30000) == 1 && (ended.revents & POLLHUP) != 0;
  };
  std::vector<files::Descriptor> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(sendPing(f.socketPath));
    ASSERT_TRUE(replyWaits(silent.back())) << i;
  }
  // Beyond the bound the two held longest were let go, with their replies.
  EXPECT_TRUE(hungUp(silent[0].get()));
  EXPECT_TRUE(hungUp(silent[1].get()));
  EXPECT_EQ(testing::readToEnd(silent[0].get()), "{\"alive\":true}\n");
  // Their time up, the rest go at the next look.
  now->store(now->load() + 6);
  EXPECT_EQ(f.exchange(unsignedPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
  for (std::size_t i = 2; i < silent.size(); ++i) {
    EXPECT_TRUE(hungUp(silent[i].get())) << i;
  }
  silent.clear();
  const auto log = f.takeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string &line) {
                            return line.find("replies held unread") != std::string::npos;
                          }),
            1);
}

// Every field of a sensor report has its type; one of another type is an
// error naming it and never reaches the engine.
TEST(DaemonServerTest, WrongTypedSensorReportFieldsAreErrors) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  struct Case {
    const char *fields;
    const char *fault;
  };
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
    const std::string request = std::string(R"({"type":"metered_open_set",)") + c.fields + "}\n";
    EXPECT_EQ(f.exchange(nativeHostPeer, request),
              json::compact(json::Json{{"error", std::string("invalid report: ") + c.fault}}) +
                  "\n")
        << c.fields;
  }
  EXPECT_TRUE(f.engine.taken().empty());
}

// The engine answers a mint later: the connection waits for it without
// holding a handler, and ends whatever becomes of the answer.
TEST(DaemonServerTest, ADeferredMintReplyWaitsForTheEngineAndAlwaysEnds) {
  DaemonServer::Options options;
  options.maxHandlers = 1;
  auto f = std::make_unique<DaemonServerFixture>(options);
  ASSERT_TRUE(f->server->start());
  f->credentials->pid = nativeHostPeer;
  const auto ask = [&](const std::string &nonce) {
    const int fd = testing::connectTo(f->socketPath);
    const std::string request = R"({"type":"mint_capability","nonce":")" + nonce +
                                R"(","dest":"a.example:443"})"
                                "\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  };
  const auto waitForParked = [&](std::size_t count) {
    std::unique_lock lock(f->engine.mutex);
    return f->mintParked.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return f->parkedMints.size() == count; });
  };
  const auto takeParked = [&](std::size_t index) {
    std::lock_guard lock(f->engine.mutex);
    return std::exchange(f->parkedMints.at(index), nullptr);
  };

  const int granted = ask("later-1");
  const int dropped = ask("later-2");
  const int orphaned = ask("later-3");
  ASSERT_TRUE(waitForParked(3));
  // The one handler is free for others meanwhile.
  EXPECT_EQ(f->exchange(0, R"({"type":"ping"})"
                           "\n"),
            "{\"alive\":true}\n");

  // Answered from another thread, as the engine queue would.
  std::thread([completion = takeParked(0)] { completion("c4pability"); }).join();
  EXPECT_EQ(testing::readToEnd(granted), "{\"capability\":\"c4pability\",\"ok\":true}\n");
  // An answer that never comes still ends the connection.
  takeParked(1);
  EXPECT_EQ(testing::readToEnd(dropped), "");
  // A server gone by the time of the answer: no reply, the connection ends.
  auto late = takeParked(2);
  f->server.reset();
  late("unused");
  EXPECT_EQ(testing::readToEnd(orphaned), "");
  for (const int fd : {granted, dropped, orphaned}) {
    ::close(fd);
  }
}

// A small send buffer makes the kernel take the pieces in slices that end
// inside pieces and across them; the reader must still get every byte once,
// in order.
TEST(DaemonServerTest, APieceWiseReplyArrivesWholeThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::string expected;
  for (const std::size_t size : {100000, 0, 1, 7, 50000, 0, 3000, 1}) {
    std::string piece(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      piece[i] = static_cast<char>('a' + (expected.size() + i) % 26);
    }
    expected += piece;
    pieces.push_back(std::make_shared<const std::string>(std::move(piece)));
  }
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(writeDaemonPieces(fds[0], pieces));
  ::close(fds[0]);
  reader.join();
  ::close(fds[1]);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  // A peer that is gone fails the write instead of reporting it done.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(writeDaemonPieces(fds[0], pieces));
  ::close(fds[0]);
}

TEST(DaemonServerTest, APathThatDoesNotFitIsRefusedNotCut) {
  DaemonServerFixture f;
  const std::string tooLong = f.directory + "/" + std::string(120, 's') + ".sock";
  auto server = DaemonServer::create(
      {}, tooLong, {}, f.credentials, [&](std::string_view line) { f.logLines.emplace_back(line); },
      DaemonServer::Options{});
  EXPECT_FALSE(server->start());
  EXPECT_EQ(f.takeLog(), std::vector<std::string>{"Failed to bind socket: File name too long"});
  EXPECT_FALSE(std::filesystem::exists(tooLong.substr(0, 107)));
}

// Every tier needs root or the user in front at the console, whatever program
// asks: a program its user runs proves nothing about who steers it. The
// program's tier still comes first.
TEST(DaemonServerTest, PersonVerbsAndCredentialsNeedRootOrTheConsoleUser) {
  testing::StatusReplyFixture status;
  status.seed();
  DaemonServerFixture f(DaemonServer::Options{}, status.reply);
  ASSERT_TRUE(f.server->start());
  struct Case {
    int peer;
    std::string request;
  };
  const Case cases[] = {
      {teamPeer, R"({"type":"set_auth_token","token":"t"})"},
      {teamPeer, R"({"type":"set_device_token","key":"k","device_id":"d"})"},
      {appPeer, R"({"type":"queue_removal","account":"1","origin":"in_app"})"},
      {appPeer, R"({"type":"cancel_removal","account":"1","action_id":2})"},
      {teamPeer, R"({"type":"force_sync"})"},
      {nativeHostPeer, R"({"type":"metered_sensor_gone","instance":"i","maxSeq":3})"},
      {nativeHostPeer, R"({"type":"mint_capability","nonce":"n","dest":"d:443"})"},
      {appPeer, R"({"type":"get_status","filter_health":{}})"},
  };
  for (const std::uint32_t uid : {0u, testing::consoleUser, testing::consoleUser + 1}) {
    f.credentials->uid = uid;
    const bool person = uid != testing::consoleUser + 1;
    for (const auto &c : cases) {
      const auto reply = f.exchange(c.peer, c.request + "\n");
      EXPECT_EQ(reply == unauthorized, !person) << uid << " " << c.request;
    }
    const auto polled = f.exchange(nativeHostPeer, R"({"type":"get_status"})"
                                                   "\n");
    if (!person) {
      EXPECT_EQ(polled, unauthorized) << uid;
      EXPECT_EQ(f.exchange(unsignedPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
      continue;
    }
    const auto parsed = json::parse(polled);
    ASSERT_TRUE(parsed && parsed->is_object());
    EXPECT_EQ((*parsed)["auth_token"], "token-A") << uid;
    EXPECT_FALSE(parsed->contains("credentials")) << uid;
    EXPECT_EQ((*parsed)["daemon_version"], "1.1.0");
  }
  // The three peers of the one account refused many times are logged once,
  // without the signature line.
  const auto log = f.takeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string &line) {
                            return line.find("has no active local session") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string &line) {
                            return line.find("Refused verb") != std::string::npos;
                          }),
            0);
}

// The person's app moved away while it runs polls as before: its program
// fails the tier, and the refusals say so in a line of each kind, counted.
TEST(DaemonServerTest, AMovedAppsPollsAreRefusedInTrueWordsAndCounted) {
  auto now = std::make_shared<std::atomic<double>>(0);
  DaemonServer::Options options;
  options.monotonicNow = [now] { return now->load(); };
  DaemonServerFixture f(options);
  ASSERT_TRUE(f.server->start());
  f.takeLog();
  f.credentials->uid = testing::consoleUser;
  const auto poll = [&](int times) {
    for (int i = 0; i < times; ++i) {
      EXPECT_EQ(f.exchange(unsignedPeer, R"({"type":"get_status","filter_health":{}})"
                                         "\n"),
                "{\"error\":\"unauthorized\"}\n");
    }
    auto lines = f.takeLog();
    // The app's pin line is written once per process, by whichever test comes first.
    std::erase_if(lines, [](const std::string &line) {
      return line.find("not the installed app asked") != std::string::npos;
    });
    return lines;
  };
  EXPECT_EQ(poll(30), (std::vector<std::string>{
                          "PeerAuth: uid 1000 connected with a program that is not the "
                          "installed one (moved, copied or another program) — the verbs of its "
                          "tier are refused (logged once per account, then counted)",
                          "Refused verb 'get_status': it needs tier teamPeer, which the peer did "
                          "not pass (logged once per account, then counted)"}));
  *now = 60;
  const auto later = poll(1);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_NE(later[0].find("(and 29 more from uid 1000 since the last such line"), std::string::npos)
      << later[0];
  EXPECT_EQ(later[1].rfind("Refused verb 'get_status'", 0), 0u) << later[1];
}

// However many requests an account has refused, its lines are a few: each
// kind once, then a count at most once a minute; another account's are its
// own.
TEST(DaemonServerTest, AnAccountsRefusalsAreCountedAndToldAtMostOnceAMinute) {
  auto now = std::make_shared<std::atomic<double>>(0);
  DaemonServer::Options options;
  options.monotonicNow = [now] { return now->load(); };
  DaemonServerFixture f(options);
  ASSERT_TRUE(f.server->start());
  f.takeLog();
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  const auto refuse = [&](std::uint32_t uid, int times) {
    f.credentials->uid = uid;
    for (int i = 0; i < times; ++i) {
      EXPECT_EQ(f.exchange(unsignedPeer, "{\"type\":\"force_sync\"}\n"), unauthorized);
      f.exchange(unsignedPeer, "{\"type\":\"nonsense\"}\n");
    }
    return f.takeLog();
  };
  constexpr std::uint32_t other = testing::consoleUser + 1;
  EXPECT_EQ(refuse(other, 100),
            (std::vector<std::string>{"PeerAuth: uid 1001 has no active local session — its "
                                      "programs get the open verbs only (logged once per "
                                      "account, then counted)",
                                      "Rejected unknown verb \"nonsense\""}));
  // Root's refusals for its program are another account's.
  EXPECT_EQ(refuse(0, 3).size(), 3u);
  *now = 59;
  EXPECT_EQ(refuse(other, 5), std::vector<std::string>{});
  *now = 60;
  EXPECT_EQ(refuse(other, 1),
            (std::vector<std::string>{
                "PeerAuth: uid 1001 has no active local session — its programs get the open "
                "verbs only (logged once per account, then counted) (and 209 more from uid 1001 "
                "since the last such line, counted, not logged)",
                "Rejected unknown verb \"nonsense\" (and 104 more from uid 1001 since the last "
                "such line, counted, not logged)"}));
}

// The installed program proves little once its own user steers it: the
// native host without its group, and any peer in other namespaces or traced,
// is refused its tier.
TEST(DaemonServerTest, TiersNeedAnInstalledRunAndTheHostItsGroup) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  const std::string mint = R"({"type":"metered_sensor_gone","instance":"i","maxSeq":3})"
                           "\n";
  EXPECT_EQ(f.exchange(nativeHostPeer, mint), ok);
  f.credentials->gid = testing::nativeHostGroup + 1;
  EXPECT_EQ(f.exchange(nativeHostPeer, mint), unauthorized);
  f.credentials->gid = testing::nativeHostGroup;
  f.credentials->isolatedOrTraced = true;
  struct Case {
    int peer;
    const char *request;
  };
  for (const auto &c :
       {Case{nativeHostPeer, mint.c_str()}, Case{teamPeer, "{\"type\":\"get_status\"}\n"},
        Case{teamPeer, "{\"type\":\"set_auth_token\",\"token\":\"t\"}\n"},
        Case{appPeer, "{\"type\":\"queue_removal\",\"account\":\"1\"}\n"}}) {
    EXPECT_EQ(f.exchange(c.peer, c.request), unauthorized) << c.request;
  }
  EXPECT_EQ(f.exchange(unsignedPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
  EXPECT_TRUE(f.engine.taken() == std::vector<std::string>({"meteredSensorGone i 3", "ping"}));
}

TEST(DaemonServerTest, StatusIsServedToTheTeamAndOnlyTheAppsFilterHealthIsTrusted) {
  testing::StatusReplyFixture status;
  const std::uint64_t now = status.monoNanos;
  const std::string report = json::compact(json::Json{{"schema", 1},
                                                      {"state", "off"},
                                                      {"observed_at_ns", now - 1'000'000'000},
                                                      {"sent_at_ns", now}});
  DaemonServerFixture f(DaemonServer::Options{}, status.reply);
  ASSERT_TRUE(f.server->start());
  const auto ask = [&](int peer, const std::string &request) {
    const auto reply = json::parse(f.exchange(peer, request + "\n"));
    return reply ? *reply : json::Json();
  };
  const auto refused = ask(unsignedPeer, R"({"type":"get_status"})");
  EXPECT_EQ(refused["error"], "unauthorized");
  EXPECT_FALSE(refused.contains("daemon_version"));
  const auto plain = ask(nativeHostPeer, R"({"type":"get_status","host_boot_id":"H1"})");
  EXPECT_EQ(plain["daemon_version"], "1.1.0");
  EXPECT_FALSE(plain.contains("filter_health_result"));

  const std::string withReport = R"({"type":"get_status","filter_health":)" + report + "}";
  const auto fromTeam = ask(teamPeer, withReport);
  EXPECT_EQ(fromTeam["filter_health_result"], "untrusted");
  EXPECT_FALSE(fromTeam.contains("filter_health"));
  const auto fromApp = ask(appPeer, withReport);
  EXPECT_EQ(fromApp["filter_health_result"], "accepted");
  EXPECT_EQ(fromApp["filter_health"], (json::Json{{"state", "off"}, {"observed_ago_ms", 1000}}));
  EXPECT_EQ(ask(appPeer, withReport)["filter_health_result"], "ignored: older");
  EXPECT_EQ(ask(appPeer, R"({"type":"get_status","filter_health":"on"})")["filter_health_result"],
            "rejected: schema");
  // Each reply took the next removal number, the refused one's too.
  EXPECT_EQ(refused["removal"]["seq"], 1);
  EXPECT_EQ(fromApp["removal"]["seq"], 4);
}

// A person's app moved away while it runs is refused its status, but told
// what the daemon does about the removal, without the account or the action
// it names; another account's program, or any other verb, is told nothing.
TEST(DaemonServerTest, ARefusedPollOfAPersonIsToldTheRemovalWithoutItsAccountOrAction) {
  testing::StatusReplyFixture status;
  status.removal.state = RemovalAppStatus::State::pending;
  status.removal.origin = "app_missing";
  status.removal.expiresAt = 1'800'000'000;
  status.removal.actionId = 7;
  status.removal.account = "42";
  status.removal.queueError = "network";
  DaemonServerFixture f(DaemonServer::Options{}, status.reply);
  ASSERT_TRUE(f.server->start());
  struct Case {
    std::uint32_t uid;
    bool told;
  };
  const Case cases[] = {{0, true}, {testing::consoleUser, true}, {testing::consoleUser + 1, false}};
  for (const auto &c : cases) {
    f.credentials->uid = c.uid;
    for (const char *request :
         {R"({"type":"get_status"})", R"({"type":"get_status","filter_health":{}})"}) {
      const auto reply = json::parse(f.exchange(unsignedPeer, std::string(request) + "\n"));
      ASSERT_TRUE(reply && reply->is_object()) << c.uid;
      EXPECT_EQ((*reply)["error"], "unauthorized") << c.uid;
      if (!c.told) {
        EXPECT_FALSE(reply->contains("removal")) << c.uid;
        continue;
      }
      const auto &removal = (*reply)["removal"];
      EXPECT_EQ(removal["state"], "pending") << c.uid;
      EXPECT_EQ(removal["origin"], "app_missing");
      EXPECT_EQ(removal["expires_at"], 1'800'000'000);
      EXPECT_TRUE(removal["action_id"].is_null());
      EXPECT_TRUE(removal["account"].is_null());
      EXPECT_FALSE(removal.contains("queue_error"));
      EXPECT_EQ(removal["launch"], "launch-1");
    }
    EXPECT_EQ(f.exchange(unsignedPeer, R"({"type":"set_auth_token","token":"t"})"
                                       "\n"),
              unauthorized)
        << c.uid;
  }
}

} // namespace
} // namespace qm

namespace qm {
namespace {

// The coordinator's side of the removal verbs: what it was handed, and a
// status that shows the request outstanding.
class RecordingRemovalControl : public RemovalAppControl {
public:
  void enqueue(RemovalAppRequest request) override {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
  }
  RemovalAppStatus published() const override {
    RemovalAppStatus status;
    status.requesting = true;
    return status;
  }
  mutable std::mutex mutex;
  std::vector<RemovalAppRequest> requests;
};

TEST(DaemonServerTest, RemovalVerbsHandTheRequestOverAndAnswerWithTheStampedStatus) {
  testing::StatusReplyFixture status;
  DaemonServerFixture f(DaemonServer::Options{}, status.reply);
  auto control = std::make_shared<RecordingRemovalControl>();
  f.removalControl = control;
  ASSERT_TRUE(f.server->start());

  const auto first =
      json::parse(f.exchange(appPeer, R"({"type":"queue_removal","account":"12","origin":"in_app"})"
                                      "\n"));
  const auto second =
      json::parse(f.exchange(appPeer, R"({"type":"cancel_removal","account":"12","action_id":7.0})"
                                      "\n"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_EQ((*first)["removal"]["requesting"], true);
  EXPECT_EQ((*first)["removal"]["launch"], "launch-1");
  EXPECT_EQ((*second)["removal"]["seq"].get<int>(), (*first)["removal"]["seq"].get<int>() + 1);
  EXPECT_EQ(f.exchange(appPeer, R"({"type":"cancel_removal","account":"12","action_id":-1})"
                                "\n"),
            "{\"error\":\"invalid action_id\"}\n");
  EXPECT_EQ(f.exchange(teamPeer, R"({"type":"queue_removal","account":"12","origin":"in_app"})"
                                 "\n"),
            unauthorized);

  std::lock_guard lock(control->mutex);
  EXPECT_EQ(control->requests,
            (std::vector<RemovalAppRequest>{RemovalQueueRequest{RemovalOrigin::inApp, "12"},
                                            RemovalCancelRequest{"owner-fp", 7, "12"}}));
}

// A pipe the accept loop watches beside the socket; counts the wakes it is
// told of, one byte read each.
struct PipeChannel : PolledChannel {
  testing::PipeEnds ends = testing::openPipe();
  std::atomic<int> readySeen{0};
  PipeChannel() { EXPECT_TRUE(ends.read.valid()); }
  void watch(std::vector<pollfd> &fds) override { fds.push_back({ends.read.get(), POLLIN, 0}); }
  void ready(std::span<const pollfd> fds) override {
    char byte = 0;
    if (fds.size() == 1 && (fds[0].revents & POLLIN) != 0 &&
        ::read(ends.read.get(), &byte, 1) == 1) {
      ++readySeen;
    }
  }
  // A byte for the loop to find.
  bool wake() const { return ::write(ends.write.get(), "x", 1) == 1; }
};

// A server's options with `channel` watched beside its socket.
DaemonServer::Options watching(std::shared_ptr<PipeChannel> channel) {
  DaemonServer::Options options;
  options.alsoWatched = std::move(channel);
  return options;
}

// A channel the accept loop watches beside the socket, so it needs no thread
// of its own: told each time its descriptor is ready, while the socket is
// served as before.
TEST(DaemonServerTest, TheAcceptLoopWatchesAChannelBesideTheSocket) {
  auto channel = std::make_shared<PipeChannel>();
  DaemonServerFixture f(watching(channel));
  ASSERT_TRUE(f.server->start());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(channel->wake());
    testing::waitFor(5, [&] { return channel->readySeen >= i; });
    EXPECT_EQ(channel->readySeen, i);
    EXPECT_EQ(f.exchange(teamPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
  }
}

// Connections that keep coming, each made as the last is taken, never hold
// the loop in accepting: the channel beside the socket is still told it is
// ready, and a request still answered.
TEST(DaemonServerTest, AConnectionFloodHoldsTheWatchedChannelUpForNoLonger) {
  auto channel = std::make_shared<PipeChannel>();
  // Made before the server, so they outlive its accept thread, which reads
  // them until the server is gone.
  std::atomic<bool> flooding{true};
  std::atomic<bool> floodBegun{false};
  DaemonServerFixture f(watching(channel));
  const std::string path = f.socketPath;
  const auto connectAndDrop = [path] { files::Descriptor(testing::connectTo(path)).close(); };
  f.credentials->onPeerOf = [&flooding, &floodBegun, connectAndDrop] {
    if (!flooding) {
      return;
    }
    floodBegun = true;
    connectAndDrop();
  };
  ASSERT_TRUE(f.server->start());
  connectAndDrop();
  ASSERT_TRUE(testing::waitFor(5, [&] { return floodBegun.load(); }));
  ASSERT_TRUE(channel->wake());
  EXPECT_TRUE(testing::waitFor(5, [&] { return channel->readySeen > 0; }));
  flooding = false;
  EXPECT_EQ(f.exchange(teamPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
}

// The socket could not be opened (here a folder holds its path): the
// channel watched beside it is still served, until the serving is stopped.
TEST(DaemonServerTest, AChannelBesideASocketThatDidNotOpenIsStillServed) {
  auto channel = std::make_shared<PipeChannel>();
  DaemonServerFixture f(watching(channel));
  ASSERT_TRUE(std::filesystem::create_directory(f.socketPath));
  ASSERT_FALSE(f.server->listen());
  std::thread serving([&f] { f.server->serveOnThisThread(); });
  ASSERT_TRUE(channel->wake());
  EXPECT_TRUE(testing::waitFor(5, [&] { return channel->readySeen > 0; }));
  f.server->stopServing();
  serving.join();
}

} // namespace
} // namespace qm
