// The ways to a metered address without the daemon's proxy: each that would
// reach the site unmetered is refused, for root and every account, while a
// ClientHello naming another site on the address passes.

#include "ContentFilterSandbox.h"
#include "support/ClientHelloBytes.h"
#include "support/StandInNetwork.h"

#include <poll.h>

namespace qm {
namespace {

using namespace fakes;
using namespace testing;

const std::string metered = "203.0.113.11";

// Bytes that are no ClientHello, a ClientHello without a name (or with an
// empty one), and plain HTTP on port 80 are refused at once; a ClientHello naming another site,
// and ports the proxy has nothing to do with, pass.
TEST_F(ContentFilterTest, NoBytesButAClientHelloNamingAnotherSiteReachAMeteredAddress) {
  if (!insideSandbox()) {
    return;
  }
  startInside({"--echo", metered + ":80", "--echo", metered + ":8443"});
  publish({.meteredIPPrefixes = {"203.0.113.0/24"}, .meteredDomains = {"video.example"}});
  const auto asBytes = [](std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  const auto request = asBytes("GET / HTTP/1.1\r\nHost: video.example\r\n\r\n");
  const auto other = client_hello::withSNI("docs.example");
  struct Route {
    const char *name;
    std::uint16_t port;
    std::vector<std::uint8_t> bytes;
    bool reaches;
  };
  const Route routes[] = {
      {"plain bytes on 443", 443, request, false},
      {"one plain byte on 443", 443, asBytes("G"), false},
      {"a ClientHello without a server name", 443, client_hello::clientHello(client_hello::Bytes{}),
       false},
      {"a ClientHello with an empty server name", 443, client_hello::withSNI(""), false},
      {"plain HTTP on port 80", 80, request, false},
      {"a ClientHello naming another site", 443, other, true},
      {"another port", 8443, request, true},
  };
  for (const Route &route : routes) {
    const FlowOutcome outcome = exchange(metered, route.port, route.bytes);
    if (route.reaches) {
      EXPECT_EQ(outcome.answer, std::string(route.bytes.begin(), route.bytes.end()).substr(0, 256))
          << route.name;
    } else {
      EXPECT_NE(outcome.kind, FlowOutcome::Kind::answered)
          << route.name << ": " << outcome.answer.size() << " bytes echoed";
    }
  }
  EXPECT_TRUE(filterLogHas("drop flow match=metered-not-tls"));
  EXPECT_TRUE(filterLogHas("drop flow match=metered-no-sni"));
  EXPECT_TRUE(filterLogHas("drop flow match=metered-portproto ip=" + metered));

  // Every account, nobody too: its plain bytes on 443 are refused (curl
  // prints the echo of its own request as a reply it takes).
  for (const int account : {0, 1001, 1002, 65534}) {
    for (const std::string port : {"443", "80"}) {
      const auto fetched = curlAs(account, {"--http0.9", "http://" + metered + ":" + port + "/"});
      EXPECT_EQ(fetched.output.find("GET / HTTP/1.1"), std::string::npos)
          << "account " << account << " to port " << port << ": " << fetched.output;
    }
  }
}

// QUIC (UDP to port 443, as HTTP/3 uses) never reaches a metered address,
// while it reaches an address nothing meters.
TEST_F(ContentFilterTest, UdpToAMeteredAddressNeverArrives) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  publish({.meteredIPPrefixes = {"203.0.113.0/24"}, .meteredDomains = {"video.example"}});
  // A server on each address, on the stand-in's side.
  const auto listenOnStandIn = [](const std::string &address) {
    files::Descriptor server;
    onStandIn([&] {
      server.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int on = 1;
      ::setsockopt(server.get(), IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
      const auto where = SocketAddress::of(address, 443);
      if (::bind(server.get(), where.get(), where.length) != 0) {
        server.reset();
      }
    });
    return server;
  };
  const auto arrives = [](const files::Descriptor &server, const std::string &address) {
    const files::Descriptor client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto where = SocketAddress::of(address, 443);
    // A QUIC Initial's first byte; the rest does not matter to the filter.
    const std::uint8_t initial[] = {0xc0, 0, 0, 0, 1};
    // Sent again until it comes, or for 3 s: the first datagram may find the
    // flow's verdict still being made.
    return waitFor(3, [&] {
      (void)::sendto(client.get(), initial, sizeof initial, 0, where.get(), where.length);
      pollfd readable{server.get(), POLLIN, 0};
      return ::poll(&readable, 1, 100) > 0;
    });
  };
  const auto meteredServer = listenOnStandIn(metered);
  const auto otherServer = listenOnStandIn("198.51.100.10");
  ASSERT_TRUE(meteredServer && otherServer);
  EXPECT_TRUE(arrives(otherServer, "198.51.100.10"));
  EXPECT_FALSE(arrives(meteredServer, metered));
  EXPECT_TRUE(filterLogHas("drop flow match=metered-portproto ip=" + metered));
}

} // namespace
} // namespace qm
