// The real daemon's status reply inside the sandbox: an installed client's
// "get_status" mirrors the fake backend's frame and reads cleanly with the
// app's own decoder, and a reminder pushed over the event stream appears in
// "pending_reminders" once.

#include "daemon/core/BlockingState.h"
#include "support/DevDaemon.h"
#include "support/FakeBackend.h"
#include "support/FakeDnsServer.h"
#include "support/SandboxedTest.h"
#include "support/StandInNetwork.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::installedHostPath;

constexpr const char *innerVariable = "QM_STATUS_POLL_TEST_INNER";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";

// Exceptions are off in the parse, so a reply that is not JSON becomes a discarded value. The
// callers test is_object() first and simply ask again.
json status() {
  return json::parse(testing::ask(0, installedHostPath.string(),
                                  R"({"type":"get_status","host_boot_id":"HOST-1"})"),
                     nullptr, false);
}

// What the app's decoder makes of `reply`.
json decodedByTheApp(const json &reply) {
  const fs::path file = "/tmp/qm-status-reply.json";
  std::ofstream(file) << reply.dump() << "\n";
  // After the script, sh takes the decoder's path as $0 and the reply file as $1. The quotes keep
  // both paths whole, and the decoder reads the reply on its standard input.
  const auto decoded =
      testing::runCommand({"sh", "-c", "\"$0\" < \"$1\"", QM_STATUS_DECODER_PATH, file.string()});
  EXPECT_EQ(decoded.exitStatus, 0) << decoded.output;
  return json::parse(decoded.output, nullptr, false);
}

// The current UTC time to the second. With a four-digit year the text is 20 characters, so it fits
// the buffer with its terminator.
std::string isoNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

TEST(StatusPollTest, AnInstalledClientSeesTheFrameAndAPushedReminderOnce) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedHostPath));

  const auto server = testing::networksDnsServer(QM_STAND_IN_SCRIPT, QM_STAND_IN_SERVERS);
  ASSERT_TRUE(server);
  fakes::FakeDnsServer &dns = *server;
  dns.addAddress("one.example", fakes::FakeDnsServer::kTypeA, "192.0.2.1");
  fs::create_directories(stateDir);
  // Written before the daemon starts. The reply's auth_token is later expected to be this one.
  BlockingState seeded;
  seeded.authToken = "status-test-token";
  ASSERT_TRUE(BlockingState::writeChecked(seeded, (stateDir / "state.json").string()));

  fakes::FakeBackend backend;
  json frame = fakes::FakeBackend::defaultBlockingState();
  frame["should_block"] = true;
  frame["energy"] = 7.5;
  frame["blocked_domains"] = {"one.example"};
  frame["blocked_apps"] = {"com.example.game"};
  frame["block_reason"] = "focus";
  backend.on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(frame));
  // Declared last of the three: the daemon finds the DNS server and backend already set up, and is
  // destroyed before either of them.
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());

  json reply;
  ASSERT_TRUE(testing::waitFor(20,
                               [&] {
                                 reply = status();
                                 return reply.is_object() &&
                                        reply.value("blocked_ips", json::array()) ==
                                            json{"192.0.2.1"};
                               }))
      << reply.dump() << testing::devDaemon::log();
  EXPECT_EQ(reply["should_block"], true);
  EXPECT_EQ(reply["energy"], 7.5);
  EXPECT_EQ(reply["blocked_domains"], json{"one.example"});
  EXPECT_EQ(reply["blocked_apps"], json{"com.example.game"});
  EXPECT_EQ(reply["block_reason"], "focus");
  EXPECT_EQ(reply["auth_token"], "status-test-token");
  EXPECT_EQ(reply["has_device_token"], true);
  EXPECT_TRUE(reply["last_sync"].is_number());
  EXPECT_EQ(reply["daemon_version"], "1.1.0");
  EXPECT_EQ(reply["removal"]["state"], "none");
  EXPECT_EQ(reply["beacon_release"]["active"], false);
  // The parser stores only non-negative integers as unsigned, so a negative or fractional value
  // fails here.
  EXPECT_TRUE(reply["lease_until_uptime_ns"].is_number_unsigned());
  EXPECT_TRUE(testing::devDaemon::logHas("native host: boot=HOST-1 pid=? live_hosts=1"));

  const json decoded = decodedByTheApp(reply);
  EXPECT_EQ(decoded["ignored"], json::array());
  EXPECT_EQ(decoded["blocking"], true);
  EXPECT_EQ(decoded["energy"], 7.5);
  EXPECT_EQ(decoded["blocked_domains"], json{"one.example"});
  EXPECT_EQ(decoded["auth_token"], "status-test-token");
  EXPECT_EQ(decoded["has_removal"], true);

  // A reminder pushed over the event stream, then pushed again.
  ASSERT_TRUE(backend.events().waitForConnections(1, std::chrono::seconds(10)));
  const json reminder{{"task_id", "t-1"}, {"kind", "fire"},
                      {"title", "Write"}, {"notification_title", "Now"},
                      {"body", "Go"},     {"emitted_at", isoNow()}};
  backend.events().pushEnvelope("intraday_reminder", reminder, 501);
  ASSERT_TRUE(testing::waitFor(5, [&] {
    reply = status();
    // A missing key reads as null here, which counts as empty, so the poll goes on.
    return reply.is_object() && !reply["pending_reminders"].empty();
  })) << reply.dump();
  // The re-delivery, then a new reminder: once that one shows, the
  // re-delivery has been handled too.
  backend.events().pushEnvelope("intraday_reminder", reminder, 501);
  // Only the task and the event id differ from the first reminder. The matching title and body
  // must not make it count as a repeat.
  json next = reminder;
  next["task_id"] = "t-2";
  backend.events().pushEnvelope("intraday_reminder", next, 502);
  ASSERT_TRUE(testing::waitFor(5, [&] {
    reply = status();
    // At least two, not exactly two, so that a surplus entry ends the wait and fails the count
    // below with the reply printed.
    return reply.is_object() && reply["pending_reminders"].size() >= 2;
  })) << reply.dump();
  ASSERT_EQ(reply["pending_reminders"].size(), 2u) << reply.dump();
  EXPECT_EQ(reply["pending_reminders"][0]["event_id"], 501);
  EXPECT_EQ(reply["pending_reminders"][0]["title"], "Write");
  // The ids settle what the count alone cannot: a listed re-delivery could give 501, 501, which
  // also has size two. The extra parentheses keep the macro from splitting its argument at the
  // comma.
  EXPECT_EQ(decodedByTheApp(reply)["reminders"], (json{501, 502}));
}

} // namespace
} // namespace qm
