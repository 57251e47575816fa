// A browser and its extension opening one metered site, for local runs: it
// starts the installed native host as a browser does, reports a tab on the
// site, answers the daemon's proxy challenge with a capability minted through
// the native host, sends a line through the tunnel and prints each step.
// The tab stays open until Enter, the end of input or Ctrl-C, and is
// reported again on each of the native host's heartbeats meanwhile (see
// TabReports.h); closing it ends the native host, which tells the daemon the
// browser is gone.
//
//   quillmarch-fake-browser SITE      (the site's port 443 is the destination)

#include "base/files/Descriptor.h"
#include "support/HostPipes.h"
#include "support/ProxyClient.h"
#include "support/fake-browser/TabReports.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace {

using qm::json::Json;
using Clock = std::chrono::steady_clock;

constexpr const char *nativeHost = "/usr/libexec/quillmarch/quillmarch-native-host";
constexpr auto proxyWait = std::chrono::seconds(30);
constexpr auto admissionWait = std::chrono::seconds(30);
constexpr int mintWaitSeconds = 10;

void say(const std::string &line) {
  std::printf("fake browser: %s\n", line.c_str());
  std::fflush(stdout);
}

double secondsLeft(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// The metered proxy's port once the native host's state says the daemon
// meters web use and has its proxy listening.
std::optional<std::uint16_t> proxyPort(const qm::testing::HostPipes &host) {
  const auto deadline = Clock::now() + proxyWait;
  for (double left; (left = secondsLeft(deadline)) > 0;) {
    const auto state = host.nextOfType("", left);
    if (!state) {
      return std::nullopt;
    }
    const auto port = state->find("meteredProxyPort");
    if (state->value("webMeteringOwner", std::string()) == "daemon" && port != state->end() &&
        port->is_number_unsigned() && *port > 0 && *port <= 65535) {
      return port->get<std::uint16_t>();
    }
  }
  return std::nullopt;
}

// One challenge and its answer: a connection admitted to `target`, or none.
qm::files::Descriptor admittedTunnel(const qm::testing::HostPipes &host, std::uint16_t port,
                                     const std::string &target, int attempt) {
  qm::files::Descriptor connection(qm::testing::connectLoopbackPort(port, 10));
  if (!connection) {
    say("the metered proxy at 127.0.0.1:" + std::to_string(port) + " refused the connection");
    return {};
  }
  const int tunnel = connection.get();
  const auto challenge = qm::testing::sendForHead(tunnel, qm::testing::connectRequest(target));
  const auto nonce = qm::testing::nonceOf(challenge);
  if (nonce.empty()) {
    say("CONNECT " + target +
        " was not challenged: " + challenge.substr(0, challenge.find("\r\n")));
    return {};
  }
  say("CONNECT " + target + " -> 407, challenge nonce " + nonce.substr(0, 8) + "...");
  host.send(Json{
      {"type", "mint_capability"}, {"request_id", attempt}, {"nonce", nonce}, {"dest", target}});
  const auto deadline = Clock::now() + std::chrono::seconds(mintWaitSeconds);
  std::optional<Json> minted;
  while (!minted && secondsLeft(deadline) > 0) {
    minted = host.nextOfType("mint_capability_result", secondsLeft(deadline));
    if (minted && minted->value("request_id", Json()) != Json(attempt)) {
      minted.reset();
    }
  }
  const Json capability = minted ? minted->value("capability", Json()) : Json();
  if (!minted || minted->value("ok", false) != true || !capability.is_string()) {
    say("the native host brought no capability (the daemon's log says why)");
    return {};
  }
  say("capability minted by the daemon through the native host");
  const auto admitted = qm::testing::sendForHead(
      tunnel, qm::testing::connectRequest(target, capability.get<std::string>()));
  say("CONNECT " + target + " with the capability -> " + admitted.substr(0, admitted.find("\r\n")));
  if (!admitted.starts_with("HTTP/1.1 200")) {
    return {};
  }
  return connection;
}

// Until Enter, the end of standard input, SIGINT or SIGTERM. Meanwhile the
// native host's frames are read as they come (a host whose output is not
// read would stall), and each heartbeat among them is answered with the
// tab's report.
void keepTheTabOpen(const qm::testing::HostPipes &host, qm::testing::TabReports &tab, int signals) {
  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    while (const auto frame = host.nextFrame(0)) {
      if (const auto report = tab.answer(*frame)) {
        host.send(*report);
      }
    }
    if (::poll(watched, 2, 200) <= 0) {
      continue;
    }
    if (watched[1].revents != 0) {
      return;
    }
    char byte = 0;
    if (watched[0].revents != 0 && (::read(STDIN_FILENO, &byte, 1) <= 0 || byte == '\n')) {
      return;
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
    std::fputs("usage: quillmarch-fake-browser SITE\n", stderr);
    return 64;
  }
  const std::string site = argv[1];
  const std::string target = site + ":443";

  // Ctrl-C closes the tab: taken here, and blocked in the native host, which
  // inherits the mask, so it ends only when its input does, as under a browser.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);

  qm::testing::HostPipes host({nativeHost});
  const auto port = proxyPort(host);
  if (!port) {
    say("the native host (" + std::string(nativeHost) +
        ") reported no metered proxy of the daemon within 30 s; its errors:\n" + host.errors());
    return 1;
  }
  say("the native host reports the daemon's metered proxy at 127.0.0.1:" + std::to_string(*port));

  // Each browser start is a new instance to the daemon, whose reports of the
  // last one (gone at its end) do not shadow this one's.
  qm::testing::TabReports tab(site, "fake-browser-" + std::to_string(::getpid()));
  host.send(tab.opened());
  say("a tab shows " + site + ": the extension reports it open (metered_open_set)");

  // The daemon opens the site's web session at the backend while the first
  // mint waits; a denied one is asked again after a fresh challenge.
  qm::files::Descriptor admitted;
  const auto deadline = Clock::now() + admissionWait;
  for (int attempt = 1; !admitted && Clock::now() < deadline; ++attempt) {
    admitted = admittedTunnel(host, *port, target, attempt);
    if (!admitted) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  if (!admitted) {
    say("not admitted within 30 s; the native host's errors:\n" + host.errors());
    return 1;
  }
  const int tunnel = admitted.get();
  const std::string line = "hello " + site + "\n";
  (void)::send(tunnel, line.data(), line.size(), MSG_NOSIGNAL);
  const auto echoed = qm::testing::readBytes(tunnel, line.size());
  say("sent \"hello " + site + "\" through the tunnel; " + site +
      (echoed == line ? " echoed it" : " answered \"" + echoed + "\""));

  say("the tab stays open until Enter or Ctrl-C, reported again at each of the native host's "
      "heartbeats (every 10 s)");
  keepTheTabOpen(host, tab, signals);
  admitted.reset();
  host.closeInput();
  if (!host.exitWithin(5)) {
    say("the native host did not end within 5 s of its input");
    return 1;
  }
  say("tab closed after " + std::to_string(tab.reported()) +
      " reports: the native host told the daemon the browser is gone, and the daemon closes "
      "the session");
  return echoed == line ? 0 : 1;
}
