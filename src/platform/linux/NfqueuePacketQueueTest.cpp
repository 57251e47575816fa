#include "platform/linux/NfqueuePacketQueue.h"

#include "base/dispatch/Semaphore.h"
#include "base/files/Descriptor.h"
#include "platform/fakes/FakeClocks.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers each packet as `decide` tells, and counts them.
struct ScriptedDecider : PacketDecider {
  std::function<std::vector<PacketVerdict>(std::uint32_t id, const PacketOrigin &)> decide =
      [](std::uint32_t id, const PacketOrigin &) {
        return std::vector<PacketVerdict>{{id, true, std::nullopt}};
      };
  std::atomic<int> packets{0};

  std::vector<PacketVerdict> handlePacket(std::uint32_t packetId, PacketHook, std::uint32_t,
                                          std::span<const std::uint8_t>,
                                          const PacketOrigin &origin) override {
    ++packets;
    return decide(packetId, origin);
  }
  std::vector<PacketVerdict> tick() override { return {}; }
  std::vector<PacketVerdict> releaseAll() override { return held; }
  std::vector<PacketVerdict> held;
};

std::string joined(const IptablesRules::Command &c) {
  std::string text;
  for (const auto &part : c) {
    text += (text.empty() ? "" : " ") + part;
  }
  return text;
}

// A few bytes standing for a packet: the queue does not read them.
const Bytes somePacket = {0x45, 0, 0, 20};

// One packet as the queue's socket carries it.
std::vector<char> queuedPacket(std::uint32_t id, std::uint8_t hook, const Bytes &packet,
                               std::uint32_t mark = 0) {
  std::vector<char> buffer(8192);
  nlmsghdr *message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
  auto *family = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
  family->version = NFNETLINK_V0;
  const nfqnl_msg_packet_hdr header{htonl(id), htons(0x0800), hook};
  mnl_attr_put(message, NFQA_PACKET_HDR, sizeof header, &header);
  mnl_attr_put_u32(message, NFQA_MARK, htonl(mark));
  mnl_attr_put(message, NFQA_PAYLOAD, packet.size(), packet.data());
  buffer.resize(message->nlmsg_len);
  return buffer;
}

// The next verdict the socket carries: its queue and packet id, nullopt
// after 5 s.
struct SentVerdict {
  std::uint16_t queue = 0;
  std::uint32_t packetId = 0;
  bool operator==(const SentVerdict &) const = default;
};
std::optional<SentVerdict> nextSentVerdict(int fd) {
  pollfd readable{fd, POLLIN, 0};
  char buffer[512];
  if (::poll(&readable, 1, 5000) <= 0 || ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
    return std::nullopt;
  }
  nlattr *attributes[NFQA_MAX + 1] = {};
  const auto *message = reinterpret_cast<const nlmsghdr *>(buffer);
  if (nfq_nlmsg_parse(message, attributes) < 0 || attributes[NFQA_VERDICT_HDR] == nullptr) {
    return std::nullopt;
  }
  nfqnl_msg_verdict_hdr verdict{};
  std::memcpy(&verdict, mnl_attr_get_payload(attributes[NFQA_VERDICT_HDR]), sizeof verdict);
  const auto *family = static_cast<const nfgenmsg *>(mnl_nlmsg_get_payload(message));
  return SentVerdict{ntohs(family->res_id), ntohl(verdict.id)};
}

std::optional<std::uint32_t> nextVerdict(int fd) {
  const auto sent = nextSentVerdict(fd);
  return sent ? std::optional(sent->packetId) : std::nullopt;
}

// Nothing more within a moment.
bool quiet(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, 100) == 0;
}

TEST(NfqueuePacketQueueTest, APacketAwaitingItsVerdictHoldsUpNoOther) {
  // Packet 1 is decided only once it is let go.
  dispatch::Semaphore letGo;
  ScriptedDecider decider;
  decider.decide = [&](std::uint32_t id, const PacketOrigin &) {
    if (id == 1) {
      letGo.waitFor(10);
    }
    return std::vector<PacketVerdict>{{id, true, std::nullopt}};
  };
  NfqueuePacketQueue::Env env;
  env.readersPerQueue = 2;
  NfqueuePacketQueue source(env);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets), 0);
  const files::Descriptor served(sockets[0]);
  const files::Descriptor kernel(sockets[1]);
  std::thread serving([&] { source.serve({{sockets[0], 4217}}, decider); });
  for (const auto &message : {queuedPacket(1, NF_INET_LOCAL_OUT, somePacket),
                              queuedPacket(2, NF_INET_LOCAL_OUT, somePacket)}) {
    ASSERT_EQ(::send(sockets[1], message.data(), message.size(), 0),
              static_cast<ssize_t>(message.size()));
  }
  EXPECT_EQ(nextVerdict(sockets[1]), 2u);
  letGo.signal();
  EXPECT_EQ(nextVerdict(sockets[1]), 1u);
  source.stop();
  serving.join();
}

