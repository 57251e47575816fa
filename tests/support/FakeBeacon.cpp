/*
 * Serves signed verdicts over HTTPS from a background thread, each built afresh from the request
 * and the current mode. The constructor loads the certificate, binds the port, starts the thread
 * and waits for it to run. The setters and the request handler share one mutex, so a test can
 * switch mode or freshness between requests.
 */
#include "support/FakeBeacon.h"

#include "base/crypto/Random.h"
#include "base/crypto/Sha256.h"

#include <chrono>
#include <ctime>
#include <httplib.h>
#include <stdexcept>

namespace qm::fakes {

FakeBeacon::FakeBeacon(const std::string &certificatePath, const std::string &keyPath,
                       std::uint16_t port)
    : server_(std::make_unique<httplib::SSLServer>(certificatePath.c_str(), keyPath.c_str())) {
  if (!server_->is_valid()) {
    throw std::runtime_error("fake beacon: certificate or key refused");
  }
  server_->Get("/v1/verdict", [this](const httplib::Request &request, httplib::Response &response) {
    std::lock_guard lock(mutex_);
    // Counted before the mode is looked at, so requests answered with 503 count too.
    ++requests_;
    if (mode_ == Mode::unavailable) {
      response.status = 503;
      return;
    }
    VerdictFields fields;
    fields.nonce = mode_ == Mode::replay ? crypto::toHex(crypto::randomBytes(32))
                                         : request.get_param_value("nonce");
    fields.backend = mode_ == Mode::up ? "up" : "down";
    fields.now = static_cast<std::int64_t>(std::time(nullptr));
    fields.downSince = fields.lastValidProbeAt = fields.now - 30;
    // At time 1000 with the default of 120 seconds this gives 1120.
    fields.freshUntil = fields.now + freshSeconds_;
    fields.sequence = ++sequence_;
    response.set_content(fields.body(key_), "application/json");
  });
  // Binding here, not on the listening thread, lets a taken port reach the caller as an exception.
  if (!server_->bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("fake beacon: cannot bind 127.0.0.1:" + std::to_string(port));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

FakeBeacon::~FakeBeacon() {
  // Stopping makes the listening call return, so the join can finish. The handler uses this
  // object's members, so the thread must end before they go.
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void FakeBeacon::setMode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void FakeBeacon::setFreshSeconds(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  freshSeconds_ = seconds;
}

std::size_t FakeBeacon::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

} // namespace qm::fakes
