/*
 * Checks how the blocking engine passes from one signed-in identity to another when setAuthToken
 * or setDeviceToken is called. Each test seeds the stored state, scripts the backend's answers,
 * builds and starts an engine, changes a credential and then runs the harness's executor. Results
 * are read from the posts and poll tokens the backend recorded, the log lines, the engine's own
 * fields and the state file on disk. The seeding has to come before the build, because the engine
 * takes its first identity from that state. Sessions of the old identity are expected to be closed
 * with the old auth token, by retries held in the engine's pending settle maps.
 */
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm {
namespace {

using testing::EngineHarness;
using testing::httpStatus;
using testing::makeFrame;

// App and web sessions are both closed through this one path, so a filter on it catches the two
// kinds together.
constexpr const char *closePath = "/tasks/auto-track/close/";

AutoTrackSessionState appSession(std::string id, std::optional<double> reblockEpoch = {},
                                 bool confirmed = false) {
  AutoTrackSessionState session;
  // Reads id before the next line moves it away; with the two lines swapped the bundle id would be
  // built from a moved-from string.
  session.bundleId = "com.example." + id;
  session.sessionId = std::move(id);
  session.deviceId = "dev-A";
  session.reblockEpoch = reblockEpoch;
  // Without the flag closeConfirmed keeps its default. The token change test seeds one session
  // with it set and expects no close request for that one.
  if (confirmed) {
    session.closeConfirmed = true;
  }
  return session;
}

// The domain is fixed to the one the metered frames and the web open reports in these tests use,
// so a seeded session belongs to a site the engine sees as open.
WebAutoTrackSessionState webSession(std::string id) {
  WebAutoTrackSessionState session;
  session.domain = "video.example";
  session.sessionId = std::move(id);
  session.deviceId = "dev-A";
  return session;
}

// Gives the session ids in the order their closes were posted, so a test can compare order as well
// as content. The token filter tells which identity's credential paid for a close: asking for the
// new token and getting an empty list shows that no old session was closed under the wrong
// account.
std::vector<std::string> closedSessions(const testing::ScriptedBackend &backend,
                                        const std::string &token) {
  std::vector<std::string> ids;
  for (const auto &post : backend.posts) {
    if (post.path == closePath && post.token == token) {
      ids.push_back(post.body.at("session_id").get<std::string>());
    }
  }
  return ids;
}

// Keeps the app auto-track step out of a test about identities: each tick
// then waits on an enumeration that never comes, so the seeded sessions are
// neither closed nor opened by the lane itself.
void quietAppLane(BlockingEngine &engine) { engine.autoTrackEnumerationPending = true; }

// A file that cannot be opened gives an empty string, the same as an empty file. Comparing two
// results shows whether the state file changed by even one byte.
std::string fileText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BlockingEngineIdentityTest, TokenChangeSettlesTheOldIdentityWithItsOwnCredential) {
  EngineHarness h;
  // A time 50 seconds in the past, told apart easily from the current clock: it must come back
  // unchanged in the close request of app-2.
  const double earlier = h.clocks->wallSeconds() - 50;
  h.seedState([&](BlockingState &state) {
    state.deviceApiToken = "key-A";
    state.deviceId = "dev-A";
    state.blockReason = "focus";
    // Three kinds of app session: one without a reblock time, one with it, and one whose close is
    // already confirmed. Only the first two should cause a post, followed by the web session's.
    state.autoTrackSessions = {appSession("app-1"), appSession("app-2", earlier),
                               appSession("app-3", earlier, true)};
    state.webSessions = std::vector{webSession("web-1")};
    state.removalPending = RemovalPendingState{7, "in_app", std::nullopt, "owner"};
  });
  h.backend->standing = testing::meteredFrame("video.example");
  h.backend->standingPost = std::string("{}");
  auto engine = h.build();
  testing::reportWebOpen(*engine, "video.example");
  std::vector<std::optional<RemovalPendingState>> dropped;
  engine->removalCredentialChangeObserver = [&](const auto &removal) {
    dropped.push_back(removal);
  };
  engine->start();
  quietAppLane(*engine);
  MeteredProxyCore &proxy = *engine->meteredProxyCore;
  // The challenge must be recorded before a capability can be minted from its nonce. The
  // capability is made under the old identity so that the lookup after the change can show it was
  // revoked.
  MeteredProxyCore::Challenge challenge;
  challenge.nonce = *proxy.makeHexId();
  challenge.connectionId = *proxy.makeHexId();
  challenge.canonicalDest = *MeteredProxyCore::canonicalizeDestination("video.example:443");
  ASSERT_TRUE(proxy.recordChallenge(challenge));
  const auto capability = proxy.mint(challenge.nonce, "video.example", "account", "web-1");
  ASSERT_TRUE(capability);
  // Marks where the polls of the start end, so the later comparison covers just the poll in flight
  // and the one that follows it.
  const auto pollsBefore = h.backend->tokens.size();

  // The change arrives while a poll of the old token is out.
  h.backend->duringCall = [&] {
    h.backend->duringCall = nullptr;
    engine->setAuthToken("token-B", "dev-B");
  };
  h.executor.advance(30);

  EXPECT_EQ(closedSessions(*h.backend, "token-A"),
            (std::vector<std::string>{"app-1", "app-2", "web-1"}));
  EXPECT_TRUE(closedSessions(*h.backend, "token-B").empty());
  const auto &closes = h.backend->posts;
  // Asserted, not just expected, because the next line indexes into the list. Index 1 is app-2, as
  // closes go out in the order app-1, app-2, web-1.
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[1].body.at("reshield_at_epoch").get<double>(), earlier);
  EXPECT_TRUE(h.hasLine("settle CLOSE ok (auth-token change): session=app-1"));
  EXPECT_TRUE(h.hasLine("settle web CLOSE ok (auth-token change): session=web-1"));
  EXPECT_TRUE(h.hasLine("setAuthToken: auth token changed → settling + clearing 3 stale "
                        "auto-track session(s)"));

  // The old identity's result is dropped; the re-poll carries the new token.
  EXPECT_TRUE(h.hasLine("Sync result for stale token, discarding"));
  h.executor.advance(1);
  // Exactly two polls: the one already out with token-A, whose result is thrown away, and its
  // replacement with token-B.
  EXPECT_EQ(
      std::vector<std::string>(h.backend->tokens.begin() + pollsBefore, h.backend->tokens.end()),
      (std::vector<std::string>{"token-A", "token-B"}));

  // An auth token change moves both counters. A device token change moves only identityGeneration,
  // as the DeviceTokenChanges test shows.
  EXPECT_EQ(engine->accountEpoch, 1);
  EXPECT_EQ(engine->identityGeneration, 1);
  EXPECT_TRUE(h.hasLine("BEACON DLOG account_epoch reason=tokenChange epoch=1"));
  EXPECT_FALSE(proxy.lookupCapability(*capability));
  // The observer is called once and is handed the removal that was pending, although the state on
  // disk no longer holds it.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]->actionId, 7);
  const auto disk = h.stateOnDisk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->authToken, "token-B");
  EXPECT_EQ(disk->deviceId, "dev-B");
  // The key belonged to dev-A, so it must not stay beside dev-B.
  EXPECT_FALSE(disk->deviceApiToken);
  EXPECT_FALSE(disk->blockReason);
  EXPECT_FALSE(disk->removalPending);
  EXPECT_TRUE(disk->autoTrackSessions.empty());
  // The web session list is optional: it has to be present and empty here, not absent.
  EXPECT_TRUE(disk->webSessions && disk->webSessions->empty());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(h.directory) / "enrolled"));
}

