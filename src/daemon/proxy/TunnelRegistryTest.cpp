/*
 * Checks the tunnel registry in two settings. One runs on virtual time with recorded socket calls:
 * a test opens tunnels, advances the executor so that grants, answers and time-outs fall due, then
 * compares calls, log lines and queries. The other gives the registry real loopback sockets and
 * asks the system which are still open. Both tell a reset, which leaves a descriptor open, from a
 * finish, which closes it.
 */
#include "daemon/proxy/TunnelRegistry.h"

#include "base/dispatch/ManualExecutor.h"
#include "base/files/Descriptor.h"
#include "support/LoopbackConnection.h"
#include "support/OpenSockets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

using Verdict = TunnelRegistry::RenewalVerdict;

// A registry on virtual time whose socket operations are only recorded, by
// the name each socket was given, and an engine queue that answers renewals
// after a chosen delay. The sockets are real descriptors, which a finish
// closes.
class TunnelRegistryTest : public ::testing::Test {
protected:
  // The callbacks look a descriptor number up in `names` when they run, so a socket must be named
  // before it is reset or closed; `at` throws for an unknown number. The clock reads the executor
  // that also runs the deadline queue, so grants elapse through `advance`.
  TunnelRegistryTest() {
    const auto record = [this](const char *name) {
      return [this, name](int fd) { calls.push_back(std::string(name) + " " + names.at(fd)); };
    };
    registry = std::make_shared<TunnelRegistry>(
        TunnelRegistry::SocketOps{
            record("linger"), record("shutdown"),
            [this](files::Descriptor fd) { calls.push_back("close " + names.at(fd.get())); }},
        TunnelRegistry::DeadlineClock::on(
            executor.makeSerialQueue(TunnelRegistry::deadlineQueueName),
            [this] { return executor.now(); }),
        [this](std::string_view line) { lines.emplace_back(line); });
  }

  // The engine answers every query with `verdict` after `delay` seconds.
  void answerWith(Verdict verdict, double delay = 0.1) {
    // Setting an authorizer again replaces the earlier one, so a test can switch from renewing to
    // denying between deadlines. The query is recorded when asked; the answer runs `delay` seconds
    // later, and loses to the time-out above 2 s.
    registry->setRenewalAuthorizer(
        [this, verdict, delay](const TunnelRegistry::RenewalQuery &query, auto completion) {
          queries.push_back(query);
          engineQueue->asyncAfter(delay, [completion, verdict] { completion(verdict); });
        });
  }

  std::uint64_t open(const std::string &session = "session-1", const std::string &client = "10",
                     const std::string &upstream = "11") {
    // Both descriptors are open at once, so their numbers differ. The `::` is needed because this
    // method hides the system call.
    files::Descriptor clientFD(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    files::Descriptor upstreamFD(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    names[clientFD.get()] = client;
    names[upstreamFD.get()] = upstream;
    return registry
        ->registerTunnel(session, "a.example", 4, std::move(clientFD), std::move(upstreamFD))
        .id;
  }

  dispatch::ManualExecutor executor;
  std::shared_ptr<dispatch::SerialQueue> engineQueue =
      executor.makeSerialQueue("com.corvanta.daemon.engine");
  std::map<int, std::string> names;
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  std::vector<TunnelRegistry::RenewalQuery> queries;
  // Declared last and so released first, while the containers and the executor its callbacks reach
  // through `this` still exist.
  std::shared_ptr<TunnelRegistry> registry;
};

TEST_F(TunnelRegistryTest, RenewedTunnelsStayUpUntilDenied) {
  answerWith(Verdict::renew());
  const auto id = open();
  EXPECT_EQ(id, 1u);
  executor.advance(3 * 60 + 1);
  EXPECT_EQ(registry->entry(id)->renewals, 3);
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2].tunnelId, id);
  EXPECT_EQ(queries[2].sessionId, "session-1");
  EXPECT_EQ(queries[2].host, "a.example");
  EXPECT_EQ(queries[2].policyGeneration, 4);
  EXPECT_NEAR(queries[2].ageSeconds, 180.2, 1e-6); // each answer took 0.1 s

