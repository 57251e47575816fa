/*
 * Runs status polls through the real client, controllers and writer, with only the daemon and the
 * menu replaced. A poll starts on the GLib main context, goes over the socket to the scripted
 * daemon, and its answer ends up in the menu, the removal shell and the state file. The test
 * thread drives the main context itself, while the client and the writer have serial queues of
 * their own. pollOnce therefore has to wait for both the answer and the write before anything is
 * checked.
 */
#include "app/device-setup/DaemonSocketExchange.h"
#include "app/device-setup/FakeDaemonSocket.h"
#include "app/removal/RemovalPageState.h"
#include "app/status/MenuBarController.h"
#include "base/dispatch/glib/MainContextQueue.h"
#include "extension-support/AppGroupContainer.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace qm {
namespace {

using json::Json;

// Holds only the lines now shown, since hiding erases the entry. Comparing the whole map therefore
// also proves which lines are absent.
class LinesMenu : public MenuModelSink {
public:
  void setStatus(const std::string &word) override { status = word; }
  void showLine(int tag, const std::string &title) override { lines[tag] = title; }
  void hideLine(int tag) override { lines.erase(tag); }
  std::string status;
  std::map<int, std::string> lines;
};

// The real pieces end to end: the daemon client over a Unix socket served by
// a scripted stand-in daemon, the main queue on a GLib main context that this
// thread iterates, and the block-state writer into a temporary home.
class StatusPollOverSocketTest : public ::testing::Test {
protected:
  // A context of its own rather than the default one, so only this fixture's iterations run what
  // is posted to it.
  StatusPollOverSocketTest() : context_(g_main_context_new()) {
    std::string pattern = ::testing::TempDir() + "home-XXXXXX";
    home_ = ::mkdtemp(pattern.data());
  }
  ~StatusPollOverSocketTest() override {
    // The controller goes first; callbacks already queued on the context then run while the
    // context and the other members still exist.
    controller_.reset();
    // FALSE makes an iteration return at once when nothing is ready, which ends the loop once the
    // context is drained.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
    std::filesystem::remove_all(home_);
  }

  void makeController(const std::string &socketPath) {
    DaemonSocketExchange::Options options;
    options.socketPath = socketPath;
    DaemonClient::Env clientEnv;
    clientEnv.transport = DaemonSocketExchange(options);
    clientEnv.log = [](const std::string &) {};
    auto client = std::make_shared<DaemonClient>(
        clientEnv, dispatch::SerialQueue::create("com.corvanta.daemon-client"));
    main_ = dispatch::MainContextQueue::create("main", context_);
    // The removal controller and the menu controller share one client and one main queue. The menu
    // controller also gets this removal controller, so the menu line and the page state checked
    // below come from the same shell.
    removal_ = RemovalShellController::create(client, main_, [](std::string_view) {});
    publisher_ = SharedStatePublisher::create(
        dispatch::SerialQueue::create(SharedStatePublisher::kQueueName),
        SharedStatePublisher::containerFileWriter(home_, ::getuid()));
    MenuBarController::Env env;
    env.daemonClient = client;
    env.main = main_;
    env.menu = menu_;
    env.removalShell = removal_;
    env.sharedState = publisher_;
    env.errorLine = [](std::string_view) {};
    controller_ = MenuBarController::create(std::move(env));
  }