TEST(BlockingEngineIdentityTest, FirstTokenAndTheSameTokenAgainChangeNoIdentity) {
  for (const bool stored : {false, true}) {
    EngineHarness h;
    h.seedState([&](BlockingState &state) {
      // The harness seeds token-A by default. Taking it out makes the same call below a first
      // sign-in; leaving it in makes the call a repeat of the stored token. Neither may close
      // sessions or move a counter.
      if (!stored) {
        state.authToken.reset();
      }
      state.autoTrackSessions = {appSession("app-1")};
    });
    h.backend->standing = makeFrame(false, {});
    auto engine = h.build();
    engine->start();
    quietAppLane(*engine);
    const auto polls = h.backend->tokens.size();
    engine->setAuthToken("token-A", "");
    h.executor.runUntilIdle();
    EXPECT_TRUE(h.backend->posts.empty()) << stored;
    EXPECT_EQ(engine->accountEpoch, 0) << stored;
    EXPECT_EQ(engine->identityGeneration, 0) << stored;
    EXPECT_EQ(engine->currentState.autoTrackSessions.size(), 1u) << stored;
    // Even without a change of identity the call causes one poll, and no more than one.
    EXPECT_EQ(h.backend->tokens.size(), polls + 1) << stored;
    EXPECT_EQ(h.stateOnDisk()->authToken, "token-A") << stored;
  }
}

