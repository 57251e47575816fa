#pragma once

#include "base/files/Descriptor.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace qm::fakes {

// A scripted DNS server on 127.0.0.1, UDP and TCP on the same ephemeral port.
// Each (name, type) gets a scripted reply; anything unscripted gets the
// fallback (NXDOMAIN unless changed). It never forwards a query anywhere.
class FakeDnsServer {
public:
  static constexpr std::uint16_t kTypeA = 1;
  static constexpr std::uint16_t kTypeAAAA = 28;
  static constexpr std::uint16_t kTypeCNAME = 5;

  enum class Protocol { udp, tcp };
  enum class Behaviour {
    answer,  // a well-formed reply
    silent,  // no reply at all (TCP: the connection stays open, unanswered)
    garbage, // bytes that are not a DNS message
    wrongId  // a well-formed reply carrying another message ID
  };

  struct Record {
    std::string owner;
    std::uint16_t type = kTypeA;
    // An address for A/AAAA, a host name for CNAME.
    std::string value;
    std::uint32_t ttl = 300;
  };

  struct Reply {
    std::uint8_t rcode = 0;
    std::vector<Record> records;
    // Over UDP: TC set and no records, so the client must ask over TCP.
    bool truncateOverUdp = false;
    Behaviour behaviour = Behaviour::answer;

    static Reply nxdomain() { return {3, {}, false, Behaviour::answer}; }
    static Reply silent() { return {0, {}, false, Behaviour::silent}; }
    static Reply of(std::vector<Record> records) {
      return {0, std::move(records), false, Behaviour::answer};
    }
  };

  // Binds on 127.0.0.1 (to an ephemeral port, or to `port`: 53 where the
  // system's own resolver must find it, inside a sandbox) and starts serving;
  // throws std::runtime_error when it cannot bind.
  explicit FakeDnsServer(std::uint16_t port = 0);
  // On a given IPv4 or IPv6 address and port (0: an ephemeral one), as a
  // server of the stand-in internet does on port 53.
  FakeDnsServer(const std::string &bindAddress, std::uint16_t port);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer &) = delete;
  FakeDnsServer &operator=(const FakeDnsServer &) = delete;

  std::string address() const { return bindAddress_; }
  std::uint16_t port() const { return port_; }

  void setReply(const std::string &name, std::uint16_t type, Reply reply);
  void setFallback(Reply reply);
  // Appends an address record owned by `name` to the reply for (name, type).
  void addAddress(const std::string &name, std::uint16_t type, const std::string &address,
                  std::uint32_t ttl = 300);
  // Every query, scripted or not, gets this behaviour until cleared.
  void setOverride(std::optional<Behaviour> behaviour);

  std::size_t queryCount(const std::string &name, std::uint16_t type, Protocol protocol) const;
  std::size_t totalQueries() const;
  // Every name asked for, in lower case, of any type and over either protocol.
  std::set<std::string> namesAsked() const;
  // The source ports of the UDP queries so far.
  std::set<std::uint16_t> clientPorts() const;

  // The UDP reply to a query for (name, type) with this id, as served.
  static std::vector<std::uint8_t> replyBytes(std::uint16_t id, const std::string &name,
                                              std::uint16_t type, const Reply &reply);

  // A client's query for (name, type) with this id, as a resolver sends it.
  static std::vector<std::uint8_t> queryBytes(std::uint16_t id, const std::string &name,
                                              std::uint16_t type);

  // Stops serving; called by the destructor.
  void stop();

private:
  struct Query {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::string name;
    std::vector<std::uint8_t> questionBytes;
    std::uint16_t type = 0;
  };

  void serveUdp();
  void serveTcp();
  void serveConnection(files::Descriptor connection);
  std::optional<std::vector<std::uint8_t>> respond(const std::vector<std::uint8_t> &query,
                                                   Protocol protocol);
  static std::optional<Query> parseQuery(const std::vector<std::uint8_t> &bytes);
  static std::vector<std::uint8_t> encodeReply(const Query &query, const Reply &reply,
                                               Protocol protocol);

  std::string bindAddress_;
  files::Descriptor udp_;
  files::Descriptor tcp_;
  // Written to once at stop, which every waiting thread sees on the read end.
  files::Descriptor stopRead_;
  files::Descriptor stopWrite_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread udpThread_;
  std::thread tcpThread_;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, Reply> replies_;
  Reply fallback_ = Reply::nxdomain();
  std::optional<Behaviour> override_;
  std::map<std::tuple<std::string, std::uint16_t, Protocol>, std::size_t> counts_;
  std::set<std::uint16_t> clientPorts_;
  std::vector<std::thread> connections_;
};

} // namespace qm::fakes
