// The control socket's request reader and verb dispatch over any bytes a
// local client may send, with every peer check passing so each verb's
// argument readers run too.
#include "daemon/control/DaemonServer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

std::shared_ptr<qm::DaemonServer> makeServer() {
  qm::DaemonServer::Engine engine;
  engine.livenessProbe = [] { return true; };
  engine.setAuthToken = [](const std::string &, const std::string &) {};
  engine.setDeviceToken = [](const std::string &, const std::string &) {};
  engine.forceSync = [] {};
  qm::PeerAuthorizers everyone;
  everyone.peer = everyone.nativeHost =
      everyone.macApp = [](const qm::PeerToken &) { return true; };
  return qm::DaemonServer::create(
      std::move(engine), "/nonexistent/fuzz.sock", everyone, nullptr, [](std::string_view) {},
      qm::DaemonServer::Options{});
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
