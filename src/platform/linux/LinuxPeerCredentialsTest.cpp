#include "platform/linux/LinuxPeerCredentials.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::platform {
namespace {

TEST(LinuxPeerCredentialsTest, NamesTheConnectingProcessAndNoticesAnotherWriter) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const LinuxPeerCredentials credentials;
  auto peer = credentials.peerOf(pair[0]);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::getuid());
  EXPECT_GT(peer->startTimeMicros, 0u);
  EXPECT_TRUE(credentials.stillSame(*peer));
  peer->writerPid = ::getpid();
  EXPECT_TRUE(credentials.stillSame(*peer));
  peer->writerPid = ::getpid() + 1;
  EXPECT_FALSE(credentials.stillSame(*peer));
  peer->writerPid.reset();
  peer->startTimeMicros += 1;
  EXPECT_FALSE(credentials.stillSame(*peer));
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(credentials.peerOf(-1), std::nullopt);
}

} // namespace
} // namespace qm::platform
