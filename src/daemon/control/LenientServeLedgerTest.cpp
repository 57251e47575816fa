#include "daemon/control/LenientServeLedger.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using json::Json;

Json lenientFrame() {
  Json status{{"web_metering_owner", "extension"}, {"should_block", false}};
  for (const char *key : {"blocked_domains", "blocked_apps", "blocked_ips", "auto_track_domains",
                          "auto_track_apps", "metered_domains", "metered_ip_prefixes"}) {
    status[key] = Json::array();
  }
  return status;
}

Json blockingFrame() {
  Json status = lenientFrame();
  status["should_block"] = true;
  return status;
}

Json hostRequest(const std::string &boot) {
  return Json{{"type", "get_status"}, {"host_boot_id", boot}};
}

Json removalStatus(const char *state) { return Json{{"removal", {{"state", state}}}}; }

TEST(LenientServeLedgerTest, LenientFrameNeedsEveryListEmptyNoBlockAndTheExtensionAsOwner) {
  EXPECT_TRUE(LenientServeLedger::isLenientFrame(lenientFrame()));
  const std::vector<std::pair<const char *, Json>> spoilers = {
      {"metered_ip_prefixes", Json(Json::value_t::discarded)},
      {"blocked_domains", Json::array({"a.example"})},
      {"auto_track_apps", Json(nullptr)},
      {"web_metering_owner", "daemon"},
      {"web_metering_owner", Json(Json::value_t::discarded)},
      {"should_block", true},
      {"should_block", 0},
  };
  for (const auto &[key, value] : spoilers) {
    Json status = lenientFrame();
    if (value.is_discarded()) {
      status.erase(key);
    } else {
      status[key] = value;
    }
    EXPECT_FALSE(LenientServeLedger::isLenientFrame(status)) << key << " " << value.dump();
  }
  EXPECT_FALSE(LenientServeLedger::isLenientFrame(Json::array()));
}

TEST(LenientServeLedgerTest, EvidenceWaitsForTheListeningDelay) {
  LenientServeLedger ledger;
  EXPECT_FALSE(ledger.hasEvidence(0, 100)) << "not listening yet";
  ledger.markListening(100);
  ledger.markListening(200); // set once
  EXPECT_FALSE(ledger.hasEvidence(0, 105.9));
  EXPECT_TRUE(ledger.hasEvidence(0, 106));
}

TEST(LenientServeLedgerTest, EveryLivePeerMustHaveBeenServedAQualifyingFrameSinceTheCommit) {
  LenientServeLedger ledger;
  ledger.markListening(0);
  const std::string host = "0123456789abcdefXYZW"; // recorded by its first 16 characters
  ledger.noteServed(hostRequest(host), blockingFrame(), 1000, 10, std::nullopt);
  EXPECT_FALSE(ledger.hasEvidence(900, 10));
  ledger.noteServed(hostRequest(host.substr(0, 16)), lenientFrame(), 1010, 11, std::nullopt);
  EXPECT_TRUE(ledger.hasEvidence(1010, 11));
  EXPECT_FALSE(ledger.hasEvidence(1010.5, 11));
  // A wall clock set back keeps the later qualifying time.
  ledger.noteServed(hostRequest(host), lenientFrame(), 500, 12, std::nullopt);
  EXPECT_TRUE(ledger.hasEvidence(1010, 12));

  // The app qualifies only with a committed or finishing removal shown.
  for (const char *state : {"none", "pending", "Committed"}) {
    ledger.noteServed(Json::object(), removalStatus(state), 1020, 13, "app-1");
    EXPECT_FALSE(ledger.hasEvidence(1010, 13)) << state;
  }
  ledger.noteServed(Json::object(), removalStatus("finishing"), 1020, 13, "app-1");
  EXPECT_TRUE(ledger.hasEvidence(1010, 13));
  ledger.noteServed(Json::object(), removalStatus("committed"), 1030, 14, "app-2");
  EXPECT_TRUE(ledger.hasEvidence(1010, 14));

  // A peer that stops polling stops counting 30 s after its last status.
  ledger.noteServed(hostRequest("late"), blockingFrame(), 1040, 20, std::nullopt);
  EXPECT_FALSE(ledger.hasEvidence(1010, 50));
  EXPECT_TRUE(ledger.hasEvidence(1010, 50.01));
}

TEST(LenientServeLedgerTest, NothingIsRecordedWithoutAPeerAndTheMapsAreCapped) {
  LenientServeLedger ledger;
  ledger.markListening(0);
  ledger.noteServed(hostRequest(""), blockingFrame(), 1000, 10, std::nullopt);
  ledger.noteServed(Json{{"host_boot_id", 7}}, blockingFrame(), 1000, 10, std::nullopt);
  EXPECT_TRUE(ledger.hasEvidence(900, 10));

  // 256 hosts without evidence, then one with: the 257th evicts the host seen
  // longest ago, so only the other 255 still stand in the way.
  for (int i = 0; i < 256; ++i) {
    ledger.noteServed(hostRequest("h" + std::to_string(i)), blockingFrame(), 1000, 10 + i * 0.01,
                      std::nullopt);
  }
  for (int i = 1; i < 256; ++i) {
    ledger.noteServed(hostRequest("h" + std::to_string(i)), lenientFrame(), 1000, 13, std::nullopt);
  }
  EXPECT_FALSE(ledger.hasEvidence(900, 13)) << "h0 still lacks evidence";
  ledger.noteServed(hostRequest("new"), lenientFrame(), 1000, 13, std::nullopt);
  EXPECT_TRUE(ledger.hasEvidence(900, 13)) << "h0 was evicted";
}

} // namespace
} // namespace qm
