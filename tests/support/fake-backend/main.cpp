// A fake of the backend API for local runs: serves a default blocking-state
// frame and an active account, accepts lock-in heartbeats and observations and
// auto-track closes, keeps an event stream on 127.0.0.1 alive with a comment
// line every 15 s (well inside the daemon's 60 s idle limit, as a live
// server's heartbeats are), prints its base URL, and runs until SIGINT or SIGTERM. With --block
// DOMAIN and --block-app BUNDLE_ID (both repeatable) the served policy blocks those domains and
// apps. With --meter DOMAIN (repeatable) the daemon meters that site: blocking is lifted (the
// blocked lists stay hard-blocked), web sessions open, beat and close as the backend serves them,
// and each exchange is a line on standard error, stamped as the daemon stamps its own. A removal
// the app asks for is held as the backend holds it: listed as pending for the account's 24-hour
// cooldown, never applied here, until it is withdrawn.

#include "support/FakeBackend.h"
#include "support/fake-backend/MeteredWebSessions.h"

#include "base/log/LogLine.h"
#include "platform/linux/LinuxClocks.h"
#include "support/StopSignals.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char *kPendingActions = "/tasks/block-lists/pending-actions/";
constexpr int kCooldownSeconds = 24 * 60 * 60;

std::string isoIn(int seconds) {
  const std::time_t at = std::time(nullptr) + seconds;
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The first step of the protected removal: the request is taken and held for
// the cooldown; the backend lists it as pending from then on, until it is
// withdrawn: by the app's cancel, or by the daemon once the app it missed
// is back.
void serveRemovalRequests(qm::fakes::FakeBackend &backend) {
  struct Held {
    std::mutex lock;
    std::optional<nlohmann::json> row;
  };
  auto held = std::make_shared<Held>();
  backend.respond("POST", kPendingActions, [held](const qm::fakes::RecordedRequest &request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string origin = "in_app";
    if (body.is_object() && body.contains("payload") && body["payload"].is_object() &&
        body["payload"].contains("origin") && body["payload"]["origin"].is_string()) {
      origin = body["payload"]["origin"].get<std::string>();
    }
    nlohmann::json row = {{"id", 1},
                          {"action_type", "delete_daemon"},
                          {"status", "pending"},
                          {"this_device", true},
                          {"origin", origin},
                          {"expires_at", isoIn(kCooldownSeconds)},
                          {"remaining_seconds", kCooldownSeconds}};
    {
      std::lock_guard lock(held->lock);
      held->row = row;
    }
    qm::log::writeStderrLine("removal requested (" + origin +
                             "): held for the 24-hour cooldown, until " +
                             row["expires_at"].get<std::string>());
    return qm::fakes::FakeReply::json(row, 201);
  });
  backend.respond("GET", kPendingActions, [held](const qm::fakes::RecordedRequest &) {
    std::lock_guard lock(held->lock);
    return qm::fakes::FakeReply::json(held->row ? nlohmann::json::array({*held->row})
                                                : nlohmann::json::array());
  });
  backend.respond(
      "DELETE", std::string(kPendingActions) + "1/", [held](const qm::fakes::RecordedRequest &) {
        std::lock_guard lock(held->lock);
        if (!held->row) {
          return qm::fakes::FakeReply::json({{"detail", "Not found."}}, 404);
        }
        qm::log::writeStderrLine("removal withdrawn (" + (*held->row)["origin"].get<std::string>() +
                                 "): no longer held");
        held->row.reset();
        return qm::fakes::FakeReply::json(nlohmann::json::object(), 200);
      });
}

} // namespace

int main(int argc, char **argv) {
  qm::log::stampStderrLines([] { return qm::platform::LinuxClocks::shared()->wallNs(); });
  unsigned long port = 0;
  // Domains the served policy blocks; none by default.
  std::vector<std::string> blocked;
  std::vector<std::string> blockedApps;
  std::vector<std::string> metered;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char *end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) {
        std::fprintf(stderr, "quillmarch-fake-backend: bad port %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
      blocked.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--block-app") == 0 && i + 1 < argc) {
      blockedApps.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--meter") == 0 && i + 1 < argc) {
      metered.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: quillmarch-fake-backend [--port N] [--block DOMAIN]... "
                           "[--block-app BUNDLE_ID]... [--meter DOMAIN]...\n");
      return 2;
    }
  }

  const qm::testing::StopSignals stopSignals;

  try {
    auto policy = qm::fakes::FakeBackend::defaultBlockingState();
    // An ordered frame, as the real backend serves.
    policy["state_gen"] = 1;
    // The signed-in account, which the app's removal requests name.
    policy["user_id"] = 1;
    if (!blocked.empty()) {
      policy["should_block"] = true;
      policy["blocked_domains"] = blocked;
    }
    if (!blockedApps.empty()) {
      policy["should_block"] = true;
      policy["blocked_apps"] = blockedApps;
    }
    // Made before the server, whose threads call it until the server ends.
    std::optional<qm::fakes::MeteredWebSessions> sessions;
    if (!metered.empty()) {
      sessions.emplace(policy, metered, stderr);
    }
    qm::fakes::FakeBackend backend(static_cast<std::uint16_t>(port));
    backend.serveActiveAccount(policy);
    backend.events().keepAlive(std::chrono::seconds(15));
    serveRemovalRequests(backend);
    if (sessions) {
      sessions->serve(backend);
    }
    std::printf("%s\n", backend.baseURL().c_str());
    std::fflush(stdout);
    stopSignals.await();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "quillmarch-fake-backend: %s\n", error.what());
    return 1;
  }
  return 0;
}
