#include "content-filter/PacketJudgeTestFixture.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {
namespace {

TEST_F(PacketJudgeTest, NewFlowVerdictsBecomeConnectionMarks) {
  const std::uint32_t other = 0x1;
  struct Case {
    NewFlowVerdict verdict;
    std::uint32_t mark;
  };
  const Case cases[] = {{NewFlowVerdict::allow(), layout_.allowMark},
                        {NewFlowVerdict::drop(), layout_.dropMark},
                        {NewFlowVerdict::filterData(4096), layout_.peekMark}};
  std::uint32_t id = 1;
  for (const auto &c : cases) {
    handler_.onNew = c.verdict;
    EXPECT_EQ(out(id, other, syn()), (std::vector<Verdict>{{id, true, other | c.mark}}));
    ++id;
  }
  const FlowInfo &flow = handler_.flows.back();
  EXPECT_EQ(flow.endpointHost, "198.51.100.20");
  EXPECT_EQ(flow.endpointPort, "443");
  EXPECT_EQ(flow.socketProtocol, 6);
  EXPECT_EQ(flow.remoteHostname, std::nullopt);
  EXPECT_EQ(flow.sourceProcess(), 77);
  EXPECT_EQ(flow.socketMark, other);
  // A flow's verdict bits never pass for part of its socket's mark.
  out(id, other | layout_.dropMark, syn());
  EXPECT_EQ(handler_.flows.back().socketMark, other);
}

TEST_F(PacketJudgeTest, PeekedBytesAreHeldInOrderUntilTheVerdict) {
  handler_.onNew = NewFlowVerdict::filterData(4096);
  out(1, 0, syn());
  const std::uint32_t peek = layout_.peekMark;
  // A bare ACK passes; the second segment arrives first and is only held.
  EXPECT_EQ(out(2, peek, data(0, {})), (std::vector<Verdict>{{2, true, std::nullopt}}));
  EXPECT_TRUE(out(3, peek, data(3, {'d', 'e'})).empty());
  EXPECT_TRUE(handler_.data.empty());
  EXPECT_TRUE(out(4, peek, data(0, {'a', 'b', 'c'})).empty());
  ASSERT_EQ(handler_.data.size(), 1u);
  EXPECT_EQ(handler_.data[0], (Bytes{'a', 'b', 'c', 'd', 'e'}));
  // A retransmitted copy is let go; the original stays held.
  EXPECT_EQ(out(5, peek, data(0, {'a', 'b', 'c'})),
            (std::vector<Verdict>{{5, false, std::nullopt}}));

  handler_.onData = DataVerdict::drop();
  const auto released = out(6, peek, data(5, {'f'}));
  const std::uint32_t drop = layout_.dropMark;
  EXPECT_EQ(released, (std::vector<Verdict>{
                          {3, true, drop, true}, {4, true, drop, true}, {6, true, drop, true}}));
  EXPECT_EQ(judge_->held().flowCount(), 0u);
}

// At the end too, each held packet's release names the queue it waits in: one
// sent to another queue would never be answered.
TEST_F(PacketJudgeTest, HeldPacketsAreLetGoAtTheEndToTheQueuesTheyWaitIn) {
  // Two of the system's queues, then two people's lanes.
  PacketJudge::Env env;
  env.layout = layout_;
  env.layout.systemQueues = 2;
  env.layout.placedLanes = 2;
  env.clocks = clocks_;
  PacketJudge judge(env);
  handler_.onNew = NewFlowVerdict::filterData(4096);
  judge.deliverTo(handler_);
  const auto dataTo = [](std::uint16_t port) {
    return ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40000, port, 1001, false, {0x16}));
  };
  struct Flow {
    std::uint16_t port;
    std::size_t synQueue;
  };
  const Flow flows[] = {{443, 1}, {444, 2}, {445, 3}};
  std::uint32_t id = 1;
  for (const Flow &flow : flows) {
    PacketOrigin origin;
    origin.queue = flow.synQueue;
    judge.handlePacket(id++, Hook::localOut, 0, syn(flow.port), origin);
    EXPECT_TRUE(
        judge.handlePacket(id++, Hook::localOut, layout_.peekMark, dataTo(flow.port), origin)
            .empty());
  }
  auto released = judge.releaseAll();
  std::sort(released.begin(), released.end(),
            [](const Verdict &a, const Verdict &b) { return a.packetId < b.packetId; });
  EXPECT_EQ(released, (std::vector<Verdict>{{2, true, std::nullopt, true, 0},
                                            {4, true, std::nullopt, true, 2},
                                            {6, true, std::nullopt, true, 3}}));
}