// Every queue is read, each packet's verdict goes back on its own queue,
// and a held packet's on the queue it waits in, whichever queue's packet
// released it.
TEST(NfqueuePacketQueueTest, VerdictsGoBackToTheQueueTheirPacketWaitsIn) {
  NfqueuePacketQueue::Env env;
  env.readersPerQueue = 1;
  // Three of the system's, then a person's lane.
  env.settings.queueCount = 3;
  env.settings.accountQueueCount = 1;
  NfqueuePacketQueue source(env);
  ScriptedDecider decider;
  // Packet 8 on queue 1 releases packet 80, held in the first queue; packet
  // 11 on queue 0 releases packet 100, held in the lane.
  decider.decide = [](std::uint32_t id, const PacketOrigin &origin) {
    std::vector<PacketVerdict> out;
    if (id == 8 && origin.queue == 1) {
      out.push_back({80, true, std::nullopt, true, 0});
    }
    if (id == 11 && origin.queue == 0) {
      out.push_back({100, true, std::nullopt, true, 3});
    }
    out.push_back({id, true, std::nullopt});
    return out;
  };
  struct Pair {
    files::Descriptor served;
    files::Descriptor kernel;
  };
  std::vector<Pair> pairs(4);
  std::vector<NfqueuePacketQueue::QueueSocket> queues;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets), 0);
    pairs[i] = {files::Descriptor(sockets[0]), files::Descriptor(sockets[1])};
    queues.push_back({sockets[0], static_cast<std::uint16_t>(4217 + i)});
  }
  std::thread serving([&] { source.serve(queues, decider); });
  const auto queue = [&](std::size_t i, std::uint32_t id) {
    const auto message = queuedPacket(id, NF_INET_LOCAL_OUT, somePacket);
    ASSERT_EQ(::send(pairs[i].kernel.get(), message.data(), message.size(), 0),
              static_cast<ssize_t>(message.size()));
  };

  // A packet on each queue is answered on its own queue.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    queue(i, 7);
    EXPECT_EQ(nextSentVerdict(pairs[i].kernel.get()),
              (SentVerdict{static_cast<std::uint16_t>(4217 + i), 7}));
  }
  queue(1, 8);
  EXPECT_EQ(nextSentVerdict(pairs[0].kernel.get()), (SentVerdict{4217, 80}));
  EXPECT_EQ(nextSentVerdict(pairs[1].kernel.get()), (SentVerdict{4218, 8}));
  EXPECT_TRUE(quiet(pairs[2].kernel.get()));
  queue(0, 11);
  EXPECT_EQ(nextSentVerdict(pairs[3].kernel.get()), (SentVerdict{4220, 100}));
  EXPECT_EQ(nextSentVerdict(pairs[0].kernel.get()), (SentVerdict{4217, 11}));
  EXPECT_TRUE(quiet(pairs[1].kernel.get()));

  source.stop();
  serving.join();
  EXPECT_EQ(decider.packets.load(), static_cast<int>(pairs.size()) + 2);
}

// At the end each packet still held is let go through the queue it waits in,
// a person's lane too.
TEST(NfqueuePacketQueueTest, HeldPacketsAreLetGoThroughTheirOwnQueuesAtTheEnd) {
  NfqueuePacketQueue::Env env;
  env.settings.queueCount = 2;
  env.settings.accountQueueCount = 2;
  NfqueuePacketQueue source(env);
  ScriptedDecider decider;
  decider.held = {{20, true, std::nullopt, true, 0},
                  {30, true, std::nullopt, true, 3},
                  {40, true, std::nullopt, true, 2}};
  std::vector<files::Descriptor> kernel;
  std::vector<files::Descriptor> served;
  std::vector<NfqueuePacketQueue::QueueSocket> queues;
  for (std::uint16_t i = 0; i < 4; ++i) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets), 0);
    served.emplace_back(sockets[0]);
    kernel.emplace_back(sockets[1]);
    queues.push_back({sockets[0], static_cast<std::uint16_t>(4317 + i)});
  }
  source.releaseAll(queues, decider);
  EXPECT_EQ(nextSentVerdict(kernel[0].get()), (SentVerdict{4317, 20}));
  EXPECT_EQ(nextSentVerdict(kernel[3].get()), (SentVerdict{4320, 30}));
  EXPECT_EQ(nextSentVerdict(kernel[2].get()), (SentVerdict{4319, 40}));
  EXPECT_TRUE(quiet(kernel[0].get()));
  EXPECT_TRUE(quiet(kernel[1].get()));
}

