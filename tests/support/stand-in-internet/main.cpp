// The servers of the sandbox's stand-in internet, run inside its second
// network namespace (scripts/stand-in-internet): a DNS server on port 53 that
// answers the given names with the given addresses (a TTL of 300 s, of 0 s
// for --name0; --name6 gives a name an IPv6 address), a --cname alias with a CNAME to its target
// and the target's addresses, never answers the names given with --silent, and answers any other
// name with NXDOMAIN; TCP servers that read what a client sends, answer "hello from ADDRESS:PORT"
// (as a page to a web client) and close, echo servers that send back
// every byte until the client ends, and --accept servers that close each
// connection at once (for connection-rate loads, where a thread per
// connection would cost more than what is measured). Prints "ready" once every socket is
// bound; runs until SIGINT or SIGTERM. --floor ADDRESS answers every host of
// the daemon's built-in control-plane floor with ADDRESS, so a healthy
// daemon resolves them as it would on a real network. A server's address may
// be IPv6, written without brackets (--tcp 2001:db8:100::20:80).
//
//   quillmarch-stand-in-internet --dns 198.51.100.53
//       --name allowed.example=198.51.100.10 --tcp 198.51.100.10:80
//       --echo 198.51.100.40:443 ...

#include "base/files/Descriptor.h"
#include "daemon/core/ControlPlaneFloor.h"
#include "support/FakeDnsServer.h"
#include "support/StopSignals.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An --accept server takes bursts of connections from many busy clients on
// the same processors: its acceptors get a small share of them, so it queues
// a whole burst (up to the namespace's somaxconn, raised by
// scripts/stand-in-internet) rather than drop new connections' SYNs, which
// would stall their clients for a retransmission.
constexpr int kBurstBacklog = 65535;
constexpr unsigned kBurstAcceptors = 4;

// Its socket stays open for the program's life, shared by the threads that
// serve it, so each holds a copy of the number and none closes it.
struct Listener {
  std::string address;
  std::uint16_t port = 0;
  int fd = -1;
  enum class Kind { greet, echo, acceptOnly } kind = Kind::greet;
};

std::optional<std::pair<std::string, std::uint16_t>> splitEndpoint(const std::string &text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) {
    return std::nullopt;
  }
  return std::make_pair(text.substr(0, colon), static_cast<std::uint16_t>(port));
}

// An IPv4 or IPv6 address (written without brackets).
int listenOn(const std::string &address, std::uint16_t port, int backlog) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage where{};
  socklen_t length = 0;
  bool parsed = false;
  if (v6) {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(where);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    parsed = ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1;
    length = sizeof in6;
  } else {
    auto &in4 = reinterpret_cast<sockaddr_in &>(where);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    parsed = ::inet_pton(AF_INET, address.c_str(), &in4.sin_addr) == 1;
    length = sizeof in4;
  }
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd < 0 || !parsed || ::bind(fd, reinterpret_cast<sockaddr *>(&where), length) != 0 ||
      ::listen(fd, backlog) != 0) {
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  return fd;
}

using Clock = std::chrono::steady_clock;

