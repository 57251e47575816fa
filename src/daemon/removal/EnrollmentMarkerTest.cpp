/*
 * Checks the enrollment rules against real files in a temporary folder: which state fields are
 * evidence, what a missing, damaged or unreadable state file means, and how the marker is written
 * and reported. The first two tests run tables of cases whose names appear in a failure. The last
 * ones cover the write itself, including links with no target, and the folder derived from a state
 * file path.
 */
#include "daemon/removal/EnrollmentMarker.h"

#include "daemon/removal/RemovalTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace qm {
namespace {

namespace fs = std::filesystem;

// The table puts unset, set but empty, and filled fields side by side. Only the filled ones may
// count, and each filled case sets a single field, so a check dropped from carriesEvidence for
// that field fails under its own name.
TEST(EnrollmentMarkerTest, EvidenceIsAnyCredentialDateOrPolicy) {
  const struct {
    const char *name;
    std::function<void(BlockingState &)> change;
    bool evidence;
  } cases[] = {
      {"fresh state", [](BlockingState &) {}, false},
      {"empty token", [](BlockingState &s) { s.authToken = ""; }, false},
      {"empty optional lists",
       [](BlockingState &s) {
         // These optionals hold a value, an empty list, so testing has_value alone would wrongly
         // give true.
         s.meteredDomains = BlockingState::List{};
         s.webSessions = std::vector<WebAutoTrackSessionState>{};
       },
       false},
      {"auth token", [](BlockingState &s) { s.authToken = "t"; }, true},
      {"device token", [](BlockingState &s) { s.deviceApiToken = "d"; }, true},
      {"device id", [](BlockingState &s) { s.deviceId = "i"; }, true},
      {"last sync", [](BlockingState &s) { s.lastSync = 1.0; }, true},
      {"account deleted", [](BlockingState &s) { s.accountDeletedAt = 1.0; }, true},
      {"blocked app", [](BlockingState &s) { s.blockedApps = {"a"}; }, true},
      {"situation metered", [](BlockingState &s) { s.situationMeteredApps = {{"a"}}; }, true},
      {"metered domain", [](BlockingState &s) { s.meteredDomains = {{"a.com"}}; }, true},
      {"web session only",
       [](BlockingState &s) { s.webSessions = std::vector<WebAutoTrackSessionState>(1); }, true},
  };
  for (const auto &c : cases) {
    // A new state for each case keeps one change from leaking into the next.
    BlockingState state;
    c.change(state);
    EXPECT_EQ(EnrollmentMarker::carriesEvidence(state), c.evidence) << c.name;
  }
}

TEST(EnrollmentMarkerTest, StateFileImpliesEnrollmentUnlessMissingOrEmpty) {
  RemovalTestDir dir;
  BlockingState withToken;
  withToken.authToken = "t";
  // A folder passes lstat but cannot be read as a file, which reaches the branch where reading
  // fails.
  fs::create_directory(dir.at("folder"));
  const struct {
    const char *name;
    std::string path;
    std::optional<bool> expected;
  } cases[] = {
      {"missing", dir.at("absent.json"), std::nullopt},
      {"corrupt", dir.write("corrupt.json", "{not json"), true},
      {"unreadable folder", dir.at("folder"), true},
      {"empty state", dir.write("empty.json", BlockingState().encode()), false},
      {"token", dir.write("token.json", withToken.encode()), true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(EnrollmentMarker::stateFileImpliesEnrollment(c.path), c.expected) << c.name;
  }
  // No marker exists in this test, so both answers come from the state file: absent gives
  // neverEnrolled, a token gives enrolled.
  EXPECT_EQ(EnrollmentMarker::status(dir.path(), dir.at("absent.json")),
            EnrollmentMarker::Status::neverEnrolled);
  EXPECT_EQ(EnrollmentMarker::status(dir.path(), dir.at("token.json")),
            EnrollmentMarker::Status::enrolled);
}

TEST(EnrollmentMarkerTest, RecordWritesOnceAndLogsOnce) {
  RemovalTestDir dir;
  std::vector<std::string> lines;
  const auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
  EXPECT_FALSE(EnrollmentMarker::markerPresent(dir.path()));
  EXPECT_FALSE(EnrollmentMarker::enrolledAt(dir.path()));
  EXPECT_TRUE(EnrollmentMarker::record(dir.path(), "set_auth_token", log));
  // The second call finds the marker and returns before logging, so its reason must not show up in
  // the lines compared below.
  EXPECT_FALSE(EnrollmentMarker::record(dir.path(), "set_device_token", log));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"removal: enrollment marker written (set_auth_token)"}));
  EXPECT_TRUE(EnrollmentMarker::markerPresent(dir.path()));
  EXPECT_TRUE(EnrollmentMarker::enrolledAt(dir.path()));
  // The state file is absent, so this answer rests on the marker alone.
  EXPECT_EQ(EnrollmentMarker::status(dir.path(), dir.at("absent.json")),
            EnrollmentMarker::Status::enrolled);
}

TEST(EnrollmentMarkerTest, FailedRecordIsLoggedForTheNextCaller) {
  RemovalTestDir dir;
  fs::create_symlink(dir.at("elsewhere"), dir.at("enrolled"));
  std::vector<std::string> lines;
  // A dangling link counts as present: lstat finds it.
  EXPECT_TRUE(EnrollmentMarker::markerPresent(dir.path()));
  // lstat describes the link itself, which is not a regular file, so there is no enrollment time
  // although the marker counts as present.
  EXPECT_FALSE(EnrollmentMarker::enrolledAt(dir.path()));

  // A state directory that is a dangling link: nothing can be created in it.
  fs::create_symlink(dir.at("nowhere"), dir.at("dangling"));
  // The marker path leads through a link whose target is missing, so lstat reports ENOENT,
  // markerPresent is false and record goes on to attempt the write.
  EXPECT_FALSE(EnrollmentMarker::record(dir.at("dangling"), "set_auth_token",
                                        [&lines](std::string_view l) { lines.emplace_back(l); }));
  ASSERT_EQ(lines.size(), 1u);
  // errno 2 is ENOENT, from the failed write. The reason is part of the line, so the log shows
  // which caller met the failure.
  EXPECT_EQ(lines[0], "ENFORCEMENT-HEALTH enrollment marker write FAILED errno=2 (set_auth_token); "
                      "retried on the next credential forward and at boot");
}

TEST(EnrollmentMarkerTest, StateDirIsTheStateFilesFolder) {
  EXPECT_EQ(
      EnrollmentMarker::resolvedStateDir("/Library/Application Support/Quillmarch/state.json"),
      "/Library/Application Support/Quillmarch");
  // A bare file name has an empty parent path, which must come back as no folder rather than as
  // "".
  EXPECT_EQ(EnrollmentMarker::resolvedStateDir("state.json"), std::nullopt);
}

} // namespace
} // namespace qm
