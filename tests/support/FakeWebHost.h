#pragma once

// One https host of a fake web for the app's window tests: pages by path,
// what the pages' scripts reported (POST /report/<name>), and the requests
// for "/". Its authority is trusted only where a test installs it.

#include "support/SandboxedTest.h"
#include "support/TestCertificates.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <vector>

namespace qm::testing {

class FakeWebHost {
public:
  FakeWebHost(const std::string &host, const std::string &address,
              const std::filesystem::path &folder)
      : certificates_(qm::fakes::TestCertificates::issueFor(host)) {
    const std::filesystem::path cert = folder / (host + ".crt");
    const std::filesystem::path key = folder / (host + ".key");
    std::ofstream(cert) << certificates_.serverCertificatePem;
    std::ofstream(key) << certificates_.serverKeyPem;
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->Get("/(.*)", [this](const httplib::Request &request, httplib::Response &response) {
      std::lock_guard lock(mutex_);
      if (request.path == "/") {
        rootUserAgents_.push_back(request.get_header_value("User-Agent"));
      }
      const auto page = pages_.find(request.path);
      if (page == pages_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(page->second, "text/html");
    });
    server_->Post("/report/(.*)", [this](const httplib::Request &request, httplib::Response &) {
      std::lock_guard lock(mutex_);
      reports_[request.matches[1]] = nlohmann::json::parse(request.body, nullptr, false);
    });
    host_ = host;
    address_ = address;
  }
  ~FakeWebHost() { stop(); }

  const std::string &authorityPem() const { return certificates_.authorityPem; }
  const std::string &host() const { return host_; }
  const std::string &address() const { return address_; }
  void setPage(const std::string &path, const std::string &html) {
    std::lock_guard lock(mutex_);
    pages_[path] = html;
  }
  bool start() {
    if (!server_->bind_to_port(address_, 443)) {
      return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  std::optional<nlohmann::json> report(const std::string &name) {
    std::lock_guard lock(mutex_);
    const auto found = reports_.find(name);
    return found == reports_.end() ? std::nullopt : std::optional(found->second);
  }
  std::vector<std::string> rootUserAgents() {
    std::lock_guard lock(mutex_);
    return rootUserAgents_;
  }

private:
  qm::fakes::TestCertificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::string host_;
  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, nlohmann::json> reports_;
  std::vector<std::string> rootUserAgents_;
};

// Maps the hosts in the sandbox's own hosts file and trusts their authorities
// there only. GLib's per-family lookups find nothing while the namespace has
// only loopback addresses, so lo also gets a documentation address (in this
// network namespace only).
inline bool installFakeWeb(const std::filesystem::path &folder,
                           const std::vector<const FakeWebHost *> &hosts) {
  std::ofstream hostsFile(folder / "hosts");
  std::ofstream authorities(folder / "ca.crt");
  hostsFile << "127.0.0.1 localhost\n";
  for (const FakeWebHost *host : hosts) {
    hostsFile << host->address() << " " << host->host() << "\n";
    authorities << host->authorityPem();
  }
  hostsFile.close();
  authorities.close();
  const auto bind = [](const std::filesystem::path &file, const char *target) {
    return ::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  };
  return bind(folder / "hosts", "/etc/hosts") &&
         bind(folder / "ca.crt", "/etc/ssl/certs/ca-certificates.crt") &&
         runCommand({"ip", "addr", "add", "192.0.2.10/32", "dev", "lo"}).exitStatus == 0;
}

// The app's environment under test: no web-process sandbox (it needs
// namespaces the test already uses), painted into its X window.
inline std::vector<std::pair<std::string, std::string>> appWindowEnvironment() {
  return {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
          {"NO_AT_BRIDGE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}

} // namespace qm::testing