// A token changed and set back finds its own device again, whatever the
// sign-ins between: the device meters as before. A device id given with the
// token wins, and the device's API token goes only with its own device id.
TEST(BlockingEngineIdentityTest, ATokenSetBackFindsItsOwnDeviceAgain) {
  EngineHarness h;
  h.seedState([](BlockingState &state) {
    state.deviceId = "dev-A";
    state.deviceApiToken = "key-A";
  });
  h.backend->standing = makeFrame(false, {});
  auto engine = h.build();
  engine->start();
  quietAppLane(*engine);
  // The held values are what the engine must have after the step; nullopt means that it has no
  // device id or no key.
  struct Step {
    const char *token;
    const char *deviceId;
    std::optional<std::string> heldId;
    std::optional<std::string> heldKey;
  };
  // The steps share one engine, so each builds on those before it. Token-B is unknown at first and
  // gets no device, then token-A finds dev-A and key-A. Later token-A is given dev-X, which
  // replaces dev-A in its record and drops key-A, since that key went with dev-A. From then on
  // token-A finds dev-X without a key.
  const Step steps[] = {
      {"token-B", "", std::nullopt, std::nullopt}, {"token-A", "", "dev-A", "key-A"},
      {"token-B", "dev-B", "dev-B", std::nullopt}, {"token-C", "", std::nullopt, std::nullopt},
      {"token-B", "", "dev-B", std::nullopt},      {"token-A", "dev-X", "dev-X", std::nullopt},
      {"token-A", "", "dev-X", std::nullopt},      {"token-B", "", "dev-B", std::nullopt},
      {"token-A", "", "dev-X", std::nullopt},
  };
  for (const auto &step : steps) {
    engine->setAuthToken(step.token, step.deviceId);
    h.executor.runUntilIdle();
    const std::string shown = std::string(step.token) + " with device '" + step.deviceId + "'";
    EXPECT_EQ(engine->currentState.deviceId, step.heldId) << shown;
    EXPECT_EQ(engine->currentState.deviceApiToken, step.heldKey) << shown;
    EXPECT_EQ(h.stateOnDisk()->deviceId, step.heldId) << shown;
  }
  EXPECT_TRUE(h.hasLine("setAuthToken: this account was signed in on this device before; its "
                        "device dev-A is in use again"));
}

