// The native host as a browser runs it: frames on its standard input and
// output, a fake control socket and an app-group container of the test's own.

#include "base/files/Descriptor.h"
#include "platform/linux/LinuxClocks.h"
#include "support/FakeControlSocket.h"
#include "support/HostPipes.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

// A status reply with a lease live for the next minute.
std::string liveStatus(const std::string &extra = "") {
  // The lease is given as a boot id together with an uptime, because an uptime only means
  // something within the boot that counted it. Both come from the running machine's own clocks, so
  // the end lies 60,000,000,000 ns (60 s) after this call.
  const auto clocks = platform::LinuxClocks::shared();
  json::Json status = {{"web_metering_owner", "extension"},
                       {"metered_proxy_port", 4100},
                       {"lease_boot_session_uuid", clocks->bootSessionId().value_or("")},
                       {"lease_until_uptime_ns", clocks->uptimeNs() + 60'000'000'000ULL}};
  if (!extra.empty()) {
    status.update(json::parse(extra).value());
  }
  return json::compact(status);
}

// One test's private directory and the paths the host is started with. `dir` must stay the first
// member: the others are built from it in declaration order. Nothing listens on `socket` until a
// test binds it, so a test without a daemon runs the host against a missing socket.
struct Harness {
  testing::TempDir dir;
  std::string socket = dir / "daemon.sock";
  std::string container = dir / "container";
  std::string unitFile = dir / "com.corvanta.daemon.service";

  Harness() {
    fs::create_directories(container);
    std::ofstream(unitFile) << "[Unit]\n";
  }
  void writeState(const std::string &text) const {
    std::ofstream(container + "/block_state.json") << text;
  }
  testing::HostPipes start(const std::string &program = QM_NATIVE_HOST_HARNESS_PATH) const {
    return testing::HostPipes({program, socket, container, unitFile, dir / "Applications"});
  }
};

TEST(NativeHostHarnessTest, StartUpOrderThenFramesOnlyOnChange) {
  Harness harness;
  harness.writeState(R"({"shouldBlock":true,"blockedDomains":["b.com","a.com"]})");
  // Listening before the host starts, so that the start-up poll is already answered and the first
  // state frame can carry port 4100.
  testing::FakeControlSocket daemon(
      harness.socket, [](const std::string &) { return std::optional<std::string>(liveStatus()); });
  auto host = harness.start();
  const auto state = host.nextFrame(5);
  ASSERT_TRUE(state);
  // A state frame is recognised by having no `type`; heartbeat and setup frames carry one.
  EXPECT_FALSE(state->contains("type"));
  // The file lists b.com first, yet the frame is expected sorted. That is why the reordered list
  // written below counts as the same content.
  EXPECT_EQ((*state)["blockedDomains"], json::Json({"a.com", "b.com"}));
  EXPECT_EQ((*state)["webConfigAvailable"], true);
  EXPECT_EQ((*state)["meteredProxyPort"], 4100);
  EXPECT_EQ(host.nextFrame(5)->value("type", ""), "heartbeat");
  const auto setup = host.nextFrame(5);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->value("type", ""), "setup");
  EXPECT_EQ((*setup)["setup"]["daemonReachable"], true);

  // The same content again: the next setup frames come, no state frame.
  harness.writeState(R"({"shouldBlock":true,"blockedDomains":["a.com","b.com"]})");
  for (int i = 0; i < 2; ++i) {
    const auto frame = host.nextFrame(5);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->contains("type")) << frame->dump();
  }
  harness.writeState(R"({"shouldBlock":false,"blockedDomains":["a.com"]})");
  const auto changed = host.nextOfType("", 5);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["shouldBlock"], false);
  // The first request received is the start-up poll; later polls follow it in the list.
  const auto request = json::parse(daemon.requests().at(0)).value();
  EXPECT_EQ(request["type"], "get_status");
  EXPECT_EQ(request["host_boot_id"].get<std::string>().size(), 8u);
}

TEST(NativeHostHarnessTest, FrameLengthsEndTheHostOnlyOutsideTheirRange) {
  Harness harness;
  // Encodes the length as four bytes, lowest first: 1,000,000 is 0x000F4240 and becomes 40 42 0F
  // 00.
  const auto header = [](std::uint32_t length) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    return bytes;
  };
  // The nearest lengths outside the accepted range on either side. Only the header is sent, so the
  // host has to end on the length alone, without waiting for a body.
  for (const std::uint32_t length : {0u, 1'000'000u}) {
    auto host = harness.start();
    ASSERT_TRUE(host.nextFrame(5));
    host.writeBytes(header(length));
    EXPECT_EQ(host.exitWithin(5), 0) << length;
  }
  auto host = harness.start();
  ASSERT_TRUE(host.nextFrame(5));
  // 999,999 bytes, split across writes, then requests that are not objects.
  std::string body = R"({"type":"ignored","pad":")";
  // The 2 leaves room for the closing quote and brace: the opening text is 25 bytes, so 999,972
  // fillers bring the body to exactly 999,999.
  body += std::string(999'999 - body.size() - 2, 'x') + "\"}";
  const std::string frame = NativeMessaging::frame(body);
  // Three bytes cut the four-byte length header itself, so the host has to hold a partial header
  // until the rest arrives.
  host.writeBytes(frame.substr(0, 3));
  host.writeBytes(frame.substr(3));
  host.send(json::Json::array({1, 2}));
  host.send({{"type", 5}});
  // Shows the host outlived everything sent before it. Without a nonce or dest it is answered with
  // an error, so no daemon is needed here.
  host.send({{"type", "mint_capability"}, {"request_id", "after"}});
  const auto answer = host.nextOfType("mint_capability_result", 10);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["request_id"], "after");
  EXPECT_EQ((*answer)["error"], "missing nonce or dest");
  host.closeInput();
  EXPECT_EQ(host.exitWithin(5), 0);
}

