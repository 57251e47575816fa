#include "content-filter/dns-learning/TcpDnsAnswers.h"

#include <gtest/gtest.h>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

namespace qm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Message = TcpDnsAnswers::Message;

const FlowEnds server{"198.51.100.54", 53, "192.0.2.1", 40000};

Bytes message(std::size_t length, std::uint8_t fill) { return Bytes(length, fill); }

// Messages each after its two-byte length; `lengths` may lie.
Bytes framed(const std::vector<std::pair<std::uint16_t, Bytes>> &messages) {
  Bytes out;
  for (const auto &[length, body] : messages) {
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

struct Cut {
  std::size_t from;
  std::size_t to;
};

// The server's SYN numbered `isn`, then the stream's bytes as cut, in the
// order given; every message read, in order.
std::vector<Message> readStream(TcpDnsAnswers &answers, const Bytes &stream,
                                const std::vector<Cut> &cuts, std::uint32_t isn = 1000) {
  std::vector<Message> read = answers.add(server, {isn, true, false, {}}).messages;
  for (const Cut &cut : cuts) {
    const auto segment = std::span(stream).subspan(cut.from, cut.to - cut.from);
    for (Message &m :
         answers
             .add(server, {isn + 1 + static_cast<std::uint32_t>(cut.from), false, false, segment})
             .messages) {
      read.push_back(std::move(m));
    }
  }
  return read;
}

TEST(TcpDnsAnswersTest, ReadsMessagesHoweverTheStreamIsCut) {
  const Message a = message(30, 0xA1);
  const Message b = message(300, 0xB2);
  const Bytes stream = framed({{30, a}, {300, b}});
  const std::size_t n = stream.size();
  std::vector<Cut> bytewise(n);
  for (std::size_t i = 0; i < n; ++i) {
    bytewise[i] = {i, i + 1};
  }
  struct Case {
    const char *name;
    std::vector<Cut> cuts;
    std::uint32_t isn = 1000;
  };
  const Case cases[] = {
      {"one segment", {{0, n}}},
      {"a length cut in two", {{0, 1}, {1, 33}, {33, n}}},
      {"a message cut in two", {{0, 10}, {10, n}}},
      {"every byte its own segment", bytewise},
      {"out of order", {{40, n}, {20, 40}, {0, 20}}},
      {"overlapping and again", {{0, 20}, {0, 20}, {10, 50}, {30, n}, {30, n}}},
      {"the sequence numbers wrap", {{0, 20}, {20, n}}, 0xFFFFFFF0u},
  };
  for (const Case &c : cases) {
    TcpDnsAnswers answers;
    EXPECT_EQ(readStream(answers, stream, c.cuts, c.isn), (std::vector<Message>{a, b})) << c.name;
    EXPECT_EQ(answers.bufferedBytes(), 0u) << c.name;
  }
}

TEST(TcpDnsAnswersTest, ReadsTheStreamAsTheClientDoesWithinItsBound) {
  const TcpDnsAnswers::Bounds bounds{.bytesPerFlow = 512, .flows = 4};
  const Message a = message(30, 0xA1);
  const Message b = message(300, 0xB2);
  struct Case {
    const char *name;
    Bytes stream;
    std::vector<Message> read;
  };
  const Case cases[] = {
      // The client reads 5 bytes as the answer and the rest as the next
      // length and message: so does the reader.
      {"a length that lies short", framed({{5, a}}), {message(5, 0xA1)}},
      {"a length that lies long", framed({{600, a}}), {}},
      {"a message past the bound", framed({{30, a}, {300, b}, {300, b}}), {a, b}},
      {"a message up to the bound",
       framed({{30, a}, {476, message(476, 0xC3)}}),
       {a, message(476, 0xC3)}},
  };
  for (const Case &c : cases) {
    TcpDnsAnswers answers(bounds);
    EXPECT_EQ(readStream(answers, c.stream, {{0, c.stream.size()}}), c.read) << c.name;
    EXPECT_LE(answers.bufferedBytes(), bounds.bytesPerFlow) << c.name;
  }
  // Past a length that lies long the stream is no longer read.
  TcpDnsAnswers answers(bounds);
  readStream(answers, framed({{600, a}}), {{0, 32}});
  EXPECT_EQ(answers.flowCount(), 0u);
}

TEST(TcpDnsAnswersTest, ReadsEachStreamFromItsStartToItsEnd) {
  constexpr std::uint64_t second = 1'000'000'000ULL;
  const Message a = message(30, 0xA1);
  const Bytes stream = framed({{30, a}});
  const auto part = [&](std::size_t from, std::size_t to) {
    return std::span(stream).subspan(from, to - from);
  };
  const auto peer = [](std::uint16_t port) {
    return FlowEnds{"198.51.100.54", 53, "192.0.2.1", port};
  };
  TcpDnsAnswers answers({.bytesPerFlow = 512, .flows = 2, .lifetimeNs = 5 * second});
  // Without the server's SYN nothing is read.
  EXPECT_TRUE(answers.add(peer(9), {1001, false, false, stream}).messages.empty());
  EXPECT_EQ(answers.flowCount(), 0u);

  // Bytes taken before their stream's SYN are read once it comes.
  EXPECT_TRUE(answers.add(server, {1011, false, false, part(10, stream.size())}).messages.empty());
  EXPECT_EQ(answers.add(server, {1000, true, false, part(0, 10)}).messages,
            std::vector<Message>{a});
  answers.add(server, {1001 + static_cast<std::uint32_t>(stream.size()), false, true, {}});
  EXPECT_EQ(answers.flowCount(), 0u);

  // A FIN that comes before the bytes it follows does not end the reading;
  // one in order does.
  answers.add(server, {1000, true, false, {}});
  EXPECT_TRUE(answers.add(server, {1011, false, true, part(10, stream.size())}).messages.empty());
  EXPECT_EQ(answers.add(server, {1001, false, false, part(0, 10)}).messages,
            std::vector<Message>{a});
  EXPECT_EQ(answers.flowCount(), 1u);
  answers.add(server, {1001 + static_cast<std::uint32_t>(stream.size()), false, true, {}});
  EXPECT_EQ(answers.flowCount(), 0u);

  // While the account holds every place, its new stream is refused, not let
  // pass unread.
  EXPECT_FALSE(answers.add(peer(1), {1000, true, false, {}, 0}).refused);
  EXPECT_FALSE(answers.add(peer(2), {1000, true, false, {}, 1 * second}).refused);
  EXPECT_EQ(answers.add(peer(1), {1001, false, false, stream, 2 * second}).messages,
            std::vector<Message>{a});
  EXPECT_TRUE(answers.add(peer(3), {1000, true, false, {}, 4 * second}).refused);
  // A stream keeps its place for a bounded time, however busy it is; then
  // what it sends passes unread.
  EXPECT_FALSE(answers.add(peer(3), {1000, true, false, {}, 5 * second}).refused);
  EXPECT_EQ(answers.flowCount(), 2u);
  EXPECT_TRUE(answers.add(peer(2), {1001, false, false, stream, 6 * second}).messages.empty());
  EXPECT_EQ(answers.flowCount(), 1u);
  EXPECT_EQ(answers.add(peer(3), {1001, false, false, stream, 6 * second}).messages,
            std::vector<Message>{a});
}

// The places are shared out by the account that opened each stream: one
// account's streams never keep another from an even share.
TEST(TcpDnsAnswersTest, PlacesAreSharedOutByAccount) {
  constexpr TcpDnsAnswers::Account dripper = 1001;
  constexpr TcpDnsAnswers::Account other = 1002;
  struct Case {
    const char *name;
    std::vector<std::pair<TcpDnsAnswers::Account, int>> holding;
    TcpDnsAnswers::Account newcomer;
    bool refused;
    // The account whose oldest stream is no longer read for the newcomer.
    std::optional<TcpDnsAnswers::Account> losing;
  };
  const Case cases[] = {
      {"room left", {{dripper, 3}}, other, false, std::nullopt},
      {"one account holds every place", {{dripper, 4}}, other, false, dripper},
      {"the holder's own next stream", {{dripper, 4}}, dripper, true, std::nullopt},
      {"even shares", {{dripper, 2}, {other, 2}}, other, true, std::nullopt},
      {"one ahead", {{dripper, 3}, {other, 1}}, other, false, dripper},
      // A user's subordinate ids share as that user.
      {"the dripper's subordinate ids",
       {{100001, 1}, {100002, 1}, {100003, 1}, {100004, 1}},
       other,
       false,
       100001},
      {"another of them", {{100001, 1}, {100002, 1}, {other, 2}}, 100003, true, std::nullopt},
  };
  for (const Case &c : cases) {
    TcpDnsAnswers answers({.bytesPerFlow = 512, .flows = 4}, [](TcpDnsAnswers::Account account) {
      return account > 100000 && account < 165536 ? dripper : account;
    });
    std::uint16_t port = 40000;
    std::map<TcpDnsAnswers::Account, FlowEnds> oldest;
    for (const auto &[account, count] : c.holding) {
      for (int i = 0; i < count; ++i) {
        const FlowEnds key{"198.51.100.54", 53, "192.0.2.1", port++};
        ASSERT_FALSE(answers.add(key, {1000, true, false, {}, 0, account}).refused) << c.name;
        oldest.try_emplace(account, key);
      }
    }
    const FlowEnds newcomer{"198.51.100.54", 53, "192.0.2.1", port};
    EXPECT_EQ(answers.add(newcomer, {1000, true, false, {}, 0, c.newcomer}).refused, c.refused)
        << c.name;
    EXPECT_EQ(answers.accountOf(newcomer).has_value(), !c.refused) << c.name;
    if (c.losing) {
      EXPECT_EQ(answers.accountOf(oldest.at(*c.losing)), std::nullopt) << c.name;
    }
    EXPECT_LE(answers.flowCount(), 4u) << c.name;
  }
}

} // namespace
} // namespace qm
