// The installed system on a small file system of its own that holds
// /Library, /var/tmp and the users' homes, as a one-partition machine does,
// while an ordinary user (uid 1001) takes every free inode of it and holds
// them for three lease lengths: blocked.example stays refused throughout, a
// site the policy adds meanwhile is refused within 10 s of the change, each
// look paired with one at a site no policy lists that must answer, and
// once the inodes are freed the daemon's files are whole and nothing partial
// is left beside them.

#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/SiteReach.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readText;
using testing::runCommand;
using testing::waitFor;

constexpr const char *innerVariable = "QM_INODE_SHORTAGE_TEST_INNER";
const std::string systemSteps = std::string(QM_SOURCE_DIR) + "/tests/support/sandbox-system.sh";
const std::string stateDir = "/Library/Application Support/Quillmarch";
const std::string filterState = stateDir + "/filter_state.json";
const std::string filterUnit = "com.corvanta.QuillmarchMac.Sievelark.service";
// The stand-in internet's sites (tests/support/sandbox-system.sh).
const std::string allowedAddress = "198.51.100.10";
const std::string blockedAddress = "198.51.100.20";
constexpr uid_t user = 1001;
// Three lease lengths of the filter's state.
constexpr int holdSeconds = 3 * 60;
constexpr int changeAtSecond = 20;
constexpr int changeWithinSeconds = 10;

json policy(const std::vector<std::string> &blockedDomains) {
  json frame = fakes::FakeBackend::defaultBlockingState();
  frame["should_block"] = true;
  frame["blocked_domains"] = blockedDomains;
  return frame;
}

using testing::reach;
using testing::refused;

std::uint64_t freeInodes(const std::string &path) {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 ? info.f_ffree : ~0ULL;
}

std::string logs() {
  return "daemon log:\n" + readText("/var/log/quillmarch-daemon.log").value_or("(none)") +
         "\ncontent filter log:\n" +
         readText("/var/log/qm-services/" + filterUnit + ".log").value_or("(none)");
}

TEST(InodeShortageTest, AUserHoldingEveryInodeNeitherOpensTheFilterNorStallsAChange) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  fakes::FakeBackend backend;
  backend.serveActiveAccount(policy({"blocked.example"}));
  // One small file system for /Library, /var/tmp and /home, its inodes few
  // enough for a user to take them all in a moment.
  const std::string smallFileSystem =
      "mkdir -p /run/qm-small && mount -t tmpfs -o mode=0755,size=2g,nr_inodes=4000 qm-small "
      "/run/qm-small && mkdir -p /run/qm-small/Library /run/qm-small/tmp /run/qm-small/home && "
      "chmod 1777 /run/qm-small/tmp && mount --bind /run/qm-small/Library /Library && "
      "mount --bind /run/qm-small/tmp /var/tmp && mount --bind /run/qm-small/home /home && "
      "mkdir -p /home/user1001 && chown 1001:1001 /home/user1001";
  const auto up =
      runCommand({"bash", "-c",
                  ". \"$0\" && qm_private_system_folders && { " + smallFileSystem +
                      "; } && qm_stand_in_internet " + testing::shellQuoted(QM_STAND_IN_SERVERS) +
                      " && qm_backend_url " + testing::shellQuoted(backend.baseURL()) +
                      " && qm_sign_in && qm_install " + testing::shellQuoted(QM_BUILD_DIR),
                  systemSteps});
  ASSERT_EQ(up.exitStatus, 0) << up.output;
  ASSERT_TRUE(waitFor(30, [] {
    return readText(filterState).value_or("").find("\"" + blockedAddress + "\"") !=
           std::string::npos;
  })) << logs();
  ASSERT_TRUE(refused(reach(blockedAddress))) << logs();
  ASSERT_EQ(reach(allowedAddress), "answered: hello from " + allowedAddress + ":80\n") << logs();
  ASSERT_TRUE(backend.events().waitForConnections(1, std::chrono::seconds(20))) << logs();

  // The user's files: empty ones, made until the file system has no inode
  // left, then held, and any inode freed meanwhile taken too. The shell makes
  // them itself and waits on a pipe of its own, so it needs no process; its
  // report and pipe are made first, since no file can be made after.
  const std::string hold = "/var/tmp/hold";
  const std::string report = "/home/user1001/report";
  std::vector<std::string> during;
  // Each look at a refused site is paired with one at the steady site.
  std::vector<bool> standInDuring;
  std::optional<int> changeRefusedAfter;
  {
    testing::AppProcess filling(
        {"/bin/bash", "-c",
         "echo filling >" + report + " && mkdir -p " + hold + " && cd " + hold +
             " && mkfifo wait && exec 9<>wait && i=0 && while : >f$i 2>/dev/null; do "
             "i=$((i+1)); done; echo full $i >" +
             report + "; while :; do : >f$i 2>/dev/null && i=$((i+1)); read -t 0.2 -u 9; done"},
        user, "/home/user1001");
    const bool full =
        waitFor(60, [&] { return readText(report).value_or("").starts_with("full "); });
    ASSERT_TRUE(full) << "the user took no inodes";
    EXPECT_EQ(freeInodes("/var/tmp"), 0u);
    const auto start = std::chrono::steady_clock::now();
    for (int second = 1; second <= holdSeconds; ++second) {
      during.push_back(reach(blockedAddress));
      standInDuring.push_back(testing::standInAnswers());
      if (second == changeAtSecond) {
        // allowed.example joins the policy while the inodes are held.
        const json changed = policy({"blocked.example", "allowed.example"});
        backend.on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(changed));
        backend.events().pushEnvelope("blocking_state_changed", changed, 2);
      }
      if (second > changeAtSecond && !changeRefusedAfter && refused(reach(allowedAddress)) &&
          testing::standInAnswers()) {
        changeRefusedAfter = second - changeAtSecond;
      }
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
    }
    EXPECT_TRUE(waitFor(5, [] { return freeInodes("/var/tmp") == 0; }))
        << "the inodes were not held throughout";
  }
  fs::remove_all(hold);

  for (std::size_t second = 0; second < during.size(); ++second) {
    EXPECT_TRUE(refused(during[second]))
        << "second " << second + 1 << " of the shortage: " << during[second] << "\n"
        << logs();
    EXPECT_TRUE(standInDuring[second])
        << "second " << second + 1 << " of the shortage: the stand-in internet did not answer";
  }
  ASSERT_TRUE(changeRefusedAfter) << "the added site was never refused\n" << logs();
  EXPECT_LE(*changeRefusedAfter, changeWithinSeconds) << logs();
  EXPECT_TRUE(refused(reach(allowedAddress))) << logs();
  EXPECT_TRUE(refused(reach(blockedAddress))) << logs();
  EXPECT_TRUE(testing::standInAnswers());

  // Whole files, and nothing half written beside them.
  for (const std::string name : {"filter_state.json", "state.json"}) {
    const json parsed = json::parse(readText(stateDir + "/" + name).value_or(""), nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << name << " is not whole";
  }
  for (const auto &entry : fs::directory_iterator(stateDir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left over: " << name;
    if (entry.is_regular_file() && name.ends_with(".json")) {
      const json parsed = json::parse(readText(entry.path()).value_or(""), nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << name << " is partial";
    }
  }
}

} // namespace
} // namespace qm