// A peeked flow is judged by its bytes whenever they come; a hold ends
// without them only when the flow ends, or refused at a bound of the queue.
TEST_F(PacketJudgeTest, APeekedFlowIsNeverLetThroughUnread) {
  const std::uint32_t peek = layout_.peekMark;
  const std::uint32_t allow = layout_.allowMark;
  const std::uint32_t drop = layout_.dropMark;
  const auto ends = [](std::uint32_t offset, std::uint8_t flags) {
    return ipv4(6, "192.0.2.1", "198.51.100.20", tcpWithFlags(40000, 443, 1001 + offset, flags));
  };
  const char *orphan = "a flow peeked before the filter started";
  std::vector<Verdict> allHeldRefused;
  for (std::uint32_t id = 2; id < 2 + 64; ++id) {
    allHeldRefused.push_back({id, true, drop, true});
  }
  struct Case {
    const char *name;
    DataVerdict onData;
    // Drives the flow after its SYN (packet 1); returns the last verdicts.
    std::function<std::vector<Verdict>()> drive;
    std::vector<Verdict> expected;
  };
  const Case cases[] = {
      {"hello 6 s after connecting, refused by its bytes",
       DataVerdict::drop(),
       [&] {
         clocks_->advance(6);
         EXPECT_TRUE(judge_->tick().empty());
         EXPECT_EQ(out(2, peek, data(0, {})), (std::vector<Verdict>{{2, true, std::nullopt}}));
         return out(3, peek, data(0, {0x16, 0x03}));
       },
       {{3, true, drop, true}}},
      {"hello 6 s after connecting, allowed by its bytes",
       DataVerdict::allow(),
       [&] {
         clocks_->advance(6);
         judge_->tick();
         return out(3, peek, data(0, {0x16, 0x03}));
       },
       {{3, true, allow, true}}},
      {"part of a hello held 5 s",
       DataVerdict::needMore(8192),
       [&] {
         clocks_->advance(30);
         out(2, peek, data(0, {0x16}));
         clocks_->advance(4);
         EXPECT_TRUE(judge_->tick().empty());
         clocks_->advance(1);
         return judge_->tick();
       },
       {{2, true, drop, true}}},
      {"the rest after a refused hold",
       DataVerdict::needMore(8192),
       [&] {
         out(2, peek, data(0, {0x16}));
         clocks_->advance(5);
         judge_->tick();
         return out(3, peek, data(1, {0x03}));
       },
       {{3, true, drop}}},
      {"a packet of an allowed flow already on its way",
       DataVerdict::allow(),
       [&] {
         out(2, peek, data(0, {0x16}));
         return out(3, peek, data(1, {0x03}));
       },
       {{3, true, allow}}},
      {orphan,
       DataVerdict::allow(),
       [&] {
         out(2, peek, ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40001, 443, 5, false, {1})));
         return out(3, peek, ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40001, 443, 6, false)));
       },
       {{3, true, drop}}},
      {"as many packets as a flow may hold, without a verdict", DataVerdict::needMore(8192),
       [&] {
         std::vector<Verdict> last;
         for (std::uint32_t i = 0; i < 64; ++i) {
           last = out(2 + i, peek, data(i, {0x16}));
         }
         return last;
       },
       allHeldRefused},
      {"a FIN before a verdict",
       DataVerdict::needMore(8192),
       [&] {
         out(2, peek, data(0, {0x16}));
         return out(3, peek, ends(1, 0x11));
       },
       {{2, true, allow, true}, {3, true, allow}}},
      {"an RST from a flow that never sent",
       DataVerdict::needMore(8192),
       [&] {
         clocks_->advance(60);
         return out(3, peek, ends(0, 0x04));
       },
       {{3, true, allow}}},
  };
  for (const auto &c : cases) {
    SetUp();
    handler_.onNew = NewFlowVerdict::filterData(4096);
    handler_.onData = c.onData;
    out(1, 0, syn());
    EXPECT_EQ(c.drive(), c.expected) << c.name;
    // Decided or ended, the flow is held no longer (the one case's own flow
    // never sent).
    EXPECT_EQ(judge_->held().flowCount(), c.name == std::string_view(orphan) ? 1u : 0u) << c.name;
  }
}

