/*
 * Feeds hand-written JSON through the request and reply helpers and checks what comes out, mostly
 * with input of the wrong type. It covers mint results, the relayed open set, seq parsing, the
 * bounded seq table and the exact text of the failure lines. No daemon or socket is involved.
 */
#include "native-host/BrowserRequests.h"

#include <gtest/gtest.h>

namespace qm::nativehost {
namespace {

TEST(BrowserRequestsTest, MintResultsEchoTheIdAndNeedOkTrueWithAStringCapability) {
  // The id is an array to show that any JSON value is echoed, and the numeric dest must read as
  // absent instead of failing the request.
  const auto mint =
      MintRequest::from(json::parse(R"({"request_id":[1,"x"],"nonce":"n","dest":5})").value());
  EXPECT_EQ(mint.dest, std::nullopt);
  const struct {
    std::optional<json::Json> reply;
    bool ok;
  } cases[] = {
      {json::parse(R"({"ok":true,"capability":"c"})"), true},
      {json::parse(R"({"ok":1,"capability":"c"})"), false},
      {json::parse(R"({"ok":true,"capability":7})"), false},
      {json::parse(R"({"error":"unknown command"})"), false},
      {std::nullopt, false},
  };
  for (const auto &c : cases) {
    const auto result = mintResultFor(mint, c.reply);
    EXPECT_EQ(result["ok"], c.ok);
    EXPECT_EQ(result["request_id"], json::Json::parse(R"([1,"x"])"));
    // The capability key must be missing on failure, not present with a null or the rejected
    // value.
    EXPECT_EQ(result.contains("capability"), c.ok);
  }
  EXPECT_FALSE(MintRequest::from(json::Json::object()).result().contains("request_id"));
}

TEST(BrowserRequestsTest, MeteredOpenSetKeepsOnlyWhatTheDaemonUnderstands) {
  // Neither seq nor instance is given, so both take their defaults. The 3 among the parents is
  // dropped, query_ok is 1 and not true, and open_hosts is a string, which leaves an empty list.
  const auto set = MeteredOpenSet::from(
      json::parse(
          R"({"type":"metered_open_set","parents":["a.com",3],"query_ok":1,"open_hosts":"x"})")
          .value());
  EXPECT_EQ(set.relay["instance"], "");
  EXPECT_EQ(set.relay["seq"], 0);
  EXPECT_EQ(set.relay["parents"], json::Json({"a.com"}));
  EXPECT_EQ(set.relay["after_hold"], json::Json::array());
  EXPECT_EQ(set.relay["query_ok"], false);
  EXPECT_EQ(set.relay["open_hosts"], json::Json::array());
  EXPECT_FALSE(MeteredOpenSet::from(json::Json::object()).relay.contains("open_hosts"));

  const struct {
    const char *request;
    // The last row is the largest unsigned 64-bit number: whole, but beyond the signed range, so
    // it gives 0. Negative numbers pass unchanged.
    std::int64_t seq;
  } seqs[] = {{R"({"seq":7})", 7},   {R"({"seq":7.0})", 7},
              {R"({"seq":7.5})", 0}, {R"({"seq":1e300})", 0},
              {R"({"seq":"7"})", 0}, {R"({"seq":true})", 0},
              {R"({"seq":-3})", -3}, {R"({"seq":18446744073709551615})", 0}};
  for (const auto &c : seqs) {
    EXPECT_EQ(seqOf(json::parse(c.request).value()), c.seq) << c.request;
  }
}

TEST(BrowserRequestsTest, TheSeqTableKeepsTheHighestAndStaysBounded) {
  RelayedSeqTable table;
  table.note("i", 7);
  // The lower seq comes second, so a table that simply kept the latest would fail here.
  table.note("i", 5);
  EXPECT_EQ(table.entries().at("i"), 7);
  EXPECT_FALSE(table.admits(std::string(RelayedSeqTable::maxInstanceBytes + 1, 'x')));
  // Starts at the current size, 1, and adds 63 new names, which fills the table to exactly 64.
  // After that a new name is refused but "i" is still admitted.
  for (std::size_t i = table.entries().size(); i < RelayedSeqTable::maxInstances; ++i) {
    table.note("n" + std::to_string(i), 1);
  }
  EXPECT_FALSE(table.admits("one more"));
  EXPECT_TRUE(table.admits("i"));
}

TEST(BrowserRequestsTest, RelayFailureLines) {
  // A reply without "error" counts as success even though written is false: the reply is looked at
  // before the flag.
  EXPECT_EQ(relayFailureLine("metered_open_set", "inst", 3, false, json::Json::object()),
            std::nullopt);
  EXPECT_EQ(relayFailureLine("metered_open_set", "inst", 3, false, std::nullopt),
            "QuillmarchNativeHost: metered_open_set failed (instance \"inst\", seq 3): not sent "
            "(daemon unreachable)\n");
  // The trailing size argument takes precedence over the missing reply and names both the size and
  // the limit.
  EXPECT_EQ(relayFailureLine("metered_open_set", "inst", 4, false, std::nullopt, 388'911),
            "QuillmarchNativeHost: metered_open_set failed (instance \"inst\", seq 4): not sent "
            "(the request is 388911 bytes, over the daemon's limit of 4096 bytes)\n");
  // The 19-character instance is cut to its first 16, with no mark for the cut. With written true,
  // the line blames the missing reply instead of the connection.
  EXPECT_EQ(relayFailureLine("metered_sensor_gone", "0123456789abcdefXYZ", 7, true, std::nullopt),
            "QuillmarchNativeHost: metered_sensor_gone failed (instance \"0123456789abcdef\", seq "
            "7): no reply within budget (request was written)\n");
  // The line break inside the error comes out as an escape, so the entry stays on one line.
  EXPECT_EQ(relayFailureLine("k", "i", 1, true, json::parse(R"({"error":"bad\nline"})")),
            "QuillmarchNativeHost: k failed (instance \"i\", seq 1): daemon error "
            "\"bad\\u{A}line\"\n");
}

} // namespace
} // namespace qm::nativehost