// The devices of recent sign-ins are kept in state.json: a token set back
// after a restart, or after other accounts up to the bound, finds its own
// device; past the bound the oldest is forgotten.
TEST(BlockingEngineIdentityTest, ATokenSetBackAfterARestartOrOtherAccountsFindsItsDevice) {
  struct Case {
    const char *name;
    // The number of other accounts that sign in between leaving token-A and setting it back.
    std::size_t others;
    bool restart;
    bool found;
  };
  // The last two cases sit on either side of the bound. With kept - 1 others, token-A is one of
  // exactly kept sign-ins and is still found; with kept others it is the oldest of kept + 1 and is
  // gone.
  const Case cases[] = {
      {"one other, then a restart", 1, true, true},
      {"nine others", 9, false, true},
      {"nine others, then a restart", 9, true, true},
      {"others up to the bound, then a restart", SignInDevices::kept - 1, true, true},
      {"one past the bound", SignInDevices::kept, false, false},
  };
  for (const auto &c : cases) {
    EngineHarness h;
    h.seedState([](BlockingState &state) {
      state.deviceId = "dev-A";
      state.deviceApiToken = "key-A";
    });
    h.backend->standing = makeFrame(false, {});
    auto engine = h.build();
    engine->start();
    quietAppLane(*engine);
    for (std::size_t i = 0; i < c.others; ++i) {
      const std::string other = std::to_string(i);
      engine->setAuthToken("token-" + other, "dev-" + other);
      h.executor.runUntilIdle();
      // The key comes in a second call because a new sign-in starts without one. Each other
      // account thus has a full record of its own, which must not be mixed up with that of
      // token-A.
      engine->setDeviceToken("key-" + other, "dev-" + other);
      h.executor.runUntilIdle();
    }
    if (c.restart) {
      // The second engine starts from the state file, so whatever it knows of token-A has been
      // through the disk.
      engine.reset();
      engine = h.build();
      engine->start();
      quietAppLane(*engine);
      h.executor.runUntilIdle();
    }
    // The empty device id means that none was given, which makes the engine look among the kept
    // sign-ins.
    engine->setAuthToken("token-A", "");
    h.executor.runUntilIdle();
    const auto expectedId = c.found ? std::optional<std::string>("dev-A") : std::nullopt;
    const auto expectedKey = c.found ? std::optional<std::string>("key-A") : std::nullopt;
    EXPECT_EQ(engine->currentState.deviceId, expectedId) << c.name;
    EXPECT_EQ(engine->currentState.deviceApiToken, expectedKey) << c.name;
    EXPECT_EQ(h.stateOnDisk()->deviceApiToken, expectedKey) << c.name;
    // Tokens are kept as their digest only.
    EXPECT_EQ(fileText(h.statePath).find("token-0"), std::string::npos) << c.name;
  }
}

// A daemon killed at any write of a sign-in leaves a state.json that loads
// whole and still gives the signed-out token its device: the old file (the
// token still signed in) or the new one (its device kept). The kill comes as
// the write reaches a given size, by the file-size limit.
TEST(BlockingEngineIdentityTest, KeptDevicesSurviveAKillAtEveryWriteOfASignIn) {
  std::size_t largest = 0;
  bool anyKilled = false;
  bool anyWhole = false;
  // The limits run 0, 16, 32, 48, 64, 128, 192 and so on, finer at the start of the file. The loop
  // has no upper bound of its own: it ends at the first limit large enough for the child to finish
  // the sign-in.
  for (std::size_t limit = 0;; limit += limit < 64 ? 16 : 64) {
    SCOPED_TRACE("killed at byte " + std::to_string(limit));
    EngineHarness h;
    h.seedState([](BlockingState &state) {
      state.deviceId = "dev-A";
      state.deviceApiToken = "key-A";
    });
    h.backend->standing = makeFrame(false, {});
    {
      // One full run before the fork lets the engine do its start-up writes, so the child begins
      // from a state file an engine has already handled.
      auto engine = h.build();
      engine->start();
      quietAppLane(*engine);
      h.executor.runUntilIdle();
    }
    h.engine.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child starts its engine and lets it go idle before the limit is set, so only writes
      // caused by the sign-in can run into it.
      auto engine = h.build();
      engine->start();
      quietAppLane(*engine);
      h.executor.runUntilIdle();
      // Dies at the write that passes the limit, leaving what a SIGKILL
      // would: nothing is flushed or tidied after it.
      struct sigaction killed {};
      // Status 9 tells the parent that the limit was hit. Without a handler the signal would end
      // the child by itself and the parent's WIFEXITED check would fail.
      killed.sa_handler = [](int) { ::_exit(9); };
      ::sigaction(SIGXFSZ, &killed, nullptr);
      // Only the soft limit is lowered, which is enough to raise SIGXFSZ. It applies to each
      // regular file the child writes, not to state.json alone; at limit 0 the first byte written
      // to such a file ends the child.
      const rlimit size{limit, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &size);
      engine->setAuthToken("token-B", "dev-B");
      h.executor.runUntilIdle();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal, such as a crash, stops the test here instead of passing for a
    // kill at the limit.
    ASSERT_TRUE(WIFEXITED(status));
    const bool killed = WEXITSTATUS(status) == 9;
    anyKilled = anyKilled || killed;
    // Taken before the next engine starts, since that engine may write the file again and hide
    // what the child left.
    const auto onDisk = h.stateOnDisk();
    ASSERT_TRUE(onDisk) << "state.json does not decode";
    largest = std::max(largest, fileText(h.statePath).size());
    auto engine = h.build();
    engine->start();
    quietAppLane(*engine);
    h.executor.runUntilIdle();
    EXPECT_FALSE(h.hasLine("state.json decode FAILED"));
    // Works from either file: with the old one token-A is still signed in and this is a repeat,
    // with the new one its device comes from the kept sign-ins.
    engine->setAuthToken("token-A", "");
    h.executor.runUntilIdle();
    EXPECT_EQ(engine->currentState.deviceId, std::optional<std::string>("dev-A"));
    EXPECT_EQ(engine->currentState.deviceApiToken, std::optional<std::string>("key-A"));
    if (!killed) {
      // Past every write: the sign-in landed whole.
      anyWhole = true;
      EXPECT_EQ(onDisk->authToken, std::optional<std::string>("token-B"));
      break;
    }
  }
  // Guards against a loop that proves nothing: at least one child must have been killed, and one
  // must have got through.
  EXPECT_TRUE(anyKilled);
  EXPECT_TRUE(anyWhole);
  EXPECT_GT(largest, 0u);
}

