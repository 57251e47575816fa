/*
 * Drives the parser with streams cut into chunks and compares the events that come out. One table
 * covers field reading, line ends and splits, each row with a parser of its own; the other tests
 * cover the size limits, the release of a large line buffer and reset. Chunk boundaries are part
 * of the input, since the parser carries its state from one feed to the next.
 */
#include "daemon/backend/SSEFrameParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using Event = SSEFrameParser::Event;

// Gathers the events of all chunks in order; the parser stays with the caller, who can examine it
// or feed it further.
std::vector<Event> feedAll(SSEFrameParser &parser, const std::vector<std::string> &chunks) {
  std::vector<Event> events;
  for (const auto &chunk : chunks) {
    for (auto &event : parser.feed(chunk)) {
      events.push_back(std::move(event));
    }
  }
  return events;
}

TEST(SSEFrameParserTest, Framing) {
  struct Case {
    const char *name;
    std::vector<std::string> chunks;
    std::vector<Event> expected;
  };
  const std::string snowman = "\xE2\x98\x83"; // U+2603, three bytes
  const Case cases[] = {
      {"id and data", {"id: 7\ndata: {}\n\n"}, {{"7", "{}"}}},
      {"no blank after the colon", {"id:7\ndata:{}\n\n"}, {{"7", "{}"}}},
      {"only one blank is taken", {"id:  7\ndata:  x\n\n"}, {{" 7", " x"}}},
      {"data lines joined by LF", {"data: {\"a\":\ndata: 1}\n\n"}, {{std::nullopt, "{\"a\":\n1}"}}},
      {"second id replaces the first", {"id: 1\nid: 2\ndata: x\n\n"}, {{"2", "x"}}},
      {"blank line without data forgets the id", {"id: 3\n\ndata: x\n\n"}, {{std::nullopt, "x"}}},
      {"comments and other fields ignored",
       {": hi\nevent: t\nretry: 5\nfoo\ndata: x\n\n"},
       {{std::nullopt, "x"}}},
      {"CRLF line ends", {"id: 4\r\ndata: x\r\n\r\n"}, {{"4", "x"}}},
      {"CR line ends", {"id: 4\rdata: x\r\r"}, {{"4", "x"}}},
      {"CRLF split between chunks", {"data: x\r", "\n\r", "\n"}, {{std::nullopt, "x"}}},
      {"line split between chunks", {"da", "ta: hel", "lo\n", "\n"}, {{std::nullopt, "hello"}}},
      {"character split between chunks",
       {"data: " + snowman.substr(0, 1), snowman.substr(1, 1), snowman.substr(2) + "\n\n"},
       {{std::nullopt, snowman}}},
      {"invalid UTF-8 drops its event", {"data: \xFF\n\ndata: ok\n\n"}, {{std::nullopt, "ok"}}},
      {"empty data value makes no event", {"data:\n\n"}, {}},
      {"unfinished event waits", {"data: x\n"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SSEFrameParser parser;
    EXPECT_EQ(feedAll(parser, c.chunks), c.expected);
  }
}

TEST(SSEFrameParserTest, OversizedLinesAndEventsAreDroppedAndTheStreamGoesOn) {
  // A line may hold 16 bytes and an event 20. Each 0123456789 line is exactly 16 bytes with its
  // field name, so it keeps within the line limit, but two values of 10 joined by an LF make 21.
  SSEFrameParser parser(SSEFrameParser::Limits{16, 20});
  const auto events =
      feedAll(parser, {
                          "data: " + std::string(20, 'a'), // line over the limit, unfinished
                          std::string(20, 'b') + "\n\n",   // its rest, then the event's end
                          "data: 0123456789\ndata: 0123456789\n\n", // event over the limit
                          "data: fine\n\n",
                      });
  EXPECT_EQ(events, (std::vector<Event>{{std::nullopt, "fine"}}));
}

// A policy frame arrives as one line of hundreds of kilobytes in many chunks;
// once it is taken the parser gives that memory back.
TEST(SSEFrameParserTest, ABigLineIsNotHeldOnceTaken) {
  SSEFrameParser parser;
  const std::string big(300 * 1024, 'x');
  std::vector<std::string> chunks = {"id: 7\ndata: "};
  for (std::size_t at = 0; at < big.size(); at += 16 * 1024) {
    chunks.push_back(big.substr(at, 16 * 1024));
  }
  chunks.emplace_back("\n");
  // The LF ends the line but not the event, so nothing comes out yet, though the line buffer must
  // already have shrunk.
  EXPECT_TRUE(feedAll(parser, chunks).empty());
  EXPECT_LE(parser.lineCapacity(), SSEFrameParser::keptLineCapacity);
  // The first LF is the blank line that completes the big event; its id 7 must not carry over to
  // the next one.
  EXPECT_EQ(parser.feed("\ndata: next\n\n"),
            (std::vector<Event>{{"7", big}, {std::nullopt, "next"}}));
}

TEST(SSEFrameParserTest, ResetForgetsAPartialEvent) {
  SSEFrameParser parser;
  // Without the reset, the LFs fed next would end the partial line and complete the old event with
  // id 1.
  parser.feed("id: 1\ndata: old\npartial");
  parser.reset();
  EXPECT_EQ(parser.feed("\n\ndata: new\n\n"), (std::vector<Event>{{std::nullopt, "new"}}));
}

} // namespace
} // namespace qm
