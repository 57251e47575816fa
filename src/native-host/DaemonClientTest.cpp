#include "native-host/DaemonClient.h"

#include "base/files/Descriptor.h"

#include "support/TempDir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace qm::nativehost {
namespace {

// A listening control socket that nobody answers: a request the client
// sends shows as a connection waiting to be accepted.
files::Descriptor listeningAt(const std::string &path) {
  files::Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address),
            0);
  EXPECT_EQ(::listen(listener.get(), 4), 0);
  return listener;
}

// A request line the daemon would refuse as too long is not sent, and the
// exchange says so instead of reading as a daemon that cannot be reached.
TEST(DaemonClientTest, ARequestOverTheDaemonsLineLimitIsNotSentAndSaysItsSize) {
  testing::TempDir folder;
  const std::string socketPath = folder.path() / "daemon.sock";
  const files::Descriptor listener = listeningAt(socketPath);
  // {"p":"xxx..."} plus its newline.
  const auto requestOf = [](std::size_t lineBytes) {
    return json::Json{{"p", std::string(lineBytes - 9, 'x')}};
  };
  const struct {
    std::size_t lineBytes;
    bool sent;
  } cases[] = {{maxRequestBytes, true}, {maxRequestBytes + 1, false}, {20'000, false}};
  for (const auto &c : cases) {
    bool written = false;
    const auto exchange =
        daemonExchange(socketPath, requestOf(c.lineBytes), 0.2, [&] { written = true; });
    EXPECT_EQ(written, c.sent) << c.lineBytes;
    EXPECT_EQ(exchange.tooLargeBytes, c.sent ? 0 : c.lineBytes) << c.lineBytes;
    EXPECT_EQ(exchange.absence, SocketAbsence::none) << c.lineBytes;
    const files::Descriptor accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(accepted.valid(), c.sent) << c.lineBytes;
  }
}

} // namespace
} // namespace qm::nativehost