TEST(BlockingEngineIdentityTest, EmptyCredentialsAreRefused) {
  EngineHarness h;
  h.seedState([](BlockingState &state) {
    state.deviceApiToken = "key-A";
    state.deviceId = "dev-A";
  });
  h.backend->standing = makeFrame(false, {});
  auto engine = h.build();
  engine->start();
  // Read after the start, so the engine's own start-up writes do not count as a change.
  const std::string before = fileText(h.statePath);
  const auto polls = h.backend->tokens.size();
  // Each of the three calls has one empty argument that is not allowed, and each must log its own
  // refusal. An empty device id is refused by setDeviceToken, while setAuthToken accepts it as not
  // given.
  engine->setAuthToken("", "dev-A");
  engine->setDeviceToken("", "dev-B");
  engine->setDeviceToken("key-B", "");
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.hasLine("setAuthToken: empty token refused"));
  EXPECT_TRUE(h.hasLine("setDeviceToken: empty key refused"));
  EXPECT_TRUE(h.hasLine("setDeviceToken: empty device id refused"));
  EXPECT_EQ(fileText(h.statePath), before);
  EXPECT_EQ(engine->currentState.authToken, "token-A");
  EXPECT_EQ(engine->currentState.deviceApiToken, "key-A");
  EXPECT_EQ(engine->currentState.deviceId, "dev-A");
  EXPECT_EQ(h.backend->tokens.size(), polls);
  EXPECT_EQ(engine->identityGeneration, 0);
  // A refused credential must not leave the enrollment marker that an accepted one does.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(h.directory) / "enrolled"));
}

