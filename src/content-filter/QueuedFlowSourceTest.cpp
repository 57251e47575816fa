#include "content-filter/QueuedFlowSource.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

// Records what the source asks of its queues; placements fail while
// `failing`.
struct RecordingQueue : platform::PacketQueue {
  struct Placement {
    std::uint32_t account = 0;
    std::size_t lane = 0;
    bool add = true;
    bool operator==(const Placement &) const = default;
  };
  platform::PacketQueueLayout shape;
  std::optional<std::string> openError;
  bool failing = false;
  std::vector<std::string> events;
  std::vector<Placement> placements;
  platform::PacketDecider *served = nullptr;

  platform::PacketQueueLayout layout() const override { return shape; }
  std::optional<std::string> open() override {
    events.push_back("open");
    return openError;
  }
  std::optional<std::string> serve(platform::PacketDecider &decider) override {
    served = &decider;
    events.push_back("serve");
    return std::nullopt;
  }
  void stop() override { events.push_back("stop"); }
  bool placeAccount(std::uint32_t account, std::size_t lane, bool add) override {
    events.push_back("place " + std::to_string(account));
    placements.push_back({account, lane, add});
    return !failing;
  }
  long count(std::uint32_t account, bool add) const {
    return std::count_if(placements.begin(), placements.end(),
                         [&](const Placement &p) { return p.account == account && p.add == add; });
  }
};

struct NoHandler : FlowHandler {
  NewFlowVerdict handleNewFlow(const FlowInfo &) override { return {}; }
  DataVerdict handleOutboundData(const FlowInfo &, std::uint64_t,
                                 std::span<const std::uint8_t>) override {
    return {};
  }
  DataVerdict handleOutboundDataComplete(const FlowInfo &) override { return {}; }
};

// Persons' accounts placed as they come and go, each added and removed with
// its rule, in the lanes the queue has for them; one whose rule failed is
// tried again; the system's accounts and nobody are never placed.
TEST(QueuedFlowSourceTest, AccountsArePlacedInLanesAsTheyComeAndGo) {
  auto queue = std::make_shared<RecordingQueue>();
  // Two lanes, the last kept for the persons of no placed account.
  queue->shape.placedLanes = 1;
  QueuedFlowSource source({queue, {}, {}});
  queue->failing = true;
  source.placeAccounts({0, 1000, 65534});
  queue->failing = false;
  source.placeAccounts({0, 1000, 1001, 65534});
  EXPECT_EQ(queue->count(1000, true), 2) << "tried again";
  EXPECT_EQ(queue->count(1001, true), 1);
  EXPECT_EQ(queue->count(0, true) + queue->count(65534, true), 0);
  for (const auto &placement : queue->placements) {
    EXPECT_EQ(placement.lane, 0u) << placement.account;
  }
  source.placeAccounts({1000});
  EXPECT_EQ(queue->count(1001, false), 1);
  EXPECT_EQ(queue->count(1000, false), 0);
}

// The queues are made, then the accounts there at start placed, before a
// packet is read; a queue that cannot be made fails the start, and no
// account is placed.
TEST(QueuedFlowSourceTest, TheAccountsAtStartArePlacedOnceTheQueuesStand) {
  for (const bool opens : {true, false}) {
    auto queue = std::make_shared<RecordingQueue>();
    queue->shape.placedLanes = 2;
    if (!opens) {
      queue->openError = "cannot bind netfilter queue 4217";
    }
    QueuedFlowSource source({queue, {}, [] { return std::vector<std::uint32_t>{1000}; }});
    NoHandler handler;
    EXPECT_EQ(source.startFilter(handler), queue->openError);
    if (!opens) {
      EXPECT_EQ(queue->events, std::vector<std::string>{"open"});
      continue;
    }
    EXPECT_EQ(source.run(), std::nullopt);
    source.stopFilter();
    EXPECT_EQ(queue->events, (std::vector<std::string>{"open", "place 1000", "serve", "stop"}));
    EXPECT_EQ(queue->served, &source.judge());
  }
}

} // namespace
} // namespace qm