// A SYN that carries the first bytes (TCP Fast Open) is judged by them at
// once: it is never held, and never passes them on unread.
TEST_F(PacketJudgeTest, BytesInTheSynAreJudgedAtOnce) {
  handler_.onNew = NewFlowVerdict::filterData(4096);
  const auto synWith = [](Bytes payload) {
    return ipv4(6, "192.0.2.1", "198.51.100.20", tcpWithFlags(40000, 443, 1000, 0x02, payload));
  };
  struct Case {
    DataVerdict onData;
    std::uint32_t mark;
  };
  const Case cases[] = {{DataVerdict::drop(), layout_.dropMark},
                        {DataVerdict::allow(), layout_.allowMark},
                        {DataVerdict::needMore(8192), layout_.dropMark}};
  std::uint32_t id = 1;
  for (const auto &c : cases) {
    handler_.onData = c.onData;
    EXPECT_EQ(out(id, 0, synWith({0x16, 0x03})), (std::vector<Verdict>{{id, true, c.mark}}));
    ASSERT_EQ(handler_.data.size(), id);
    EXPECT_EQ(handler_.data.back(), (Bytes{0x16, 0x03}));
    EXPECT_EQ(judge_->held().flowCount(), 0u);
    ++id;
  }
}

// The account the kernel names as the socket's owner goes with the flow.
TEST_F(PacketJudgeTest, FlowsCarryTheirSocketsOwner) {
  judge_->handlePacket(1, Hook::localOut, 0, syn(), PacketOrigin{1001u});
  EXPECT_EQ(handler_.flows.back().sourceAccount, 1001u);
  out(2, 0, syn(444));
  EXPECT_EQ(handler_.flows.back().sourceAccount, std::nullopt);
}

// A peeked flow's data waits in the queue its SYN came from when that is a
// person's lane, else in the system's first queue; whichever packet releases
// it, its verdict names that queue.
TEST_F(PacketJudgeTest, HeldDataWaitsInItsLaneOrTheSystemsFirstQueue) {
  struct Case {
    const char *name;
    std::size_t synQueue;
    std::size_t heldIn;
  };
  // Three of the system's queues, then a person's lane.
  const Case cases[] = {{"the system's first queue", 0, 0},
                        {"another of the system's queues", 2, 0},
                        {"a person's lane", 3, 3}};
  for (const Case &c : cases) {
    PacketJudge::Env env;
    env.layout = layout_;
    env.layout.systemQueues = 3;
    env.layout.placedLanes = 1;
    env.clocks = clocks_;
    PacketJudge judge(env);
    handler_.onNew = NewFlowVerdict::filterData(4096);
    judge.deliverTo(handler_);
    PacketOrigin origin;
    origin.queue = c.synQueue;
    judge.handlePacket(1, Hook::localOut, 0, syn(), origin);
    EXPECT_TRUE(judge.handlePacket(2, Hook::localOut, layout_.peekMark, data(0, {0x16})).empty())
        << c.name;
    // A new flow of the same ports, on another queue, replaces the held one.
    origin.queue = 1;
    EXPECT_EQ(judge.handlePacket(3, Hook::localOut, 0, syn(), origin),
              (std::vector<Verdict>{{2, true, layout_.allowMark, true, c.heldIn},
                                    {3, true, layout_.peekMark}}))
        << c.name;
  }
}

// Once the queues stop, whatever is still held is let go unmarked.
TEST_F(PacketJudgeTest, AllHeldPacketsAreLetGoAtTheEnd) {
  handler_.onNew = NewFlowVerdict::filterData(4096);
  out(1, 0, syn());
  out(2, layout_.peekMark, data(0, {0x16}));
  out(3, layout_.peekMark, data(1, {0x03}));
  EXPECT_EQ(judge_->releaseAll(),
            (std::vector<Verdict>{{2, true, std::nullopt, true}, {3, true, std::nullopt, true}}));
  EXPECT_EQ(judge_->held().flowCount(), 0u);
}

} // namespace
} // namespace qm::testing
