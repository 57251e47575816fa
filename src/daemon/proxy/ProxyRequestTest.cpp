/*
 * Checks head reading against a scripted socket with a virtual clock, head parsing on plain
 * strings, and the endpoint lookup on a real loopback connection. ScriptedSocket supplies the
 * HeadReadIO callbacks: a wait moves the clock to the next piece or to the time limit, and a read
 * then takes bytes from that piece. Timeouts of many seconds therefore pass without sleeping. The
 * parsing tests call parseHead directly, so their heads leave out the closing blank line.
 */
#include "daemon/proxy/ProxyRequest.h"

#include "base/crypto/Base64.h"
#include "support/LoopbackConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace qm::ProxyRequest {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::optional<RequestHead> parse(std::string_view head, std::string_view leftover = {}) {
  const Bytes bytes = bytesOf(head);
  return parseHead(bytes, bytesOf(leftover));
}

// A socket whose bytes arrive at chosen virtual times; waiting moves the
// virtual clock instead of sleeping.
class ScriptedSocket {
public:
  struct Piece {
    // Seconds from the start of the script, not from the piece before. Pieces must be listed in
    // rising order, as only the front one is looked at.
    double at;
    std::string bytes; // empty: the peer closes
  };

  explicit ScriptedSocket(std::vector<Piece> pieces) : pieces_(pieces.begin(), pieces.end()) {}

  // The callbacks hold `this`, so the socket must outlive the returned object and they all share
  // one clock.
  HeadReadIO io() {
    HeadReadIO io;
    io.nowSeconds = [this] { return now_; };
    io.waitForInput = [this](int, int timeoutMs) {
      // An interruption uses up no virtual time, so the deadline stays as far away as before.
      if (interruptions_ > 0) {
        --interruptions_;
        return HeadReadIO::Wait::interrupted;
      }
      const double limit = now_ + timeoutMs / 1000.0;
      if (!pieces_.empty() && pieces_.front().at <= limit) {
        // The rest of a piece read only in part is already due, and max keeps the clock from
        // running backwards for it.
        now_ = std::max(now_, pieces_.front().at);
        return HeadReadIO::Wait::ready;
      }
      now_ = limit;
      return HeadReadIO::Wait::timedOut;
    };
    io.read = [this](int, std::uint8_t *buffer, std::size_t capacity) -> long {
      // Needs a piece at the front, which holds when a wait has just returned ready.
      Piece &piece = pieces_.front();
      // A piece longer than the buffer takes several reads: 5000 bytes come as 4096 and then 904.
      const std::size_t count = std::min(capacity, piece.bytes.size());
      std::memcpy(buffer, piece.bytes.data(), count);
      piece.bytes.erase(0, count);
      // An empty piece gives a count of 0, which the reader takes as end of stream, and is removed
      // as well.
      if (piece.bytes.empty()) {
        pieces_.pop_front();
      }
      return static_cast<long>(count);
    };
    return io;
  }

  void interruptFirstWaits(int count) { interruptions_ = count; }

private:
  std::deque<Piece> pieces_;
  double now_ = 0;
  int interruptions_ = 0;
};