// An account's rule is added and removed on both families as asked, and
// none once the filter stops, whose rules are going.
TEST(NfqueuePacketQueueTest, AccountRulesAreAppliedUntilTheFilterStops) {
  std::vector<std::string> ran;
  bool failing = false;
  NfqueuePacketQueue::Env env;
  env.settings.accountQueueCount = 2;
  env.runIptables = [&](const IptablesRules::Command &c) {
    ran.push_back(joined(c));
    return failing ? 1 : 0;
  };
  NfqueuePacketQueue source(env);
  const std::string rule = "-t mangle -A sievelark-accounts -m owner --uid-owner 1001 -j CONNMARK "
                           "--set-xmark 0x1000000/0xf000000";
  EXPECT_TRUE(source.placeAccount(1001, 0, true));
  EXPECT_EQ(ran, (std::vector<std::string>{"iptables -w " + rule, "ip6tables -w " + rule}));
  failing = true;
  EXPECT_FALSE(source.placeAccount(1002, 0, true));
  failing = false;
  ran.clear();
  EXPECT_TRUE(source.placeAccount(1001, 0, false));
  EXPECT_EQ(ran.size(), 2u);
  ran.clear();
  source.stop();
  EXPECT_FALSE(source.placeAccount(1003, 0, true));
  EXPECT_FALSE(source.placeAccount(1001, 0, false));
  EXPECT_TRUE(ran.empty());
}

// What the decider is told of the queues: the rules' marks, the system's
// queues (one at least), and the lanes accounts are placed in, all but the
// last of at most maxLanes.
TEST(NfqueuePacketQueueTest, TheLayoutIsTheRules) {
  struct Case {
    std::uint16_t queueCount;
    std::uint16_t lanes;
    std::size_t systemQueues;
    std::size_t placedLanes;
  };
  const Case cases[] = {{0, 0, 1, 0}, {3, 1, 3, 1}, {3, 2, 3, 1}, {1, 40, 1, 14}};
  for (const Case &c : cases) {
    NfqueuePacketQueue::Env env;
    env.settings.queueCount = c.queueCount;
    env.settings.accountQueueCount = c.lanes;
    const auto layout = NfqueuePacketQueue(env).layout();
    const IptablesRules::Settings rules;
    EXPECT_EQ(layout.markMask, rules.markMask);
    EXPECT_EQ(layout.allowMark, rules.allowMark);
    EXPECT_EQ(layout.dropMark, rules.dropMark);
    EXPECT_EQ(layout.peekMark, rules.peekMark);
    EXPECT_EQ(layout.systemQueues, c.systemQueues) << c.queueCount << " " << c.lanes;
    EXPECT_EQ(layout.placedLanes, c.placedLanes) << c.queueCount << " " << c.lanes;
  }
}

// Whoever floods the machine with flows overruns the queue as often as they
// like: a line, then one a minute or more later with the count.
TEST(NfqueuePacketQueueTest, QueueOverrunsAreCountedNotEachLogged) {
  std::vector<std::string> lines;
  auto clocks = std::make_shared<FakeClocks>();
  NfqueuePacketQueue::Env env;
  env.clocks = clocks;
  env.logError = [&](std::string_view line) { lines.emplace_back(line); };
  NfqueuePacketQueue source(env);
  const std::uint64_t start = clocks->uptimeNs();
  for (int i = 0; i < 1000; ++i) {
    clocks->setUptimeNs(start + static_cast<std::uint64_t>(i) * 100'000'000ULL); // 100 s
    source.noteOverrun(4217);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "queue overrun: packets dropped by the kernel (queue 4217)");
  EXPECT_EQ(lines[1].rfind("queue overrun: packets dropped by the kernel (queue 4217) (and 599 "
                           "more from queue 4217's senders",
                           0),
            0u)
      << lines[1];
  // Each queue's own: another account's lane overrun is told too.
  source.noteOverrun(4281);
  EXPECT_EQ(lines.back(), "queue overrun: packets dropped by the kernel (queue 4281)");
}

} // namespace
} // namespace qm::platform
