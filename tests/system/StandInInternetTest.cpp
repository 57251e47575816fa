// The stand-in internet's own servers, where a benchmark leans on them: an
// --accept server must take a burst of connections larger than a default
// accept queue while its acceptors get no processor time, or the clients'
// SYNs are dropped and each stalls a second for its retransmission, which
// the benchmark would blame on what it measures.

#include "base/files/Descriptor.h"
#include "support/CommandRun.h"
#include "support/SandboxedTest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm {
namespace {

using namespace testing;

constexpr const char *innerVariable = "QM_STAND_IN_INTERNET_TEST_INNER";

// Connects and resets at once, as the benchmark's clients do: the connection
// still waits in the server's accept queue. True when it was established.
bool connectAndReset(const sockaddr_in &where) {
  const files::Descriptor connection(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = connection.get();
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  bool established = false;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0 ||
      errno == EINPROGRESS) {
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A dropped SYN is sent again only after a second.
    established = ::poll(&writable, 1, 500) > 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  return established;
}

TEST(StandInInternetTest, AcceptServerQueuesABurstBeyondADefaultQueueWhileItsAcceptorsWait) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const auto started =
      runCommand({QM_STAND_IN_SCRIPT, "--", QM_STAND_IN_SERVERS, "--accept", "198.51.100.10:80"});
  ASSERT_EQ(started.exitStatus, 0) << started.output;
  const auto pidText = readText("/run/stand-in-internet.pid");
  ASSERT_TRUE(pidText);
  const pid_t server = std::stoi(*pidText);
  // The acceptors stand still, as when busy clients take every processor.
  ASSERT_EQ(::kill(server, SIGSTOP), 0);

  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(80);
  ::inet_pton(AF_INET, "198.51.100.10", &where.sin_addr);
  // Beyond the usual limit of 4,096 waiting connections.
  constexpr int burst = 5'000;
  int established = 0;
  while (established < burst && connectAndReset(where)) {
    ++established;
  }
  ::kill(server, SIGCONT);
  EXPECT_EQ(established, burst);
}

} // namespace
} // namespace qm