TEST(BlockingEngineIdentityTest, SettleRetriesWithCappedBackOffUntilSettledRefusedOrTooLate) {
  struct Case {
    const char *name;
    bool web;
    std::vector<BackendResult<std::string>> answers; // then the standing answer
    BackendResult<std::string> standing;
    // Seconds of harness time to run after the token change, long enough for the posts expected
    // and for a surplus one to show up.
    double runFor;
    std::size_t posts;
    std::vector<std::string> lines;
  };
  const auto e500 = httpStatus(500);
  // The wait starts at 5 seconds and doubles, so five failures put the attempts at 0, 5, 15, 35,
  // 75 and 155 seconds: six posts within the 200 seconds run. HTTP 404 ends the settle because
  // there is nothing left to close, and HTTP 401 ends it after one post because the old token will
  // not work again. A 500 is the answer that leads to a retry.
  const Case cases[] = {
      {"web: five failures, then already closed",
       true,
       {e500, e500, e500, e500, e500},
       httpStatus(404),
       200,
       6,
       {"settle web CLOSE retry (auth-token change) for session=s1 in 5s: ",
        "settle web CLOSE retry (auth-token change) for session=s1 in 80s: ",
        "settle web CLOSE refused (auth-token change) for session=s1: bad response (HTTP 404) — "
        "dropping"}},
      {"web: the old credential is dead",
       true,
       {},
       httpStatus(401),
       100,
       1,
       {"settle web CLOSE refused (auth-token change) for session=s1: bad response (HTTP 401) (old "
        "credential dead: the row stays open server-side, residual) — dropping"}},
      {"app: retried like web, then settled",
       false,
       {e500},
       std::string("{}"),
       100,
       2,
       {"settle CLOSE retry (auth-token change) for session=s1 in 5s: ",
        "settle CLOSE ok (auth-token change): session=s1"}},
  };
  for (const auto &c : cases) {
    EngineHarness h;
    h.seedState([&](BlockingState &state) {
      if (c.web) {
        state.webSessions = std::vector{webSession("s1")};
      } else {
        state.autoTrackSessions = {appSession("s1")};
      }
    });
    h.backend->standing = testing::meteredFrame("video.example");
    h.backend->queuedPosts.assign(c.answers.begin(), c.answers.end());
    h.backend->standingPost = c.standing;
    auto engine = h.build();
    testing::reportWebOpen(*engine, "video.example");
    testing::reportWebOpen(*engine, "video.example");
    engine->start();
    engine->setAuthToken("token-B", "");
    h.executor.advance(c.runFor);
    EXPECT_EQ(closedSessions(*h.backend, "token-A").size(), c.posts) << c.name;
    EXPECT_TRUE(closedSessions(*h.backend, "token-B").empty()) << c.name;
    for (const auto &line : c.lines) {
      // The texts ending in a colon are the fixed part of a line, with the error after it. A count
      // of one also shows that no wait was logged twice.
      EXPECT_EQ(h.countLines(line), 1u) << c.name << ": " << line;
    }
    // However a settle ended, by success or refusal, it has to leave both maps empty; an entry
    // left behind would be a close still to be tried.
    EXPECT_TRUE(engine->pendingIdentityWebSettles.empty()) << c.name;
    EXPECT_TRUE(engine->pendingIdentityAppSettles.empty()) << c.name;
  }
}

