// The control socket's request reader and verb dispatch over any bytes a
// local client may send, with every peer check passing so each verb's
// argument readers run too; get_status goes through the real status reply,
// so the native-host registry and the filter-health report readers run.
#include "daemon/control/DaemonServer.h"
#include "daemon/control/FilterHealthStore.h"
#include "daemon/control/StatusReply.h"
#include "daemon/removal/RemovalAppStatus.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace {

std::shared_ptr<qm::StatusReply> makeStatusReply() {
  qm::StatusReply::Sources sources;
  sources.snapshot = [](const std::function<void()> &begun) {
    begun();
    qm::StatusSnapshot snapshot;
    snapshot.syncedWebConfig = true;
    return snapshot;
  };
  sources.lastLease = [] { return std::optional<qm::FilterLease>(); };
  sources.removalStatus = [] { return qm::RemovalAppStatus::none(); };
  sources.wallNow = [] { return 1'750'000'000.0; };
  sources.elapsedNow = [] { return 500.0; };
  std::uint64_t nanos = 0;
  return std::make_shared<qm::StatusReply>(
      std::move(sources),
      std::make_shared<qm::FilterHealthStore>([nanos]() mutable { return nanos += 1'000'000; }),
      std::make_shared<qm::RemovalStatusEmitter>("fuzz", 1), [](std::string_view) {});
}

std::shared_ptr<qm::DaemonServer> makeServer() {
  qm::DaemonServer::Engine engine;
  engine.livenessProbe = [] { return true; };
  engine.setAuthToken = [](const std::string &, const std::string &) {};
  engine.setDeviceToken = [](const std::string &, const std::string &) {};
  engine.forceSync = [] {};
  qm::PeerAuthorizers everyone;
  everyone.peer = everyone.nativeHost = everyone.macApp =
      everyone.person = [](const qm::PeerToken &) { return true; };
  return qm::DaemonServer::create(
      std::move(engine), "/nonexistent/fuzz.sock", everyone, nullptr, [](std::string_view) {},
      qm::DaemonServer::Options{}, makeStatusReply());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const auto server = makeServer();
  const std::string_view bytes(reinterpret_cast<const char *>(data),
                               std::min(size, qm::DaemonServer::maxRequestBytes));
  if (const auto reply = server->respond(bytes, std::nullopt)) {
    (void)qm::json::compact(*reply);
  }
  return 0;
}
