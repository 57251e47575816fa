// Who may use which verb: the program's tier, the person behind it, and the
// lines that tell of the refused.
#include "daemon/control/DaemonServerTestFixture.h"
#include "daemon/control/StatusReplyTestFixture.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace qm {
namespace {

using testing::appPeer;
using testing::DaemonServerFixture;
using testing::nativeHostPeer;
using testing::ok;
using testing::teamPeer;
using testing::unauthorized;
using testing::unsignedPeer;

// A server's options whose clock reads `now`, which the test moves. Shared
// with the server's threads, which may outlive the test's frame.
DaemonServer::Options clockedBy(std::shared_ptr<std::atomic<double>> now) {
  DaemonServer::Options options;
  options.monotonicNow = [now] { return now->load(); };
  return options;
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
  const auto now = std::make_shared<std::atomic<double>>(0);
  DaemonServerFixture f(clockedBy(now));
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
  const auto now = std::make_shared<std::atomic<double>>(0);
  DaemonServerFixture f(clockedBy(now));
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
  EXPECT_TRUE(f.engine.taken() ==
              std::vector<std::string>({"meteredSensorGone uid=0 i 3", "ping"}));
}

} // namespace
} // namespace qm