  // One poll from the main context, iterated until its answer was handled
  // and the block state written.
  void pollOnce() {
    // Set by the posted task, so it stays false until the context has run it. Without it the loop
    // below could end before the poll has even begun.
    bool started = false;
    main_->async([&] { started = controller_->startStatusPoll(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The conditions follow the chain: poll started, answer handled, state written. The deadline
    // keeps a lost answer from hanging the test.
    while ((!started || controller_->pollInFlight() || publisher_->writeScheduled()) &&
           std::chrono::steady_clock::now() < deadline) {
      // Must not block: the write finishes on another queue, and a blocking iteration might not
      // wake up to notice it or the deadline.
      g_main_context_iteration(context_, FALSE);
      std::this_thread::yield();
    }
    ASSERT_TRUE(started && !controller_->pollInFlight() && !publisher_->writeScheduled());
  }

  GMainContext *context_;
  std::string home_;
  std::shared_ptr<dispatch::SerialQueue> main_;
  std::shared_ptr<LinesMenu> menu_ = std::make_shared<LinesMenu>();
  std::shared_ptr<RemovalShellController> removal_;
  std::shared_ptr<SharedStatePublisher> publisher_;
  std::shared_ptr<MenuBarController> controller_;
};

TEST_F(StatusPollOverSocketTest, ScriptedStatusesReachTheFileThePageAndTheMenu) {
  testing::FakeDaemonSocket daemon;
  // One reply for each of the two polls, in order: a full status with a pending removal, then an
  // error.
  daemon.serve({
      {{R"({"should_block":true,"energy":3,"blocked_domains":["news.example"],)"
        R"("blocked_ips":["192.0.2.7"],"auth_token":"secret-token","block_reason":"always_block",)"
        R"("removal":{"state":"pending","launch":"L1","launch_order":5,"seq":2,)"
        R"("account":"42","action_id":9,"expires_at":1700000000,"origin":"in_app"}})"
        "\n"}},
      {{R"({"error":"unauthorized"})"
        "\n"}},
  });
  makeController(daemon.path());

  pollOnce();
  const std::string file = AppGroupContainer::forHome(home_) + "/block_state.json";
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Both sides are parsed so that key order and spacing do not matter. Lists the reply left out
  // are written as empty arrays.
  EXPECT_EQ(Json::parse(SharedBlockState::read(AppGroupContainer::forHome(home_)).encode()),
            Json::parse(R"({"shouldBlock":true,"blockedDomains":["news.example"],)"
                        R"("blockedIPs":["192.0.2.7"],"autoTrackDomains":[],)"
                        R"("meteredIPPrefixes":[],"meteredDomains":[],)"
                        R"("authToken":"secret-token","blockReason":"always_block"})"));
  // Compared as exact text, so key order and number format count here: the whole number in
  // expires_at comes out as 1700000000.0.
  EXPECT_EQ(RemovalPageState::make(removal_->shell(), false).dump(),
            R"({"account":"42","actionId":9,"expiresAt":1700000000.0,"filterRemovable":false,)"
            R"("origin":"in_app","queueError":null,"requesting":false,"schema":1,)"
            R"("state":"pending"})");
  EXPECT_EQ(menu_->status, "block");
  // The reply names no task, so there is no entry for tag 102.
  EXPECT_EQ(menu_->lines,
            (std::map<int, std::string>{{100, "Blocking: Active (3.00 Coins)"},
                                        {101, "Reason: Fully blocked"},
                                        {103, "Removal: asked for, waiting for the cooldown"}}));

  pollOnce(); // an error reply is a failed poll
  EXPECT_EQ(menu_->status, "unknown");
  // The full comparison shows that the reason and removal lines went away too. No grace period was
  // started, so the text is "unreachable" and not "starting".
  EXPECT_EQ(menu_->lines, (std::map<int, std::string>{{100, "Blocking service unreachable"}}));
  // The pending removal from the first poll must not be shown as current once the daemon has
  // failed to answer properly.
  EXPECT_EQ(RemovalPageState::stateWord(removal_->shell()), "unavailable");
  EXPECT_TRUE(SharedBlockState::read(AppGroupContainer::forHome(home_)).shouldBlock)
      << "a failed poll leaves the shared file alone";

  const auto requests = daemon.requests();
  // Fatal on a mismatch because the next line indexes into the list. Two requests also mean that
  // the error reply led to no retry within the poll.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Json::parse(requests[0])["type"], "get_status");
}

} // namespace
} // namespace qm
