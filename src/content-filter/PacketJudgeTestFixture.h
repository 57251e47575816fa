#pragma once

#include "base/net/PacketBytes.h"
#include "content-filter/PacketJudge.h"
#include "platform/fakes/FakeClocks.h"
#include "support/FakeDnsServer.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

using namespace net::testing;
using platform::FakeClocks;
using platform::PacketOrigin;
using Verdict = platform::PacketVerdict;
using Hook = platform::PacketHook;

// Answers as told and records what it was asked.
struct ScriptedHandler : FlowHandler {
  NewFlowVerdict onNew = NewFlowVerdict::allow();
  DataVerdict onData = DataVerdict::needMore(8192);
  std::vector<FlowInfo> flows;
  std::vector<std::vector<std::uint8_t>> data;
  int completes = 0;

  NewFlowVerdict handleNewFlow(const FlowInfo &flow) override {
    flows.push_back(flow);
    return onNew;
  }
  DataVerdict handleOutboundData(const FlowInfo &, std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes) override {
    EXPECT_EQ(offset, 0u);
    data.emplace_back(bytes.begin(), bytes.end());
    return onData;
  }
  DataVerdict handleOutboundDataComplete(const FlowInfo &) override {
    ++completes;
    return DataVerdict::allow();
  }
};

// A judge over fake clocks and a handler that answers as told, with the
// queues' marks as the Linux rules set them; a flow from port 40000 is
// process 77's.
class PacketJudgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    clocks_ = std::make_shared<FakeClocks>();
    PacketJudge::Env env;
    env.layout = layout_;
    env.clocks = clocks_;
    env.socketOwner = [](const platform::SocketEndpoints &e) {
      return e.localPort == 40000 ? std::optional<int>(77) : std::nullopt;
    };
    env.isConfiguredDnsServer = [](std::string_view) { return false; };
    judge_ = std::make_unique<PacketJudge>(env);
    judge_->deliverTo(handler_);
  }

  std::vector<Verdict> out(std::uint32_t id, std::uint32_t mark, const Bytes &packet) {
    return judge_->handlePacket(id, Hook::localOut, mark, packet);
  }
  // Sent by root, whose questions' answers judge every account's flows.
  std::vector<Verdict> outAsRoot(std::uint32_t id, std::uint32_t mark, const Bytes &packet) {
    return judge_->handlePacket(id, Hook::localOut, mark, packet, {0u});
  }

  // Root's question leaving on an allowed flow to the resolver, from `port`.
  void ask(std::uint16_t id, const std::string &name, std::uint16_t type, std::uint16_t port,
           const std::string &server = "198.51.100.53") {
    outAsRoot(900, layout_.allowMark,
              ipv4(17, "192.0.2.1", server,
                   udp(port, 53, fakes::FakeDnsServer::queryBytes(id, name, type))));
  }

  Bytes syn(std::uint16_t port = 443) {
    return ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40000, port, 1000, true));
  }
  Bytes data(std::uint32_t offset, Bytes payload) {
    return ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40000, 443, 1001 + offset, false, payload));
  }

  const platform::PacketQueueLayout layout_{0x30000000, 0x10000000, 0x20000000, 0x30000000, 1, 0};
  std::shared_ptr<FakeClocks> clocks_;
  ScriptedHandler handler_;
  std::unique_ptr<PacketJudge> judge_;
};

} // namespace qm::testing
