#pragma once

// A control server on a real socket in a fresh temporary folder, with fake
// peers: the fake credentials name one pid per test step, and the fake code
// identity says which program each pid runs.

#include "daemon/control/DaemonServer.h"
#include "platform/fakes/FakeCodeIdentity.h"
#include "platform/fakes/FakePeerCredentials.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qm::testing {

// Pids of the fake peers.
inline constexpr int unsignedPeer = 10;
inline constexpr int teamPeer = 11;
inline constexpr int nativeHostPeer = 12;
inline constexpr int appPeer = 13;
inline constexpr int devAppPeer = 14;
// The native host's group, and the uid in front at the console.
inline constexpr std::uint32_t nativeHostGroup = 4242;
inline constexpr std::uint32_t consoleUser = 1000;

// Replies as the socket sends them.
inline constexpr const char *unauthorized = "{\"error\":\"unauthorized\"}\n";
inline constexpr const char *ok = "{\"ok\":true}\n";
inline constexpr const char *unavailable = "{\"error\":\"unavailable\"}\n";

struct RecordedEngine {
  std::mutex mutex;
  std::vector<std::string> calls;
  // A handler records its call before it replies, but a test that only
  // polls for the reply (to leave it unread) shows the thread sanitizer no
  // order between that call and this end: the lock shows it.
  ~RecordedEngine() { std::lock_guard lock(mutex); }
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// A connected client socket; -1 when the connection failed.
inline int connectTo(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // A broken server fails the test instead of hanging it.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Everything the server sends until it closes the connection.
inline std::string readToEnd(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(count));
  }
}

class DaemonServerFixture {
public:
  explicit DaemonServerFixture(DaemonServer::Options options = DaemonServer::Options{},
                               std::shared_ptr<StatusReply> status = nullptr)
      : credentials(std::make_shared<platform::FakePeerCredentials>()),
        identity(std::make_shared<platform::FakeCodeIdentity>()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-ctl-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      directory = pattern;
    }
    socketPath = directory + "/daemon.sock";
    // Root, with the native host's group, unless a test says otherwise.
    credentials->gid = nativeHostGroup;
    identity->setIdentifier(teamPeer, "com.corvanta.daemon");
    identity->setIdentifier(nativeHostPeer, "com.corvanta.nativehost");
    identity->setIdentifier(appPeer, "com.corvanta.QuillmarchMac");
    identity->setIdentifier(devAppPeer, "com.corvanta.QuillmarchMac.dev");
    DaemonServer::Engine verbs;
    verbs.livenessProbe = [this] {
      engine.record("ping");
      return alive.load();
    };
    verbs.setAuthToken = [this](const std::string &token, const std::string &deviceId) {
      engine.record("setAuthToken " + token + " " + deviceId);
    };
    verbs.setDeviceToken = [this](const std::string &key, const std::string &deviceId) {
      engine.record("setDeviceToken " + key + " " + deviceId);
    };
    verbs.forceSync = [this] { engine.record("forceSync"); };
    // An instance named "refuse" stands for a report outside the bounds,
    // one named "stale" for a report older than the engine's.
    verbs.applyMeteredOpenSet = [this](MeteredSensorReport report) -> SensorAnswer {
      std::string call = "meteredOpenSet uid=" + std::to_string(report.account) + " " +
                         report.instance + " " + std::to_string(report.seq) +
                         (report.queryOk ? " ok" : " failed");
      for (const auto &parent : report.parents) {
        call += " " + parent;
      }
      call += report.openHosts ? " hosts=" + std::to_string(report.openHosts->size()) : "";
      engine.record(call);
      if (report.instance == "refuse") {
        return {SensorAnswer::Kind::refused, "too long"};
      }
      if (report.instance == "stale") {
        return {SensorAnswer::Kind::ignored, "stale seq 1 <= 1"};
      }
      return {};
    };
    // An instance named "unknown" stands for one the records do not hold.
    verbs.applyMeteredSensorGone = [this](std::uint32_t account, const std::string &instance,
                                          std::int64_t maxSeq) {
      engine.record("meteredSensorGone uid=" + std::to_string(account) + " " + instance + " " +
                    std::to_string(maxSeq));
      return instance == "unknown" ? SensorAnswer{SensorAnswer::Kind::ignored, "unknown instance"}
                                   : SensorAnswer{};
    };
    // A nonce beginning "later" is parked for the test to answer; any other
    // is denied at once.
    verbs.mintCapability = [this](const std::string &nonce, const std::string &dest,
                                  DaemonServer::Engine::MintCompletion completion) {
      engine.record("mintCapability " + nonce + " " + dest);
      if (nonce.starts_with("later")) {
        std::lock_guard lock(engine.mutex);
        parkedMints.push_back(std::move(completion));
        mintParked.notify_all();
      } else {
        completion(std::nullopt);
      }
    };
    verbs.removalControl = [this] { return removalControl; };
    verbs.removalOwner = [] { return std::optional<std::string>("owner-fp"); };
    const log::Sink sink = [this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logLines.emplace_back(line);
    };
    // The peer checks and the server count refusals together, on the
    // test's clock when it gives one.
    if (options.monotonicNow && !options.refusals) {
      options.refusals = std::make_shared<log::RefusalLog>(sink, options.monotonicNow);
    }
    server = DaemonServer::create(
        std::move(verbs), socketPath,
        PeerAuthorizers::defaults(
            false, identity, credentials, sink,
            {nativeHostGroup, [](std::uint32_t uid) { return uid == consoleUser; }},
            options.refusals),
        credentials, sink, options, std::move(status));
  }
  ~DaemonServerFixture() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  // One request from `pid` (0: credentials unreadable); the reply as sent.
  std::string exchange(int pid, const std::string &bytes) {
    credentials->pid = pid;
    const int fd = connectTo(socketPath);
    if (fd < 0) {
      return "<no connection>";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply = readToEnd(fd);
    ::close(fd);
    return reply;
  }

  std::vector<std::string> takeLog() {
    std::lock_guard lock(logMutex);
    return std::exchange(logLines, {});
  }

  std::string directory;
  std::string socketPath;
  std::shared_ptr<platform::FakePeerCredentials> credentials;
  std::shared_ptr<platform::FakeCodeIdentity> identity;
  RecordedEngine engine;
  // The removal coordinator the verbs reach; none answers "removal unavailable".
  std::shared_ptr<RemovalAppControl> removalControl;
  // Guarded by engine.mutex.
  std::vector<DaemonServer::Engine::MintCompletion> parkedMints;
  std::condition_variable mintParked;
  std::atomic<bool> alive{true};
  std::mutex logMutex;
  std::vector<std::string> logLines;
  std::shared_ptr<DaemonServer> server;
};

} // namespace qm::testing