TEST(NativeHostHarnessTest, ThreeRefusalsShowThePeerDenied) {
  Harness harness;
  testing::FakeControlSocket daemon(harness.socket, [](const std::string &) {
    return std::optional<std::string>(R"({"error":"unauthorized"})");
  });
  auto host = harness.start();
  std::vector<bool> denied;
  // Refusals run one ahead of setup frames: the frames follow refusals 2, 3 and 4, so the flag
  // turns true at the second frame.
  for (int i = 0; i < 3; ++i) {
    const auto setup = host.nextOfType("setup", 5);
    ASSERT_TRUE(setup);
    denied.push_back((*setup)["setup"]["daemonPeerDenied"].get<bool>());
  }
  // The first refusal was the start-up poll, which sends no setup frame.
  EXPECT_EQ(denied, (std::vector<bool>{false, true, true}));
}

TEST(NativeHostHarnessTest, SeqBookkeepingReachesTheShutdownRelay) {
  Harness harness;
  testing::FakeControlSocket daemon(harness.socket, [](const std::string &request) {
    return std::optional<std::string>(
        request.find("get_status") != std::string::npos ? liveStatus() : std::string("{}"));
  });
  auto host = harness.start();
  ASSERT_TRUE(host.nextFrame(5));
  host.send(
      {{"type", "metered_open_set"}, {"instance", "tab-set"}, {"seq", 7}, {"parents", {"a.com"}}});
  // A lower seq arriving late must not pull the remembered one back: 7, then 5, still has to end
  // as `maxSeq` 7.
  host.send({{"type", "metered_open_set"}, {"instance", "tab-set"}, {"seq", 5}});
  host.closeInput();
  // Reading the requests only after the exit means the host can add no more to them.
  ASSERT_EQ(host.exitWithin(5), 0);
  std::vector<json::Json> gone;
  for (const auto &line : daemon.requests()) {
    auto request = json::parse(line).value();
    if (request["type"] == "metered_sensor_gone") {
      gone.push_back(request);
    }
  }
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["instance"], "tab-set");
  EXPECT_EQ(gone[0]["maxSeq"], 7);
}

TEST(NativeHostHarnessTest, MintsBeyondTheInFlightCapAreRefusedAtOnce) {
  Harness harness;
  // A daemon that takes connections into its backlog and never answers.
  files::Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `copy` writes no terminator; the zeroed address and the byte held back supply it.
  harness.socket.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // The backlog must hold all the pending mints as well as the host's own polls; if it filled up,
  // connecting would block instead of leaving a request in flight.
  ASSERT_EQ(::listen(listener.get(), 128), 0);
  auto host = harness.start();
  ASSERT_TRUE(host.nextFrame(5));
  // Ids run from 0 to 48. With nothing answered, the first 48 stay in flight and the 49th, id 48,
  // is the first to get a result.
  for (int i = 0; i < 49; ++i) {
    host.send({{"type", "mint_capability"}, {"request_id", i}, {"nonce", "n"}, {"dest", "d:443"}});
  }
  const auto first = host.nextOfType("mint_capability_result", 3);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["request_id"], 48);
  EXPECT_EQ((*first)["ok"], false);
  // The missing `error` tells this refusal from the one for a request lacking its nonce or dest.
  EXPECT_FALSE(first->contains("error"));
  listener.reset();
}

TEST(NativeHostHarnessTest, ReplacingOrDeletingTheExecutableEndsTheHost) {
  for (const bool replace : {true, false}) {
    // A new directory for each pass, since `copy_file` fails when its destination already exists.
    Harness harness;
    const std::string program = harness.dir / "host";
    fs::copy_file(QM_NATIVE_HOST_HARNESS_PATH, program);
    fs::permissions(program, fs::perms(0755));
    auto host = harness.start(program);
    ASSERT_TRUE(host.nextFrame(5));
    if (replace) {
      fs::copy_file(QM_NATIVE_HOST_HARNESS_PATH, harness.dir / "host.new");
      // Renaming puts a new file at the path while the running host keeps its old one; writing
      // into a running executable would be refused by the system.
      fs::rename(harness.dir / "host.new", program);
    } else {
      fs::remove(program);
    }
    EXPECT_EQ(host.exitWithin(6), 0) << replace;
    // The same message is expected in both passes, so a deleted executable is also reported as
    // replaced.
    EXPECT_NE(host.errors().find("QuillmarchNativeHost: executable at " + program +
                                 " was replaced; exiting so the browser respawns the new host "
                                 "(#6719)\n"),
              std::string::npos)
        << host.errors();
  }
}

} // namespace
} // namespace qm