TEST(BlockingEngineIdentityTest, ASettleStillFailingADayLaterIsAbandoned) {
  EngineHarness h;
  h.seedState([](BlockingState &state) { state.webSessions = std::vector{webSession("s1")}; });
  h.backend->standing = testing::meteredFrame("video.example");
  h.backend->standingPost = httpStatus(500);
  auto engine = h.build();
  testing::reportWebOpen(*engine, "video.example");
  engine->start();
  // Read just before the change, as the deadline checked below is exactly 86,400 seconds after it.
  const double changedAt = h.clocks->continuousSeconds();
  engine->setAuthToken("token-B", "");
  h.executor.advance(16); // attempts at 0, 5 and 15 s
  ASSERT_EQ(engine->pendingIdentityWebSettles.count("s1"), 1u);
  // A reference into the engine's map, so that the deadline can be rewritten in place. It must not
  // be used after the next advance, which removes the entry.
  auto &settle = engine->pendingIdentityWebSettles.at("s1");
  EXPECT_EQ(settle.deadlineMono, changedAt + 86'400);
  EXPECT_EQ(settle.attempt, 3);
  EXPECT_EQ(settle.token, "token-A");

  // A day passes while the next retry waits.
  settle.deadlineMono = h.clocks->continuousSeconds() + 1;
  h.executor.advance(20);
  EXPECT_TRUE(h.hasLine("settle web CLOSE ABANDONED (auth-token change) for session=s1 after 4 "
                        "attempts: bad response (HTTP 500) (bound reached, the row stays open "
                        "server-side, residual)"));
  EXPECT_TRUE(engine->pendingIdentityWebSettles.empty());
  EXPECT_EQ(h.backend->posts.size(), 4u);
}

TEST(BlockingEngineIdentityTest, ASessionLiveAgainIsNotClosed) {
  EngineHarness h;
  h.seedState([](BlockingState &state) { state.webSessions = std::vector{webSession("s1")}; });
  h.backend->standing = testing::meteredFrame("video.example");
  // A 503 keeps the settle pending, with its next attempt 5 seconds after the first.
  h.backend->standingPost = httpStatus(503);
  auto engine = h.build();
  testing::reportWebOpen(*engine, "video.example");
  engine->start();
  engine->setAuthToken("token-B", "");
  h.executor.advance(1);
  ASSERT_EQ(h.backend->posts.size(), 1u);
  // Brings the same session id back as a live session while its old close waits. The retry falls
  // due within the 10 seconds run below, and it must drop the settle without a post, or it would
  // close a session in use.
  engine->currentState.webSessions = std::vector{webSession("s1")};
  testing::reportWebOpen(*engine, "video.example");
  h.executor.advance(10);
  EXPECT_EQ(h.backend->posts.size(), 1u);
  EXPECT_TRUE(engine->pendingIdentityWebSettles.empty());
}

TEST(BlockingEngineIdentityTest, DeviceTokenChanges) {
  struct Case {
    const char *name;
    std::optional<std::string> storedKey;
    std::optional<std::string> storedId;
    std::string key;
    std::string id;
    bool change;
  };
  // Counts as a change when something is stored and the new pair differs from it. With nothing
  // stored it is a first enrollment, so no session is closed; a stored device id without a key is
  // already enough to make it a change.
  const Case cases[] = {
      {"first key", std::nullopt, std::nullopt, "key-B", "dev-B", false},
      {"same pair", "key-A", "dev-A", "key-A", "dev-A", false},
      {"new key", "key-A", "dev-A", "key-B", "dev-A", true},
      {"new device", "key-A", "dev-A", "key-A", "dev-B", true},
      {"a device id but no key yet", std::nullopt, "dev-A", "key-B", "dev-A", true},
  };
  for (const auto &c : cases) {
    EngineHarness h;
    h.seedState([&](BlockingState &state) {
      state.deviceApiToken = c.storedKey;
      state.deviceId = c.storedId;
      state.autoTrackSessions = {appSession("app-1")};
      state.webSessions = std::vector{webSession("web-1")};
    });
    h.backend->standing = testing::meteredFrame("video.example");
    h.backend->standingPost = std::string("{}");
    auto engine = h.build();
    testing::reportWebOpen(*engine, "video.example");
    testing::reportWebOpen(*engine, "video.example");
    engine->start();
    quietAppLane(*engine);
    const auto polls = h.backend->tokens.size();
    engine->setDeviceToken(c.key, c.id);
    h.executor.runUntilIdle();

    // Sessions are closed with the auth token they were opened with.
    EXPECT_EQ(closedSessions(*h.backend, "token-A").size(), c.change ? 2u : 0u) << c.name;
    EXPECT_EQ(h.backend->posts.size(), c.change ? 2u : 0u) << c.name;
    EXPECT_EQ(engine->currentState.autoTrackSessions.empty(), c.change) << c.name;
    EXPECT_EQ(engine->identityGeneration, c.change ? 1 : 0) << c.name;
    // The auth token stays the same here, so the account epoch does not move and, unlike after
    // setAuthToken, no extra poll goes out.
    EXPECT_EQ(engine->accountEpoch, 0) << c.name;
    EXPECT_EQ(h.backend->tokens.size(), polls) << c.name;
    EXPECT_EQ(h.stateOnDisk()->deviceApiToken, c.key) << c.name;
    EXPECT_EQ(h.stateOnDisk()->deviceId, c.id) << c.name;
    // The marker is written in each case, even when the pair is the one already stored.
    EXPECT_TRUE(h.hasLine("removal: enrollment marker written (set_device_token)")) << c.name;
  }
}

TEST(BlockingEngineIdentityTest, WhileRemovalInertOnlyTheRemovalTokenChanges) {
  EngineHarness h;
  h.seedState();
  h.backend->standing = makeFrame(false, {});
  auto engine = h.build();
  engine->start();
  // Set after the start, so the engine has loaded token-A normally and only the credential change
  // meets the inert state.
  engine->removalInert = true;
  const std::string before = fileText(h.statePath);
  const auto polls = h.backend->tokens.size();
  engine->setAuthToken("token-B", "dev-B");
  h.executor.runUntilIdle();
  // The new token is held apart for the removal, while the current state, the file and the polls
  // go on as if no call had come.
  EXPECT_EQ(engine->removalAuthToken, "token-B");
  EXPECT_EQ(engine->currentState.authToken, "token-A");
  EXPECT_EQ(fileText(h.statePath), before);
  EXPECT_EQ(h.backend->tokens.size(), polls);
  EXPECT_EQ(engine->accountEpoch, 0);
}

} // namespace
} // namespace qm