  answerWith(Verdict::deny("sensor"));
  // The fourth query falls at 240.3 s and its denial at 240.4 s, before the clock reaches 241 s.
  executor.advance(60);
  EXPECT_TRUE(registry->entry(id)->killed);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"linger 10", "linger 11", "shutdown 10", "shutdown 11"}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "metered tunnel RST at cap: reason=sensor age=240s renewals=3 session=session-1"}));

  // A killed entry ignores later deadlines; finish closes and forgets it.
  executor.advance(600);
  EXPECT_EQ(queries.size(), 4u);
  registry->finish(id);
  EXPECT_EQ(calls.back(), "close 11");
  EXPECT_EQ(registry->entry(id), std::nullopt);
  EXPECT_EQ(open(), 2u);
}

// The query goes out at 60 s, the time-out is due at 62 s and the answer at 62.5 s. The checks at
// 61.9 s and 62.1 s bracket the time-out.
TEST_F(TunnelRegistryTest, ALateAnswerIsIgnoredAfterTheTimeOut) {
  answerWith(Verdict::renew(), 2.5);
  const auto id = open();
  executor.advance(61.9);
  EXPECT_FALSE(registry->entry(id)->killed);
  executor.advance(0.2);
  EXPECT_TRUE(registry->entry(id)->killed);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "metered tunnel RST at cap: reason=engineTimeout age=62s renewals=0 "
                       "session=session-1"}));
  // The clock passes 62.5 s, so the answer has run. It must not arm a new grant, which would show
  // as pending work.
  executor.advance(1);
  EXPECT_EQ(registry->entry(id)->renewals, 0);
  EXPECT_EQ(executor.pendingCount(), 0u);
}

// The answer at 61.9 s beats the time-out by 0.1 s. Going on to 65 s passes the 62 s mark, where
// an uncancelled time-out would reset the tunnel.
TEST_F(TunnelRegistryTest, AnAnswerInTimeCancelsTheTimeOut) {
  answerWith(Verdict::renew(), 1.9);
  const auto id = open();
  executor.advance(65);
  EXPECT_FALSE(registry->entry(id)->killed);
  EXPECT_EQ(registry->entry(id)->renewals, 1);
  EXPECT_FALSE(registry->entry(id)->renewalPending);
}

TEST_F(TunnelRegistryTest, WithoutAnAuthorizerTheFirstDeadlineResets) {
  const auto id = open();
  executor.advance(60);
  EXPECT_TRUE(registry->entry(id)->killed);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "metered tunnel RST at cap: reason=noAuthorizer age=60s renewals=0 "
                       "session=session-1"}));
}

TEST_F(TunnelRegistryTest, DirectKillsResetWithoutALineAndNeverClose) {
  answerWith(Verdict::renew());
  open("s1", "10", "11");
  open("s2", "20", "21");
  open("s1", "30", "31");
  EXPECT_EQ(registry->abortiveKill({}), 0);
  // The count is of tunnels reset, not of sessions given: two tunnels share `s1`, and `gone` has
  // none.
  EXPECT_EQ(registry->abortiveKill({"s1", "gone"}), 2);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"linger 10", "linger 11", "shutdown 10", "shutdown 11",
                                      "linger 30", "linger 31", "shutdown 30", "shutdown 31"}));
  executor.advance(61);
  EXPECT_EQ(queries.size(), 1u); // killed tunnels are never asked
  EXPECT_EQ(queries[0].sessionId, "s2");

  calls.clear();
  // Killed entries are counted and shut down again until finished.
  EXPECT_EQ(registry->abortiveKillAll(), 3);
  EXPECT_EQ(calls.size(), 12u);
  EXPECT_TRUE(lines.empty());

  calls.clear();
  registry->finish(1);
  registry->finish(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"close 10", "close 11"}));
}

// The finish at 59 s must cancel the grant due at 60 s, or it would remain as pending work.
TEST_F(TunnelRegistryTest, ADeadlineAfterFinishFindsNothing) {
  answerWith(Verdict::renew());
  const auto id = open();
  executor.advance(59);
  registry->finish(id);
  executor.advance(10);
  EXPECT_TRUE(queries.empty());
  EXPECT_EQ(executor.pendingCount(), 0u);
}

// The completion is kept past the registry's life, as with an engine that answers late. No value
// is compared: neither the answer nor the time-out due at 62 s may reach into the destroyed
// registry.
TEST_F(TunnelRegistryTest, AnswersForAGoneRegistryDoNothing) {
  std::function<void(Verdict)> heldCompletion;
  registry->setRenewalAuthorizer(
      [&](const TunnelRegistry::RenewalQuery &, std::function<void(Verdict)> completion) {
        heldCompletion = std::move(completion);
      });
  open();
  executor.advance(60);
  ASSERT_TRUE(heldCompletion);
  registry.reset();
  heldCompletion(Verdict::renew());
  executor.advance(5);
}

