/*
 * Exercises peer credentials against real and made-up processes. The first test connects the
 * process to itself and then alters one recorded fact at a time, expecting stillSame to notice
 * each. The second builds a small proc tree per row and checks the namespace and tracer rules of
 * runsAsInstalled.
 */
#include "platform/linux/LinuxPeerCredentials.h"

#include "base/files/Descriptor.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::platform {
namespace {

TEST(LinuxPeerCredentialsTest, NamesTheConnectingProcessAndNoticesAnotherWriter) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const files::Descriptor ours(pair[0]);
  const files::Descriptor theirs(pair[1]);
  const LinuxPeerCredentials credentials;
  // This process made both ends of the pair, so the peer it finds is itself.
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
  // Cleared so that the refusals below come from their own checks and not from the writer's pid.
  peer->writerPid.reset();
  // The process must still run the program file it ran when it was read.
  ASSERT_TRUE(peer->program.has_value());
  auto execd = *peer;
  // Stands for an exec of another file: the inode no longer matches what the proc folder shows for
  // the pid.
  execd.program->inode += 1;
  EXPECT_FALSE(credentials.stillSame(execd));
  // Without a pidfd to hold it, the pid must still show the start time read.
  peer->pin.reset();
  EXPECT_TRUE(credentials.stillSame(*peer));
  peer->startTimeMicros += 1;
  EXPECT_FALSE(credentials.stillSame(*peer));
  EXPECT_EQ(credentials.peerOf(-1), std::nullopt);
}

// A fake /proc: "self" in mount and user namespaces 1, pid 42 as the row says.
TEST(LinuxPeerCredentialsTest, RefusesAPeerInOtherNamespacesOrUnderATracer) {
  namespace fs = std::filesystem;
  struct Row {
    const char *name;
    const char *mnt;
    const char *user;
    const char *status; // nullptr: no status file
    bool runsAsInstalled;
  };
  const Row rows[] = {
      {"same namespaces, untraced", "mnt:[1]", "user:[1]", "Name:\thost\nTracerPid:\t0\n", true},
      {"own mount namespace", "mnt:[2]", "user:[1]", "Name:\thost\nTracerPid:\t0\n", false},
      {"own user namespace", "mnt:[1]", "user:[2]", "Name:\thost\nTracerPid:\t0\n", false},
      {"traced", "mnt:[1]", "user:[1]", "Name:\thost\nTracerPid:\t731\n", false},
      {"status unreadable", "mnt:[1]", "user:[1]", nullptr, false},
      {"no tracer line", "mnt:[1]", "user:[1]", "Name:\thost\n", false},
      {"namespace missing", "", "user:[1]", "Name:\thost\nTracerPid:\t0\n", false},
  };
  // The pid in the name keeps test processes running side by side out of each other's tree.
  const fs::path root = fs::current_path() / ("peer-proc-" + std::to_string(::getpid()));
  for (const auto &row : rows) {
    fs::remove_all(root);
    fs::create_directories(root / "self" / "ns");
    fs::create_directories(root / "42" / "ns");
    // The target need not exist, since the code reads the link's text and does not follow it.
    fs::create_symlink("mnt:[1]", root / "self" / "ns" / "mnt");
    fs::create_symlink("user:[1]", root / "self" / "ns" / "user");
    // An empty string in the row means that the link is left out.
    if (*row.mnt != '\0') {
      fs::create_symlink(row.mnt, root / "42" / "ns" / "mnt");
    }
    fs::create_symlink(row.user, root / "42" / "ns" / "user");
    if (row.status != nullptr) {
      std::ofstream(root / "42" / "status") << row.status;
    }
    // runsAsInstalled looks at nothing in the peer but its pid.
    PeerCredentials::Peer peer;
    peer.pid = 42;
    // Built after the tree, because the constructor reads the namespaces of "self" at once.
    EXPECT_EQ(LinuxPeerCredentials(root.string()).runsAsInstalled(peer), row.runsAsInstalled)
        << row.name;
  }
  fs::remove_all(root);
  // This very process, read from the real /proc.
  PeerCredentials::Peer self;
  self.pid = ::getpid();
  // Expects an untraced run: under a debugger the tracer's pid is not 0 and this fails.
  EXPECT_TRUE(LinuxPeerCredentials().runsAsInstalled(self));
}

} // namespace
} // namespace qm::platform
