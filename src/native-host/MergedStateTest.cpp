/*
 * Checks how the file's state and the daemon view combine into one frame, and how tolerant each
 * parser is. The merge tests build their inputs in memory and call mergeState directly, looking at
 * the JSON where an absent key matters. The file test writes real files into a temporary folder
 * and reads them back.
 */
#include "native-host/MergedState.h"

#include "support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>

namespace qm::nativehost {
namespace {

// Sets a reason even when shouldBlock is false, so a test can see that the merge drops it.
BlockState fileState(bool shouldBlock, std::vector<std::string> domains) {
  BlockState state;
  state.shouldBlock = shouldBlock;
  state.blockedDomains = std::move(domains);
  state.blockReason = "focus";
  return state;
}

// The repeated "b.com" shows that the list is also sorted and made distinct.
TEST(MergedStateTest, BlockingListsComeFromTheFileOnlyWhileItBlocks) {
  const auto blocking = mergeState(fileState(true, {"b.com", "a.com", "b.com"}), {}, false);
  EXPECT_EQ(blocking.blockedDomains, (std::vector<std::string>{"a.com", "b.com"}));
  EXPECT_EQ(blocking.blockReason, "focus");
  const auto idle = mergeState(fileState(false, {"a.com", "b.com", "c.com"}), {}, false);
  EXPECT_TRUE(idle.blockedDomains.empty());
  EXPECT_EQ(idle.blockReason, std::nullopt);
}

TEST(MergedStateTest, TheEndpointNeedsAllThreeKeysAndLosesItsTokenWhenTheDaemonMeters) {
  BlockState file;
  file.apiBaseUrl = "https://api.example";
  file.authToken = "secret";
  // The key is present but the list is empty, which must count like a missing key.
  file.autoTrackDomains = std::vector<std::string>{};
  EXPECT_TRUE(mergeState(file, {}, false).endpoints.empty());
  file.autoTrackDomains = std::vector<std::string>{"y.com", "x.com"};
  EXPECT_EQ(mergeState(file, {}, false).endpoints.at(0).authToken, "secret");
  CachedDaemonView daemon;
  daemon.webMeteringOwner = "daemon";
  const auto state = mergeState(file, daemon, false);
  // The endpoint itself stays and only its token is blanked, so the tracked domains still reach
  // the extension.
  EXPECT_EQ(state.endpoints.at(0).authToken, "");
  EXPECT_EQ(state.endpoints.at(0).autoTrackDomains, (std::vector<std::string>{"x.com", "y.com"}));
}

TEST(MergedStateTest, UnreachableAndOffDaemons) {
  BlockState file = fileState(true, {"a.com"});
  file.apiBaseUrl = "u";
  file.authToken = "t";
  file.autoTrackDomains = std::vector<std::string>{"m.com"};
  // Holds a stopped domain although it is not reachable, so the missing key below proves that
  // stale entries are held back.
  CachedDaemonView unreachable{8080, "extension", false, {{"s.com", "h", "stop"}}};
  const auto away = mergeState(file, unreachable, false);
  EXPECT_FALSE(away.webConfigAvailable);
  EXPECT_EQ(away.meteredProxyPort, 8080);
  EXPECT_FALSE(away.toJson().contains("stoppedDomains"));

  const auto off = mergeState(file, unreachable, true);
  EXPECT_TRUE(off.daemonUnavailable);
  EXPECT_FALSE(off.shouldBlock);
  EXPECT_TRUE(off.blockedDomains.empty());
  // Off gives an empty array where unreachable gave no key at all, from the same file and view.
  EXPECT_EQ(off.toJson()["stoppedDomains"], json::Json::array());
  EXPECT_EQ(off.endpoints.size(), 1u);
  EXPECT_EQ(off.autoTrackDomains, (std::vector<std::string>{"m.com"}));
}

// Of the five elements, the one with an empty hold and the bare string are dropped. "Depletion"
// and 5 are no reason to drop an element; they turn into "stop".
TEST(MergedStateTest, StoppedDomainsParse) {
  const auto value = json::parse(R"([
    {"domain":"b.com","hold":"h1","cause":"depletion"},
    {"domain":"a.com","hold":"h2","cause":"Depletion"},
    {"domain":"c.com","hold":""},
    {"domain":"d.com","hold":"h3","cause":5},
    "junk"])");
  const auto parsed = StoppedDomain::parse(&*value);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0], (StoppedDomain{"a.com", "h2", "stop"}));
  EXPECT_EQ(parsed[1], (StoppedDomain{"b.com", "h1", "depletion"}));
  EXPECT_EQ(parsed[2], (StoppedDomain{"d.com", "h3", "stop"}));
}

TEST(MergedStateTest, TheFileViewIsStrictAndBounded) {
  testing::TempDir dir;
  // Replaces the same file on each call, then reads it back. The temporary stream is destroyed at
  // the end of its statement, so the text is flushed before the read.
  const auto write = [&](const std::string &text) {
    std::ofstream(dir / "block_state.json") << text;
    return BlockState::readFile("block_state.json", dir.path().string());
  };
  EXPECT_TRUE(write(R"({"shouldBlock":true,"blockedDomains":["a"],"extra":1})").shouldBlock);
  // Compared with the whole default state, so shouldBlock must fall back to false although the
  // file gave a valid true.
  EXPECT_EQ(write(R"({"shouldBlock":true})"), BlockState{});
  EXPECT_EQ(write(R"({"shouldBlock":true,"blockedDomains":["a"],"authToken":5})"), BlockState{});
  EXPECT_EQ(write("not json"), BlockState{});
  EXPECT_EQ(BlockState::readFile("block_state.json", std::nullopt), BlockState{});
}

} // namespace
} // namespace qm::nativehost