// A head of exactly `total` bytes, its CR LF CR LF included.
std::string headOfLength(std::size_t total) {
  std::string head = "CONNECT a.example:443 HTTP/1.1\r\nX-Pad: ";
  // The fixed start is 39 bytes and the terminator 4, so a total of 8192 gets 8149 bytes of
  // padding. A total below 43 would make the unsigned subtraction wrap.
  head.append(total - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}

TEST(ProxyRequestTest, ReadingAHead) {
  const std::string line = "CONNECT a.example:443 HTTP/1.1";
  const std::string exact = headOfLength(kHeadCap);
  // One byte more than the cap: the second piece completes the head, but the buffer then holds
  // 8193 bytes and is refused before it is scanned.
  const std::string over = headOfLength(kHeadCap + 1);
  struct Case {
    const char *name;
    std::vector<ScriptedSocket::Piece> pieces;
    // nullopt means that reading must fail; `leftover` is then not compared.
    std::optional<std::string> target;
    std::string leftover;
  };
  // The times sit around the default limit of 30 seconds: a last piece at 29.9 is in time, while
  // one at 30.5 is not, although the peer had sent bytes at 10 and 20. With no pieces at all, the
  // first wait runs the clock straight to the limit.
  const Case cases[] = {
      {"three pieces within the deadline",
       {{1, "CONNECT a.exa"}, {10, "mple:443 HTTP/1.1\r\n"}, {29.9, "\r\n"}},
       "a.example:443",
       ""},
      {"bytes after the head are kept",
       {{0, line + "\r\n\r\nhello\r\n\r\nmore"}},
       "a.example:443",
       "hello\r\n\r\nmore"},
      {"terminator split over reads", {{0, line + "\r\n\r"}, {1, "\n"}}, "a.example:443", ""},
      {"head ending exactly at the cap",
       {{0, exact.substr(0, 5000)}, {1, exact.substr(5000)}},
       "a.example:443",
       ""},
      {"head one byte over the cap (its last read completes it)",
       {{0, over.substr(0, 5000)}, {1, over.substr(5000)}},
       std::nullopt,
       ""},
      {"slow head",
       {{10, "CONNECT a.example:443"}, {20, " HTTP/1.1\r\n"}, {30.5, "\r\n"}},
       std::nullopt,
       ""},
      {"peer closes", {{0, line + "\r\n"}, {1, ""}}, std::nullopt, ""},
      {"silent peer", {}, std::nullopt, ""},
      {"unparsable head", {{0, "CONNECT\r\n\r\n"}}, std::nullopt, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket socket(c.pieces);
    // The scripted callbacks ignore the descriptor, so 3 is just a number here.
    const auto head = readRequestHead(3, socket.io());
    ASSERT_EQ(head.has_value(), c.target.has_value());
    if (head) {
      EXPECT_EQ(head->method, "CONNECT");
      EXPECT_EQ(head->target, *c.target);
      EXPECT_EQ(head->proxyAuthCredential, std::nullopt);
      EXPECT_EQ(head->leftover, bytesOf(c.leftover));
    }
  }
}

TEST(ProxyRequestTest, InterruptedWaitsAreRetried) {
  ScriptedSocket socket({{0, "CONNECT a.example HTTP/1.1\r\n\r\n"}});
  // The first three waits are interrupted and the fourth finds the piece, so a reader that gave up
  // on an interruption would return nullopt.
  socket.interruptFirstWaits(3);
  const auto head = readRequestHead(3, socket.io());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->target, "a.example");
}

std::string basic(std::string_view pair) { return "Basic " + crypto::base64Encode(pair); }

TEST(ProxyRequestTest, ParsingAHead) {
  struct Case {
    const char *name;
    std::string head;
    // Kept apart from `credential`: a header with an unusable credential still parses and only
    // leaves the password unset.
    bool parses;
    std::optional<std::string> credential;
  };
  const std::string line = "CONNECT a.example:443 HTTP/1.1\r\n";
  // Two rows fix the rule for repeated headers: a Digest after a good Basic clears the password,
  // and a good Basic after a Digest sets it. The rows with a bare CR or LF fail as a whole, since
  // a line break inside the request line is refused before its words are taken.
  const Case cases[] = {
      {"no credential", line + "Host: a.example", true, std::nullopt},
      {"password after the first colon", line + "Proxy-Authorization: " + basic("user:pa:ss"), true,
       "pa:ss"},
      {"any letter case, spaces around",
       line + "pROXY-authorization :  BASIC   " + crypto::base64Encode("u:pw") + " \t", true, "pw"},
      {"pair of only a colon", line + "Proxy-Authorization: " + basic(":"), true, ""},
      {"decoded text without a colon", line + "Proxy-Authorization: " + basic("userpw"), true,
       std::nullopt},
      {"unpadded base64", line + "Proxy-Authorization: Basic dTpwdw", true, std::nullopt},
      {"decoded bytes not UTF-8", line + "Proxy-Authorization: " + basic("u:\xFF"), true,
       std::nullopt},
      {"other scheme", line + "Proxy-Authorization: Bearer abc", true, std::nullopt},
      {"the last header decides",
       line + "Proxy-Authorization: " + basic("u:one") + "\r\nProxy-Authorization: Digest x", true,
       std::nullopt},
      {"a later valid header wins",
       line + "Proxy-Authorization: Digest x\r\nProxy-Authorization: " + basic("u:two"), true,
       "two"},
      {"other headers ignored", line + "Authorization: " + basic("u:pw") + "\r\nno colon here",
       true, std::nullopt},
      {"two spaces between the words", "CONNECT  a.example:443  HTTP/1.1", true, std::nullopt},
      {"version missing", "CONNECT a.example:443", true, std::nullopt},
      {"one word", "CONNECT\r\nHost: a", false, std::nullopt},
      {"empty head", "", false, std::nullopt},
      {"bare LF in the request line", "CONNECT a.example:443\nX: y HTTP/1.1", false, std::nullopt},
      {"bare CR in the request line", "CONNECT a.example\r:443 HTTP/1.1", false, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = parse(c.head);
    ASSERT_EQ(head.has_value(), c.parses);
    if (head) {
      EXPECT_EQ(head->method, "CONNECT");
      // Each row that parses uses the same method and target, so the rows differ only in spacing
      // and headers.
      EXPECT_EQ(head->target, "a.example:443");
      EXPECT_EQ(head->proxyAuthCredential, c.credential);
    }
  }
}

TEST(ProxyRequestTest, WordsAreKeptAsSentAndLatin1IsDecoded) {
  // The lone 0xE9 makes the head invalid as UTF-8, so all of it is decoded as Latin-1 and the
  // letter comes out as two bytes. The leftover is not text and passes through unchanged.
  const auto head = parse("connect Caf\xE9.Example:8443 HTTP/1.1", "\x01\x02");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "connect");
  EXPECT_EQ(head->target, "Caf\xC3\xA9.Example:8443");
  EXPECT_EQ(head->leftover, bytesOf("\x01\x02"));
}

TEST(ProxyRequestTest, SplittingHostAndPort) {
  struct Case {
    std::string_view target;
    std::string host;
    std::uint16_t port;
  };
  // A port that does not parse leaves the target whole, colon included, with 443: 65536 is too
  // large, an empty port has no digits, and the plus sign in "+1" is not a digit. The bare "::1"
  // records that an IPv6 address without brackets is still split at its last colon.
  for (const Case &c :
       {Case{"a.example", "a.example", 443}, Case{"a.example:8080", "a.example", 8080},
        Case{"a.example:65536", "a.example:65536", 443}, Case{"a.example:", "a.example:", 443},
        Case{"a.example:+1", "a.example:+1", 443}, Case{"[::1]:22", "[::1]", 22},
        Case{"::1", ":", 1}}) {
    EXPECT_EQ(splitHostPort(c.target), std::make_pair(c.host, c.port)) << c.target;
  }
}

TEST(ProxyRequestTest, EndpointsOfALoopbackConnection) {
  fakes::LoopbackConnection connection;
  ASSERT_TRUE(connection.ok());
  // The accepted socket's local side carries the listening port, and its peer is the connecting
  // socket's own local address, so the two views of one connection must agree.
  const auto local = endpoint(connection.accepted.get(), false);
  const auto peer = endpoint(connection.accepted.get(), true);
  ASSERT_TRUE(local && peer);
  EXPECT_EQ(local->first, "127.0.0.1");
  EXPECT_EQ(local->second, connection.port);
  EXPECT_EQ(peer, endpoint(connection.connecting.get(), false));
  EXPECT_EQ(endpoint(connection.listener.get(), true), std::nullopt); // not connected
  // getsockname fails on an invalid descriptor, which comes back as nullopt.
  EXPECT_EQ(endpoint(-1, false), std::nullopt);
}

} // namespace
} // namespace qm::ProxyRequest
