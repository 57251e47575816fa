/*
 * Checks the listener against real sockets in a temporary folder. The first test follows one
 * connection from open through accept to receiveWithWriter, with client and server in the same
 * process and thread. The second gives open paths it cannot bind and checks the step and errno
 * reported.
 */
#include "base/net/UnixStreamListener.h"

#include "base/net/StreamSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qm::net {
namespace {

// Each test gets a fresh folder, removed with the sockets in it afterwards.
class UnixStreamListenerTest : public ::testing::Test {
protected:
  UnixStreamListenerTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-listen-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the pattern must be a writable string, and it holds
    // the real name afterwards.
    if (::mkdtemp(pattern.data()) != nullptr) {
      folder = pattern;
    }
  }
  ~UnixStreamListenerTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Gives an empty owner when the connection fails. The path is copied without a length check, so
  // it must fit sun_path with room for a zero.
  static files::Descriptor connectTo(const std::string &path) {
    files::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
      fd.reset();
    }
    return fd;
  }

  std::string folder;
};

// What was at the path is replaced; the socket takes the mode asked for, an
// empty backlog answers EAGAIN at once, and what a client writes arrives
// with its pid.
TEST_F(UnixStreamListenerTest, ListensInPlaceOfWhatWasThereAndTellsTheWriter) {
  const std::string path = folder + "/s.sock";
  // A dangling link is enough to make bind fail, so open succeeds only if the link itself was
  // removed.
  std::filesystem::create_symlink("/nonexistent", path);
  auto opened = UnixStreamListener::open(path, 4, 0666);
  ASSERT_TRUE(std::holds_alternative<UnixStreamListener>(opened));
  const auto &listener = std::get<UnixStreamListener>(opened);
  struct stat info {};
  // lstat does not follow links, so a link left at the path would show up as one.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);

  // No client has connected yet; a blocking listener would hang here.
  const auto none = listener.accept();
  EXPECT_FALSE(none.connection);
  EXPECT_EQ(none.error, EAGAIN);

  const auto client = connectTo(path);
  ASSERT_TRUE(client);
  // The connection waits in the backlog, so the client can send before accept. It has to, because
  // receiveWithWriter does not wait for bytes.
  ASSERT_EQ(::send(client.get(), "hi", 2, MSG_NOSIGNAL), 2);
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.connection) << std::strerror(accepted.error);
  std::string bytes;
  std::optional<int> writer;
  ASSERT_TRUE(streamSocket::receiveWithWriter(accepted.connection.get(), 16, bytes, writer));
  EXPECT_EQ(bytes, "hi");
  // The client lives in this process, so the writer's pid is the test's own.
  EXPECT_EQ(writer, ::getpid());
}

// Each failed step is named with its errno; a path sun_path cannot hold is
// refused, never cut to another file's name.
TEST_F(UnixStreamListenerTest, EachFailedStepIsNamed) {
  using Step = UnixStreamListener::Refused::Step;
  struct Case {
    std::string path;
    int error;
  };
  // A missing parent folder fails in bind itself, with ENOENT. The name of 120 letters and the
  // zero byte are caught before bind is called, yet are reported under the same step. The explicit
  // length 4 keeps the zero and the b after it in the string.
  for (const auto &c : {Case{folder + "/missing/s.sock", ENOENT},
                        Case{folder + "/" + std::string(120, 's'), ENAMETOOLONG},
                        Case{folder + std::string("/a\0b", 4), ENAMETOOLONG}}) {
    const auto opened = UnixStreamListener::open(c.path, 4, 0666);
    ASSERT_TRUE(std::holds_alternative<UnixStreamListener::Refused>(opened)) << c.path;
    const auto refused = std::get<UnixStreamListener::Refused>(opened);
    EXPECT_EQ(refused.step, Step::bind) << c.path;
    EXPECT_EQ(refused.error, c.error) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + std::string(106, 's')));
}

} // namespace
} // namespace qm::net
