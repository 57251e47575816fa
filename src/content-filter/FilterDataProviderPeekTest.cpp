#include "content-filter/FilterDataProviderTestFixture.h"
#include "support/ClientHelloBytes.h"

namespace qm {
namespace {

namespace hello = fakes::client_hello;

class OutboundDataTest : public testing::ProviderFixture {
protected:
  FilterEnforcementState metered(std::vector<std::string> domains) const {
    FilterEnforcementState state;
    state.meteredIPPrefixes = {"203.0.113.0/24"};
    state.meteredDomains = std::move(domains);
    state.controlPlaneFloorHosts = {"floor.example.com"};
    return leased(state);
  }

  // A flow to a metered address, opened under the current file.
  FlowInfo openPeekedFlow() {
    auto peeked = flow("203.0.113.5", "443");
    EXPECT_EQ(provider_->newFlowVerdict(peeked), NewFlowVerdict::filterData(4096));
    return peeked;
  }
};

TEST_F(OutboundDataTest, JudgesTheServerNameOfTheClientHello) {
  publish(metered({"example.com"}));
  std::vector<std::uint8_t> incomplete = hello::withSNI("x.test");
  incomplete.resize(10);
  const std::vector<std::uint8_t> http = {'G', 'E', 'T', ' ', '/'};
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset;
    DataVerdict expected;
  };
  const Case cases[] = {
      {"metered name, as sent", hello::withSNI("News.Example.com"), 0, DataVerdict::drop()},
      {"floor wins", hello::withSNI("floor.example.com"), 0, DataVerdict::allow()},
      {"other name", hello::withSNI("other.test"), 0, DataVerdict::allow()},
      // Nothing names another site: the metered site may answer them.
      {"not TLS", http, 0, DataVerdict::drop()},
      {"one byte, not TLS", {'G'}, 0, DataVerdict::drop()},
      {"no server name", hello::clientHello(hello::Bytes{}), 0, DataVerdict::drop()},
      {"incomplete at 3000 seen", incomplete, 2990, DataVerdict::needMore(7096)},
      {"incomplete at 5000 seen", incomplete, 4990, DataVerdict::needMore(8192)},
      // Still not whole at the cap: the name could lie beyond it.
      {"incomplete at 8192 seen", incomplete, 8182, DataVerdict::drop()},
  };
  for (const auto &c : cases) {
    const auto peeked = openPeekedFlow();
    takeLines();
    EXPECT_EQ(provider_->handleOutboundData(peeked, c.offset, c.bytes), c.expected) << c.name;
    // Only a final verdict lets the capture go.
    EXPECT_EQ(provider_->peekCaptureCount(), c.expected.kind == DataVerdict::Kind::peek ? 1u : 0u)
        << c.name;
    provider_->handleOutboundDataComplete(peeked);
  }
  const auto peeked = openPeekedFlow();
  takeLines();
  provider_->handleOutboundData(peeked, 0, hello::withSNI("News.Example.com"));
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"info: drop flow match=metered-sni sni=News.Example.com"});
  for (const auto &[bytes, line] : std::vector<std::pair<hello::Bytes, std::string>>{
           {http, "info: drop flow match=metered-not-tls"},
           {hello::clientHello(hello::Bytes{}), "info: drop flow match=metered-no-sni"},
           {hello::withSNI(""), "info: drop flow match=metered-no-sni"}}) {
    const auto nameless = openPeekedFlow();
    takeLines();
    provider_->handleOutboundData(nameless, 0, bytes);
    EXPECT_EQ(takeLines(), std::vector<std::string>{line});
  }
}

// A ClientHello naming a blocked site at a metered address is refused as
// the site is at any other, while blocking is on; the floor still wins.
TEST_F(OutboundDataTest, ABlockedServerNameIsRefusedAtAMeteredAddress) {
  struct Case {
    const char *name;
    bool shouldBlock;
    std::string sni;
    DataVerdict expected;
  };
  const Case cases[] = {
      {"blocked", true, "blocked.example", DataVerdict::drop()},
      {"under a blocked domain, other letters", true, "WWW.Blocked.Example.", DataVerdict::drop()},
      {"blocking off", false, "blocked.example", DataVerdict::allow()},
      {"blocked and the floor's", true, "floor.example.com", DataVerdict::allow()},
      {"neither blocked nor metered", true, "other.test", DataVerdict::allow()},
  };
  for (const Case &c : cases) {
    FilterEnforcementState state = metered({"video.example"});
    state.shouldBlock = c.shouldBlock;
    state.blockedDomains = {"blocked.example", "floor.example.com"};
    publish(state);
    const auto peeked = openPeekedFlow();
    EXPECT_EQ(provider_->handleOutboundData(peeked, 0, hello::withSNI(c.sni)), c.expected)
        << c.name;
    EXPECT_EQ(provider_->peekCaptureCount(), 0u) << c.name;
  }
  // Leased from now.
  const auto blocking = [&] {
    FilterEnforcementState state = metered({"video.example"});
    state.shouldBlock = true;
    state.blockedDomains = {"blocked.example"};
    return state;
  };
  publish(blocking());
  const auto peeked = openPeekedFlow();
  takeLines();
  EXPECT_EQ(provider_->handleOutboundData(peeked, 0, hello::withSNI("blocked.example")),
            DataVerdict::drop());
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"info: drop flow match=host-sni sni=blocked.example"});
  // The captured lease lapsed: the current file's block decides.
  const auto lapsed = openPeekedFlow();
  clocks_->advance(61);
  publish(blocking());
  EXPECT_EQ(provider_->handleOutboundData(lapsed, 0, hello::withSNI("blocked.example")),
            DataVerdict::drop());
}

