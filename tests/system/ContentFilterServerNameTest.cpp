// The content filter reading the server name of a flow to a metered
// address: refused by its ClientHello however it comes (late, split over
// records), and open only to the daemon's own marked flows.

#include "ContentFilterSandbox.h"
#include "base/files/Descriptor.h"
#include "extension-support/DaemonEgressMark.h"
#include "support/ClientHelloBytes.h"
#include "support/ProxyHarness.h"

#include <chrono>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <thread>

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace fakes;
using namespace testing;
using namespace std::chrono_literals;

// A ClientHello the published state refuses, sent to a metered address.
struct RefusedServerName {
  const char *name;
  FilterEnforcementState state;
  std::string serverName;
  std::string logged;
};

// The case's name, for gtest's listing of the test.
void PrintTo(const RefusedServerName &refused, std::ostream *out) { *out << refused.name; }

class ContentFilterServerNameTest : public ContentFilterTest,
                                    public ::testing::WithParamInterface<RefusedServerName> {};

// Refused (reset, and logged) whether the address's metering or the block
// names it; another name on the address passes.
TEST_P(ContentFilterServerNameTest, IsRefusedWhileAnotherNameOnTheAddressPasses) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  publish(GetParam().state);

  const FlowOutcome refused =
      exchange("203.0.113.10", 443, client_hello::withSNI(GetParam().serverName));
  EXPECT_EQ(refused.kind, FlowOutcome::Kind::reset) << refused.answer;
  EXPECT_TRUE(filterLogHas(GetParam().logged));
  EXPECT_EQ(exchange("203.0.113.10", 443, client_hello::withSNI("docs.example")).answer,
            "hello from 203.0.113.10:443\n");
}

INSTANTIATE_TEST_SUITE_P(
    AtAMeteredAddress, ContentFilterServerNameTest,
    ::testing::Values(RefusedServerName{"MeteredName",
                                        {.meteredIPPrefixes = {"203.0.113.0/24"},
                                         .meteredDomains = {"video.example"}},
                                        "www.video.example",
                                        "drop flow match=metered-sni sni=www.video.example"},
                      // Refused as the site is anywhere else.
                      RefusedServerName{"BlockedName",
                                        {.shouldBlock = true,
                                         .blockedDomains = {"blocked.example"},
                                         .meteredIPPrefixes = {"203.0.113.0/24"},
                                         .meteredDomains = {"video.example"}},
                                        "blocked.example",
                                        "drop flow match=host-sni sni=blocked.example"}),
    [](const ::testing::TestParamInfo<RefusedServerName> &info) {
      return std::string(info.param.name);
    });

// A metered flow is judged by its ClientHello however late it comes: an
// idle connection is not let through for want of bytes.
TEST_F(ContentFilterTest, AClientHelloSentLateIsStillJudged) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  publish({.meteredIPPrefixes = {"203.0.113.0/24"}, .meteredDomains = {"video.example"}});

  const auto metered = client_hello::withSNI("video.example");
  const auto other = client_hello::withSNI("docs.example");
  FlowOutcome late;
  FlowOutcome lateOther;
  std::thread meteredClient([&] { late = echoed("203.0.113.11", 443, {metered}, 6s); });
  std::thread otherClient([&] { lateOther = echoed("203.0.113.11", 443, {other}, 6s); });
  meteredClient.join();
  otherClient.join();
  EXPECT_EQ(late.kind, FlowOutcome::Kind::reset) << late.answer.size() << " bytes echoed";
  EXPECT_TRUE(filterLogHas("drop flow match=metered-sni sni=video.example"))
      << readText(filterLog).value_or("");
  EXPECT_EQ(lateOther.kind, FlowOutcome::Kind::answered);
  EXPECT_EQ(lateOther.answer, std::string(other.begin(), other.end()));
}

// A server name split over handshake records is read whole, in one TCP
// write or in two; a whole ClientHello for another name still passes.
TEST_F(ContentFilterTest, AServerNameSplitOverRecordsIsStillRefused) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  publish({.meteredIPPrefixes = {"203.0.113.0/24"}, .meteredDomains = {"video.example"}});

  const std::string name = "video.example";
  const auto whole = client_hello::withSNI(name);
  const std::size_t middle = client_hello::nameOffset(whole, name) + name.size() / 2;
  const auto twoWrites = [](const client_hello::Bytes &split) {
    const std::size_t first = 5 + ((split[3] << 8) | split[4]);
    return std::vector<client_hello::Bytes>{{split.begin(), split.begin() + first},
                                            {split.begin() + first, split.end()}};
  };
  struct Case {
    const char *name;
    std::vector<client_hello::Bytes> writes;
  };
  const auto inName = client_hello::reframed(whole, {middle});
  const auto atByte10 = client_hello::reframed(whole, {10});
  const Case cases[] = {
      {"cut in the name, one write", {inName}},
      {"cut in the name, two writes", twoWrites(inName)},
      {"cut at byte 10, one write", {atByte10}},
      {"cut at byte 10, two writes", twoWrites(atByte10)},
  };
  for (const auto &c : cases) {
    const FlowOutcome split = echoed("203.0.113.11", 443, c.writes);
    EXPECT_EQ(split.kind, FlowOutcome::Kind::reset)
        << c.name << ": " << split.answer.size() << " bytes echoed";
  }
  EXPECT_EQ(
      count(readText(filterLog).value_or(""), "drop flow match=metered-sni sni=video.example"),
      std::size(cases));
  const auto other = client_hello::withSNI("docs.example");
  const FlowOutcome passes = echoed("203.0.113.11", 443, {other});
  EXPECT_EQ(passes.kind, FlowOutcome::Kind::answered);
  EXPECT_EQ(passes.answer, std::string(other.begin(), other.end()));
}

TEST_F(ContentFilterTest, MeteredAddressIsOpenToTheDaemonsMarkedEgressOnly) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  // The proxy harness installed as the daemon's program: root-owned at the
  // daemon's install path, on a tmpfs of the sandbox's own.
  const fs::path installFolder = "/usr/libexec/quillmarch";
  const fs::path installedDaemon = installFolder / "quillmarch-daemon";
  ASSERT_TRUE(fs::is_directory(installFolder.parent_path()));
  ASSERT_TRUE(testing::installOnFreshFolder(QM_PROXY_HARNESS_PATH, installedDaemon));
  publish({.meteredIPPrefixes = {"203.0.113.0/24"}, .meteredDomains = {"video.example"}});
  const auto hello = client_hello::withSNI("www.video.example");

  // Through the proxy: its upstream socket carries the mark, from the
  // daemon's program, so the flow passes unread.
  ProxyHarness proxy(installedDaemon.string(), {}, "/run/proxy-harness.out");
  auto [connection, capability] = proxy.challengedConnection("video.example:443");
  files::Descriptor tunnel(connection);
  EXPECT_EQ(sendForHead(tunnel.get(), connectRequest("video.example:443", capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n")
      << proxy.output();
  (void)::send(tunnel.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readBytes(tunnel.get(), 64), "hello from 203.0.113.10:443\n");
  tunnel.reset();

  // The same bytes from this program are refused, with the mark or without.
  EXPECT_EQ(exchange("203.0.113.10", 443, hello).kind, FlowOutcome::Kind::reset);
  EXPECT_EQ(exchange("203.0.113.10", 443, hello, kDaemonEgressMark).kind, FlowOutcome::Kind::reset);
  EXPECT_TRUE(filterLogHas("drop flow match=metered-sni sni=www.video.example"));
}

} // namespace
} // namespace qm