// A registry of real sockets, its lines in `lines`, its deadlines on
// `executor`'s clock.
std::shared_ptr<TunnelRegistry> onRealSockets(std::vector<std::string> &lines,
                                              dispatch::ManualExecutor &executor) {
  // Only the socket operations log to `lines`; the registry keeps its default sink, so empty
  // `lines` means no logged operation failure and says nothing about resets at a deadline. Both
  // arguments are captured by reference and must outlive the registry.
  return std::make_shared<TunnelRegistry>(
      TunnelRegistry::SocketOps::real(
          [&lines](std::string_view line) { lines.emplace_back(line); }),
      TunnelRegistry::DeadlineClock::on(executor.makeSerialQueue("deadline"),
                                        [&executor] { return executor.now(); }));
}

// Real sockets: an abortive kill leaves the descriptor open; only finish closes it.
TEST(TunnelSocketOpsTest, KillShutsDownAndFinishCloses) {
  fakes::LoopbackConnection connection;
  ASSERT_TRUE(connection.ok());
  const int client = connection.accepted.get();

  std::vector<std::string> lines;
  dispatch::ManualExecutor executor;
  auto registry = onRealSockets(lines, executor);
  // The upstream is left empty: a tunnel with one socket must reset and finish without logging a
  // failure.
  const auto id =
      registry->registerTunnel("s", "a.example", 0, std::move(connection.accepted), {}).id;
  EXPECT_EQ(registry->abortiveKillAll(), 1);
  EXPECT_EQ(registry->abortiveKillAll(), 1); // a second shutdown is silent
  EXPECT_NE(::fcntl(client, F_GETFD), -1);
  linger armed{};
  socklen_t armedLength = sizeof armed;
  ASSERT_EQ(::getsockopt(client, SOL_SOCKET, SO_LINGER, &armed, &armedLength), 0);
  EXPECT_EQ(armed.l_onoff, 1);
  EXPECT_EQ(armed.l_linger, 0);
  char byte;
  // The peer reads end of file (0) or an error such as a reset (-1); either shows that the
  // connection is down.
  EXPECT_LE(::read(connection.connecting.get(), &byte, 1), 0);

  registry->finish(id);
  EXPECT_EQ(::fcntl(client, F_GETFD), -1);
  EXPECT_TRUE(lines.empty());

  const int neverOpen = 1 << 20;
  TunnelRegistry::SocketOps::real([&](std::string_view line) {
    lines.emplace_back(line);
  }).close(files::Descriptor(neverOpen));
  EXPECT_EQ(lines, (std::vector<std::string>{"TunnelRegistry: close failed on fd 1048576: Bad "
                                             "file descriptor"}));
}

// However a tunnel ends, each of its sockets is closed once: by a finish
// (a second finds nothing to close), or with the registry let go while the
// tunnel is still open. A second close would fail, and say so.
TEST(TunnelSocketOpsTest, EachSocketIsClosedOnceHoweverItsTunnelEnds) {
  std::vector<std::string> lines;
  dispatch::ManualExecutor executor;
  auto registry = onRealSockets(lines, executor);
  std::vector<std::uint64_t> ids;
  std::vector<std::set<std::string>> sockets;
  for (int i = 0; i < 3; ++i) {
    fakes::LoopbackConnection connection;
    ASSERT_TRUE(connection.ok());
    sockets.push_back({testing::socketName(connection.accepted.get()),
                       testing::socketName(connection.connecting.get())});
    ids.push_back(registry
                      ->registerTunnel("s", "a.example", 0, std::move(connection.accepted),
                                       std::move(connection.connecting))
                      .id);
    EXPECT_EQ(testing::stillOpen(sockets.back()), sockets.back());
  }
  EXPECT_EQ(registry->abortiveKill({"s"}), 3);
  // The tunnels end in both ways: the first is finished twice, the other two stay open after their
  // reset until the registry goes.
  registry->finish(ids[0]);
  registry->finish(ids[0]);
  EXPECT_TRUE(testing::stillOpen(sockets[0]).empty());
  EXPECT_EQ(testing::stillOpen(sockets[1]), sockets[1]);
  registry.reset();
  EXPECT_TRUE(testing::stillOpen(sockets[1]).empty());
  EXPECT_TRUE(testing::stillOpen(sockets[2]).empty());
  EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace qm
