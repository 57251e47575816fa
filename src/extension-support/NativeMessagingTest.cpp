/*
 * Runs the framing code and FDWriter over real pipes. A second thread does the writing where a
 * body should arrive in pieces or is too big for the pipe to hold. Closing the write end is what
 * lets a reader see the end of input, so the tests do it before they expect a read to fail.
 */
#include "extension-support/NativeMessaging.h"
#include "extension-support/FDWriter.h"

#include "base/files/Descriptor.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

// Owns both ends. While the write end stays open, a read on an empty pipe blocks instead of
// returning, hence the separate `closeWrite`.
struct Pipe {
  files::Descriptor readEnd;
  files::Descriptor writeEnd;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      readEnd.reset(fds[0]);
      writeEnd.reset(fds[1]);
    }
  }
  ~Pipe() { closeWrite(); }
  void closeWrite() { writeEnd.reset(); }
  int read() const { return readEnd.get(); }
  int write() const { return writeEnd.get(); }
  void put(std::string_view bytes) const {
    ASSERT_EQ(::write(write(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

// Makes a bare prefix, so a test can announce a length that does not match the bytes it sends,
// which `frame` would not do.
std::string header(std::uint32_t length) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  return bytes;
}

TEST(NativeMessagingTest, ABodySplitAcrossWritesIsReadWhole) {
  Pipe pipe;
  const std::string body = R"({"type":"open_app"})";
  const std::string bytes = NativeMessaging::frame(body);
  std::thread writer([&] {
    // Seven bytes are the header and 3 of the 19 body bytes, so the body's first read can come up
    // short and the remaining 16 have to be joined on.
    pipe.put(bytes.substr(0, 7));
    std::this_thread::yield();
    pipe.put(bytes.substr(7));
    pipe.closeWrite();
  });
  EXPECT_EQ(NativeMessaging::readFrame(pipe.read()), body);
  writer.join();
  // The writer has closed its end by now, so this read meets the end of input between two frames.
  EXPECT_EQ(NativeMessaging::readFrame(pipe.read()), std::nullopt);
}

TEST(NativeMessagingTest, LengthsOutsideOneTo999999EndTheInput) {
  const struct {
    std::uint32_t length;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {999'999, true}, {1'000'000, false}, {0xffffffff, false}};
  // Covers both sides of each limit; 0xffffffff would look like -1 if the length were ever treated
  // as signed.
  for (const auto &c : cases) {
    const std::string prefix = header(c.length);
    EXPECT_EQ(
        NativeMessaging::acceptedLength(reinterpret_cast<const unsigned char *>(prefix.data()))
            .has_value(),
        c.accepted)
        << c.length;
  }
  Pipe pipe;
  // A body this large exceeds a pipe's usual capacity, so writing it on the reading thread would
  // block before the read began.
  std::thread writer([&] {
    pipe.put(NativeMessaging::frame(std::string(999'999, ' ')));
    pipe.closeWrite();
  });
  EXPECT_EQ(NativeMessaging::readFrame(pipe.read())->size(), 999'999u);
  writer.join();
}

TEST(NativeMessagingTest, ABodyCutShortEndsTheInput) {
  Pipe pipe;
  pipe.put(header(10) + "abc");
  pipe.closeWrite();
  EXPECT_EQ(NativeMessaging::readFrame(pipe.read()), std::nullopt);
}

TEST(NativeMessagingTest, OnlyObjectsWithAStringTypeAreRequests) {
  EXPECT_TRUE(NativeMessaging::parseRequest(R"({"type":"x"})"));
  // The last body is valid JSON, but a bare string and not an object.
  for (const char *body : {"[1]", "{}", R"({"type":5})", "not json", "\"type\""}) {
    EXPECT_FALSE(NativeMessaging::parseRequest(body)) << body;
  }
}

TEST(NativeMessagingTest, BoundedEscapedQuotesEscapesAndCutsOnWholeCharacters) {
  EXPECT_EQ(NativeMessaging::boundedEscaped("a\"b\\c\t\xC3\xA9", 100),
            "\"a\\\"b\\\\c\\u{9}\\u{E9}\"");
  EXPECT_EQ(NativeMessaging::boundedEscaped("abc", 2), "\"ab\"");
  // The second character needs two bytes; 1 + 2 exceeds the limit of 2, so it is left out whole
  // instead of being split.
  EXPECT_EQ(NativeMessaging::boundedEscaped("a\xC3\xA9", 2), "\"a\"");
  EXPECT_EQ(NativeMessaging::boundedEscaped("\n", 5), "\"\\u{A}\"");
}

TEST(FDWriterTest, DroppableLinesAreCutTo512Bytes) {
  Pipe pipe;
  FDWriter writer(pipe.write(), FDWriter::Mode::droppable);
  // The write reports success although 88 of the 600 bytes are discarded.
  EXPECT_TRUE(writer.write(std::string(600, 'x')));
  char buffer[1024];
  EXPECT_EQ(::read(pipe.read(), buffer, sizeof buffer), 512);
}

TEST(FDWriterTest, AFrameWriterClosesOnceTheReaderIsGoneOrStalls) {
  {
    Pipe pipe;
    pipe.readEnd.reset();
    // By default, writing to a pipe without a reader raises SIGPIPE and ends the process; ignored,
    // it becomes an error the writer can report.
    std::signal(SIGPIPE, SIG_IGN);
    FDWriter writer(pipe.write(), FDWriter::Mode::frames);
    EXPECT_FALSE(writer.write("abc"));
    EXPECT_TRUE(writer.isClosed());
    EXPECT_FALSE(writer.write("abc"));
  }
  {
    Pipe pipe;
    ::fcntl(pipe.write(), F_SETFL, O_NONBLOCK);
    FDWriter writer(pipe.write(), FDWriter::Mode::frames, 0.0);
    // Nobody reads: the pipe fills and the write gives up instead of blocking.
    EXPECT_FALSE(writer.write(std::string(1 << 20, 'x')));
    // Part of the frame may already be in the pipe, so a later frame would be taken for the rest
    // of it; the writer has to stay closed.
    EXPECT_TRUE(writer.isClosed());
  }
}

} // namespace
} // namespace qm
