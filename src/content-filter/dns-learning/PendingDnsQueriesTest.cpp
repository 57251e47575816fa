#include "content-filter/dns-learning/PendingDnsQueries.h"

#include "support/FakeDnsServer.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using fakes::FakeDnsServer;
using Transport = PendingDnsQueries::Transport;

const FlowEnds v4Flow{"192.0.2.1", 40000, "198.51.100.53", 53};
const FlowEnds v6Flow{"2001:db8:ffff::1", 40000, "2001:db8:100::53", 53};

std::vector<std::uint8_t> answer(std::uint16_t id, const std::string &name, std::uint16_t type) {
  return FakeDnsServer::replyBytes(
      id, name, type,
      FakeDnsServer::Reply::of({{name, type, type == 1 ? "203.0.113.70" : "2001:db8::70", 300}}));
}

// An answer teaches only when it comes back on the flow and transport the
// question left on, with its id and question.
TEST(PendingDnsQueriesTest, AnAnswerCountsOnlyForTheQuestionItAnswers) {
  struct Case {
    const char *name;
    FlowEnds flow;
    Transport transport;
    std::vector<std::uint8_t> message;
    bool answers;
  };
  const auto asked = answer(7, "inj.blocked.example", FakeDnsServer::kTypeA);
  FlowEnds otherPort = v4Flow;
  otherPort.sourcePort = 40001;
  FlowEnds otherServer = v4Flow;
  otherServer.destination = "198.51.100.54";
  const Case cases[] = {
      {"the answer", v4Flow, Transport::udp, asked, true},
      {"its name in other letters", v4Flow, Transport::udp,
       answer(7, "INJ.Blocked.Example", FakeDnsServer::kTypeA), true},
      {"another id", v4Flow, Transport::udp, answer(8, "inj.blocked.example", 1), false},
      {"another name", v4Flow, Transport::udp, answer(7, "blocked.example", 1), false},
      {"another type", v4Flow, Transport::udp,
       answer(7, "inj.blocked.example", FakeDnsServer::kTypeAAAA), false},
      {"another client port", otherPort, Transport::udp, asked, false},
      {"another server", otherServer, Transport::udp, asked, false},
      {"the other family", v6Flow, Transport::udp, asked, false},
      {"over TCP", v4Flow, Transport::tcp, asked, false},
      {"the question itself", v4Flow, Transport::udp,
       FakeDnsServer::queryBytes(7, "inj.blocked.example", 1), false},
      {"not a message", v4Flow, Transport::udp, {1, 2, 3}, false},
  };
  for (const Case &c : cases) {
    PendingDnsQueries questions;
    ASSERT_TRUE(questions.sent(v4Flow, Transport::udp,
                               FakeDnsServer::queryBytes(7, "inj.blocked.example", 1), 1001, 0));
    EXPECT_EQ(questions.answered(c.flow, c.transport, c.message, 1),
              c.answers ? std::optional<PendingDnsQueries::Account>(1001) : std::nullopt)
        << c.name;
    // A question is answered once.
    EXPECT_FALSE(questions.answered(v4Flow, Transport::udp, asked, 2) && c.answers) << c.name;
  }

  // Each family and transport alike; no question, no answer; a question
  // waits a bounded time.
  for (const auto &flow : {v4Flow, v6Flow}) {
    for (const auto transport : {Transport::udp, Transport::tcp}) {
      PendingDnsQueries questions({.questions = 8, .lifetimeNs = 100});
      const auto aaaa = answer(9, "a.example", FakeDnsServer::kTypeAAAA);
      EXPECT_FALSE(questions.answered(flow, transport, aaaa, 0));
      questions.sent(flow, transport, FakeDnsServer::queryBytes(9, "a.example", 28), 1001, 0);
      EXPECT_TRUE(questions.answered(flow, transport, aaaa, 99));
      questions.sent(flow, transport, FakeDnsServer::queryBytes(9, "a.example", 28), 1001, 0);
      EXPECT_FALSE(questions.answered(flow, transport, aaaa, 100));
      EXPECT_EQ(questions.size(), 0u);
    }
  }
}

// The questions kept are shared out by the account that asked: a flood of
// one account's questions pushes out only its own oldest.
TEST(PendingDnsQueriesTest, QuestionsKeptAreSharedOutByAccount) {
  PendingDnsQueries questions({.questions = 4});
  const auto ask = [&](std::uint16_t id, PendingDnsQueries::Account account) {
    return questions.sent(v4Flow, Transport::udp, FakeDnsServer::queryBytes(id, "a.example", 1),
                          account, 0);
  };
  const auto answered = [&](std::uint16_t id) {
    return questions.answered(v4Flow, Transport::udp, answer(id, "a.example", 1), 0);
  };
  ASSERT_TRUE(ask(1, 1002));
  for (std::uint16_t id = 100; id < 200; ++id) {
    EXPECT_TRUE(ask(id, 1001));
  }
  EXPECT_EQ(questions.size(), 4u);
  EXPECT_LE(questions.heldBy(1001), 3);
  // Each answer tells whose question it answered.
  EXPECT_EQ(answered(1), 1002u);
  EXPECT_EQ(answered(199), 1001u);
  EXPECT_FALSE(answered(100));
  // A full table held by one account gives another its share.
  for (std::uint16_t id = 200; id < 204; ++id) {
    ask(id, 1001);
  }
  EXPECT_EQ(questions.heldBy(1001), 4);
  EXPECT_TRUE(ask(2, PendingDnsQueries::unknownAccount));
  EXPECT_EQ(answered(2), PendingDnsQueries::unknownAccount);
}

// A user's subordinate ids share as that user: however many of them ask,
// the machine's and another account's questions are still kept.
TEST(PendingDnsQueriesTest, OneUsersSubordinateIdsShareAsThatUser) {
  PendingDnsQueries questions({.questions = 4}, [](PendingDnsQueries::Account account) {
    return account >= 100000 && account < 165536 ? 1001u : account;
  });
  const auto ask = [&](std::uint16_t id, PendingDnsQueries::Account account) {
    return questions.sent(v4Flow, Transport::udp, FakeDnsServer::queryBytes(id, "a.example", 1),
                          account, 0);
  };
  for (std::uint16_t id = 100; id < 200; ++id) {
    EXPECT_TRUE(ask(id, 100000u + id));
  }
  EXPECT_TRUE(ask(1, 0));
  EXPECT_TRUE(ask(2, 1002));
  EXPECT_EQ(questions.heldBy(100000), 2);
  // Each answer still tells the id that asked.
  for (const auto &[id, asker] : std::vector<std::pair<std::uint16_t, PendingDnsQueries::Account>>{
           {1, 0}, {2, 1002}, {199, 100199}}) {
    EXPECT_EQ(questions.answered(v4Flow, Transport::udp, answer(id, "a.example", 1), 0), asker)
        << id;
  }
}

} // namespace
} // namespace qm