// Tools split the server name over handshake records to slip past readers of
// the first record; servers join them again.
TEST_F(OutboundDataTest, AServerNameSplitOverRecordsIsStillTheName) {
  publish(metered({"video.example"}));
  const std::string name = "video.example";
  const auto whole = hello::withSNI(name);
  const std::size_t middle = hello::nameOffset(whole, name) + name.size() / 2;
  const auto inMiddle = hello::reframed(whole, {middle});
  const auto atByte10 = hello::reframed(whole, {10});
  const auto firstRecord = [](const hello::Bytes &split) {
    return hello::Bytes(split.begin(), split.begin() + 5 + (split[3] << 8) + split[4]);
  };
  const auto noName = hello::reframed(hello::clientHello(hello::Bytes{}), {10});
  const auto unmetered = hello::reframed(hello::withSNI("docs.example"), {10});
  struct Case {
    const char *name;
    // What the flow has sent by each call (one TCP write, or a write per
    // record), and the verdict on the last.
    std::vector<hello::Bytes> sent;
    DataVerdict expected;
  };
  const Case cases[] = {
      {"cut in the name, one write", {inMiddle}, DataVerdict::drop()},
      {"cut in the name, two writes", {firstRecord(inMiddle), inMiddle}, DataVerdict::drop()},
      {"cut at byte 10, one write", {atByte10}, DataVerdict::drop()},
      {"cut at byte 10, two writes", {firstRecord(atByte10), atByte10}, DataVerdict::drop()},
      {"first record only",
       {firstRecord(inMiddle)},
       DataVerdict::needMore(firstRecord(inMiddle).size() + 4096)},
      {"no server name, split", {noName}, DataVerdict::drop()},
      {"another name, split", {firstRecord(unmetered), unmetered}, DataVerdict::allow()},
  };
  for (const auto &c : cases) {
    const auto peeked = openPeekedFlow();
    DataVerdict verdict;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      verdict = provider_->handleOutboundData(peeked, 0, c.sent[i]);
      if (i + 1 < c.sent.size()) {
        EXPECT_EQ(verdict.kind, DataVerdict::Kind::peek) << c.name;
      }
    }
    EXPECT_EQ(verdict, c.expected) << c.name;
    provider_->handleOutboundDataComplete(peeked);
  }
  // A hello still incomplete at the cap is dropped, and said so.
  auto firstPart = hello::reframed(whole, {middle});
  firstPart.resize(5 + middle);
  takeLines();
  const auto peeked = openPeekedFlow();
  EXPECT_EQ(provider_->handleOutboundData(peeked, 8192 - firstPart.size(), firstPart),
            DataVerdict::drop());
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{"info: peek flow match=metered-tcp ip=203.0.113.5",
                                      "info: drop flow match=metered-incomplete-hello"}));
}

TEST_F(OutboundDataTest, LapsedCaptureFallsBackToTheCurrentFileThenFailsOpen) {
  publish(metered({"first.test"}));
  const auto peeked = openPeekedFlow();
  clocks_->advance(61);
  publish(metered({"second.test"}));
  // The captured lease lapsed: the current file's lists decide.
  EXPECT_EQ(provider_->handleOutboundData(peeked, 0, hello::withSNI("first.test")),
            DataVerdict::allow());
  const auto again = [&] {
    publish(metered({"second.test"}));
    auto f = openPeekedFlow();
    clocks_->advance(61);
    return f;
  }();
  // Both lapsed: allowed without a look at the name.
  EXPECT_EQ(provider_->handleOutboundData(again, 0, hello::withSNI("second.test")),
            DataVerdict::allow());
  publish(metered({"second.test"}));
  const auto live = openPeekedFlow();
  EXPECT_EQ(provider_->handleOutboundData(live, 0, hello::withSNI("second.test")),
            DataVerdict::drop());
}

TEST_F(OutboundDataTest, DataEndingBeforeAVerdictAllowsAndForgetsTheFlow) {
  publish(metered({"example.com"}));
  const auto peeked = openPeekedFlow();
  EXPECT_EQ(provider_->peekCaptureCount(), 1u);
  EXPECT_EQ(provider_->handleOutboundDataComplete(peeked), DataVerdict::allow());
  EXPECT_EQ(provider_->peekCaptureCount(), 0u);
  // A flow without a capture is judged by a snapshot of the current file.
  EXPECT_EQ(provider_->handleOutboundData(peeked, 0, hello::withSNI("example.com")),
            DataVerdict::drop());
}

} // namespace
} // namespace qm