// Each listener is served by threads made at the start, one loop over all
// its connections: no thread or process is needed per connection, so the
// sites go on answering while a user holds every process id.
void serve(Listener listener) {
  // Greeters: whatever the client sends first (up to 16 KiB, or nothing
  // within 2 s), then the greeting, then the end. Echoers: every byte back
  // until the client ends its side, reading no more while 64 KiB wait to
  // go out to a client that does not read.
  struct Client {
    qm::files::Descriptor connection;
    Clock::time_point since;
    std::string unsent;
    bool ended = false;
  };
  constexpr std::size_t maxUnsent = 65536;
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds{{listener.fd, POLLIN, 0}};
    int timeout = -1;
    const auto now = Clock::now();
    for (const Client &client : clients) {
      short events = 0;
      if (!client.ended && client.unsent.size() < maxUnsent) {
        events |= POLLIN;
      }
      if (!client.unsent.empty()) {
        events |= POLLOUT;
      }
      fds.push_back({client.connection.get(), events, 0});
      if (listener.kind == Listener::Kind::greet) {
        const long left = std::max<long>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(client.since + 2s - now).count());
        timeout = static_cast<int>(timeout < 0 ? left : std::min<long>(timeout, left));
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return;
    }
    std::vector<Client> still;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client &client = clients[i];
      const short ready = fds[i + 1].revents;
      bool done = false;
      if (listener.kind == Listener::Kind::greet) {
        if (ready == 0 && Clock::now() < client.since + 2s) {
          still.push_back(std::move(client));
          continue;
        }
        std::string request;
        if (ready != 0) {
          char buffer[16384];
          const ssize_t got = ::recv(client.connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
          request.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        std::string greeting =
            "hello from " + listener.address + ":" + std::to_string(listener.port) + "\n";
        // A web client gets the greeting as a page.
        if (request.starts_with("GET ") || request.starts_with("HEAD ")) {
          greeting = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(greeting.size()) + "\r\n\r\n" + greeting;
        }
        (void)::send(client.connection.get(), greeting.data(), greeting.size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
        done = true;
      } else {
        if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0 && !client.ended) {
          char buffer[16384];
          const ssize_t got = ::recv(client.connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (got > 0) {
            client.unsent.append(buffer, static_cast<std::size_t>(got));
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            client.ended = true;
          }
        }
        if (!client.unsent.empty()) {
          const ssize_t sent = ::send(client.connection.get(), client.unsent.data(),
                                      client.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent > 0) {
            client.unsent.erase(0, static_cast<std::size_t>(sent));
          } else if (errno != EAGAIN && errno != EINTR) {
            client.ended = true;
            client.unsent.clear();
          }
        }
        done = client.ended && client.unsent.empty();
      }
      if (done) {
        client.connection.reset();
      } else {
        still.push_back(std::move(client));
      }
    }
    clients = std::move(still);
    if (fds[0].revents == 0) {
      continue;
    }
    for (;;) {
      qm::files::Descriptor accepted(
          ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!accepted) {
        break;
      }
      clients.push_back({std::move(accepted), Clock::now(), {}});
    }
  }
}

// An --accept server's acceptors each wait in accept itself, on a blocking
// socket, so the kernel wakes one of them per connection: waiting in poll
// would wake all of them for each, and a connect's time would then measure
// the server's wake-ups rather than the way to it.
void acceptAndClose(Listener listener) {
  for (;;) {
    const qm::files::Descriptor accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted && errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
      // Out of descriptors or memory for a moment: the connection waits in
      // the queue until one is free again.
      pollfd none{-1, 0, 0};
      ::poll(&none, 1, 10);
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  const qm::testing::StopSignals stopSignals;

  std::string dnsAddress;
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<std::pair<std::string, std::string>> uncachedNames;
  std::vector<std::pair<std::string, std::string>> ipv6Names;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<std::string> silentNames;
  std::vector<Listener> listeners;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--dns") {
      dnsAddress = value;
    } else if (option == "--name" && value.find('=') != std::string::npos) {
      names.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else if (option == "--name0" && value.find('=') != std::string::npos) {
      uncachedNames.emplace_back(value.substr(0, value.find('=')),
                                 value.substr(value.find('=') + 1));
    } else if (option == "--name6" && value.find('=') != std::string::npos) {
      ipv6Names.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else if (option == "--cname" && value.find('=') != std::string::npos) {
      aliases.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else if (option == "--silent") {
      silentNames.push_back(value);
    } else if (option == "--floor") {
      for (const auto mode : {qm::DaemonMode::prod, qm::DaemonMode::dev}) {
        const auto floor = qm::ControlPlaneFloor::inputs(
            std::nullopt, qm::ControlPlaneFloor::beaconEndpoints(mode), mode);
        for (const std::string &host : floor.hosts) {
          names.emplace_back(host, value);
        }
      }
    } else if ((option == "--tcp" || option == "--echo" || option == "--accept") &&
               splitEndpoint(value)) {
      const auto [address, port] = *splitEndpoint(value);
      listeners.push_back({address, port, -1,
                           option == "--echo"     ? Listener::Kind::echo
                           : option == "--accept" ? Listener::Kind::acceptOnly
                                                  : Listener::Kind::greet});
    } else {
      std::fprintf(stderr, "quillmarch-stand-in-internet: bad argument %s %s\n", option.c_str(),
                   value.c_str());
      return 2;
    }
  }
  try {
    std::unique_ptr<qm::fakes::FakeDnsServer> dns;
    if (!dnsAddress.empty()) {
      dns = std::make_unique<qm::fakes::FakeDnsServer>(dnsAddress, 53);
      for (const auto &[name, address] : names) {
        dns->addAddress(name, qm::fakes::FakeDnsServer::kTypeA, address, 300);
        // A name with an IPv4 address only: its AAAA question gets an empty
        // answer, as from a real server, not "no such name".
        dns->setReply(name, qm::fakes::FakeDnsServer::kTypeAAAA,
                      qm::fakes::FakeDnsServer::Reply::of({}));
      }
      for (const auto &[name, address] : uncachedNames) {
        dns->addAddress(name, qm::fakes::FakeDnsServer::kTypeA, address, 0);
      }
      for (const auto &[name, address] : ipv6Names) {
        dns->addAddress(name, qm::fakes::FakeDnsServer::kTypeAAAA, address, 300);
      }
      for (const auto &[alias, target] : aliases) {
        std::vector<qm::fakes::FakeDnsServer::Record> records{
            {alias, qm::fakes::FakeDnsServer::kTypeCNAME, target, 300}};
        for (const auto &[name, address] : names) {
          if (name == target) {
            records.push_back({target, qm::fakes::FakeDnsServer::kTypeA, address, 300});
          }
        }
        dns->setReply(alias, qm::fakes::FakeDnsServer::kTypeA,
                      qm::fakes::FakeDnsServer::Reply::of(std::move(records)));
      }
      for (const std::string &name : silentNames) {
        for (const auto type :
             {qm::fakes::FakeDnsServer::kTypeA, qm::fakes::FakeDnsServer::kTypeAAAA}) {
          dns->setReply(name, type, qm::fakes::FakeDnsServer::Reply::silent());
        }
      }
    }
    for (Listener &listener : listeners) {
      listener.fd =
          listenOn(listener.address, listener.port,
                   listener.kind == Listener::Kind::acceptOnly ? kBurstBacklog : SOMAXCONN);
      if (listener.kind != Listener::Kind::acceptOnly) {
        ::fcntl(listener.fd, F_SETFL, ::fcntl(listener.fd, F_GETFL) | O_NONBLOCK);
      }
    }
    for (const Listener &listener : listeners) {
      if (listener.kind == Listener::Kind::acceptOnly) {
        for (unsigned i = 0; i < kBurstAcceptors; ++i) {
          std::thread(acceptAndClose, listener).detach();
        }
      } else {
        std::thread(serve, listener).detach();
      }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    stopSignals.await();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "quillmarch-stand-in-internet: %s\n", error.what());
    return 1;
  }
  return 0;
}
