/*
 * Runs the boot decision on real files in a temporary folder and checks the three things it leaves
 * behind: the posture, the files on disk and the exact log lines. The fixture supplies a fixed
 * clock, a switchable ownership answer and a log that collects lines, so results can be compared
 * word for word. A table covers the kinds of marker; the tests after it cover an unprotected
 * marker, a flag that cannot be written, the enrollment marker and renaming twice at the same
 * second.
 */
#include "daemon/removal/RemovalBoot.h"

#include "daemon/core/BlockingState.h"
#include "daemon/removal/RemovalTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using Phase = RemovalMarker::Phase;

// The fraction is deliberate input for the truncation: the aside name must contain 1700000000, not
// a rounded-up 1700000001.
constexpr double kNow = 1700000000.75;

// For "prod" and "committed" this gives {"v":5,"flavour":"prod","phase":"committed"}, which
// decodes as a valid marker.
std::string marker(const char *flavour, const char *phase) {
  return std::string(R"({"v":5,"flavour":")") + flavour + R"(","phase":")" + phase + R"("})";
}

// The marker followed by spaces up to `size` bytes.
std::string padded(const std::string &text, std::size_t size) {
  // The text must not be longer than `size`, or the unsigned subtraction wraps round to a huge
  // count.
  return text + std::string(size - text.size(), ' ');
}

void plant(const std::string &path, const std::string &text) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the code under test reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// A prod installation in a temporary folder: "<dir>/Quillmarch" and its
// marker beside it.
class RemovalBootTest : public ::testing::Test {
protected:
  // Only the state folder is made here. The marker path, "<dir>/Quillmarch.removing", lies next to
  // that folder and starts out absent.
  void SetUp() override { fs::create_directory(stateDir()); }

  std::string stateDir() const { return dir_.at("Quillmarch"); }
  std::string markerPath() const { return stateDir() + ".removing"; }
  std::string flag() const { return RemovalBoot::flagPath(stateDir()); }

  RemovalBoot::Posture evaluate() {
    // No state.json exists unless a test writes one, so the enrollment step stays silent
    // elsewhere. The lambdas read the fixture's members when called, so a test can change
    // protected_ before evaluating.
    return RemovalBoot::evaluate(
        DaemonMode::prod, stateDir(), stateDir() + "/state.json", markerPath(),
        {[this](std::string_view line) { lines_.emplace_back(line); }, [] { return kNow; },
         [this](const std::string &) { return protected_; }});
  }
  std::string asidePath() const {
    // The renaming happens inside the test process, so its own pid is the one in the name.
    return markerPath() + ".invalid.1700000000." + std::to_string(::getpid());
  }

  RemovalTestDir dir_;
  std::vector<std::string> lines_;
  bool protected_ = true;
};

// Each case plants something at the marker path, sometimes with a flag already there, and
// evaluates once. The size cases sit on both sides of the limit: 262144 bytes still boots inert,
// while 262145 is invalid and moved aside. A folder or a link counts as absent, so neither is
// renamed and no line about the marker is logged.
TEST_F(RemovalBootTest, MarkersDecideThePosture) {
  const std::string moved = "; renamed aside to ";
  const struct {
    const char *name;
    std::function<void(const std::string &path)> plant;
    bool flagBefore;
    RemovalBoot::Posture posture;
    bool markerAside;
    bool flagAfter;
    std::vector<std::string> lines; // "%" stands for the marker path, "@" for the aside path
  } cases[] = {
      {"nothing",
       [](const std::string &) {},
       false,
       RemovalBoot::Posture::normal(),
       false,
       false,
       {}},
      {"stale flag",
       [](const std::string &) {},
       true,
       RemovalBoot::Posture::normal(),
       false,
       false,
       {"ENFORCEMENT-HEALTH removal-contract stale flag cleared at boot (no committed marker): "
        "enforcing normally"}},
      {"committed",
       [](const std::string &p) { plant(p, marker("prod", "committed")); },
       false,
       RemovalBoot::Posture::inert(Phase::committed),
       false,
       true,
       {"removal boot: committed marker (phase committed); removal-requested re-asserted; the "
        "engine boots INERT"}},
      {"removing",
       [](const std::string &p) { plant(p, marker("prod", "removing")); },
       true,
       RemovalBoot::Posture::inert(Phase::removing),
       false,
       true,
       {"removal boot: committed marker (phase removing); removal-requested re-asserted; the "
        "engine boots INERT"}},
      {"other flavour",
       [](const std::string &p) { plant(p, marker("dev", "committed")); },
       true,
       RemovalBoot::Posture::normal(),
       true,
       false,
       {"ENFORCEMENT-HEALTH removal boot: % is not a v5 prod marker; renamed aside to @; booting "
        "ENFORCING",
        "ENFORCEMENT-HEALTH removal-contract stale flag cleared at boot (no committed marker): "
        "enforcing normally"}},
      {"oversized",
       [](const std::string &p) { plant(p, padded(marker("prod", "committed"), 262145)); },
       false,
       RemovalBoot::Posture::normal(),
       true,
       false,
       {"ENFORCEMENT-HEALTH removal boot: % is not a v5 prod marker; renamed aside to @; booting "
        "ENFORCING"}},
      {"exactly the limit",
       [](const std::string &p) { plant(p, padded(marker("prod", "committed"), 262144)); },
       false,
       RemovalBoot::Posture::inert(Phase::committed),
       false,
       true,
       {"removal boot: committed marker (phase committed); removal-requested re-asserted; the "
        "engine boots INERT"}},
      {"folder",
       [](const std::string &p) { fs::create_directory(p); },
       true,
       RemovalBoot::Posture::normal(),
       false,
       false,
       {"ENFORCEMENT-HEALTH removal-contract stale flag cleared at boot (no committed marker): "
        "enforcing normally"}},
      {"link",
       [this](const std::string &p) {
         // The target is a valid marker, so only the refusal to follow links can give the normal
         // posture.
         fs::create_symlink(dir_.write("real", marker("prod", "committed")), p);
       },
       false,
       RemovalBoot::Posture::normal(),
       false,
       false,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // The cases share one folder, so everything an earlier case left must go. remove_all is needed
    // because one case plants a folder.
    fs::remove_all(markerPath());
    // The clock and pid are the same for every case, so a leftover aside file would push the next
    // rename to a different name.
    fs::remove(asidePath());
    fs::remove(flag());
    c.plant(markerPath());
    if (c.flagBefore) {
      dir_.write("Quillmarch/removal-requested", "");
    }
    EXPECT_EQ(evaluate(), c.posture);
    EXPECT_EQ(fs::exists(asidePath()), c.markerAside);
    // symlink_status does not follow links, so this asks whether anything at all is at the flag
    // path.
    EXPECT_EQ(fs::exists(fs::symlink_status(flag())), c.flagAfter);
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      // The real paths are known only at run time, so the first "%" and "@" of a line are filled
      // in here.
      if (auto at = line.find('%'); at != std::string::npos) {
        line.replace(at, 1, markerPath());
      }
      if (auto at = line.find('@'); at != std::string::npos) {
        line.replace(at, 1, asidePath());
      }
      expected.push_back(line);
    }
    // Comparing whole lists also fails on an extra line or a changed order.
    EXPECT_EQ(lines_, expected);
  }
}

TEST_F(RemovalBootTest, AnUnprotectedMarkerIsNotEvidenceAndStaysInPlace) {
  // The marker planted next is valid in every other way, so the ownership answer alone decides.
  protected_ = false;
  dir_.write("Quillmarch.removing", marker("prod", "committed"));
  dir_.write("Quillmarch/removal-requested", "");
  EXPECT_EQ(evaluate(), RemovalBoot::Posture::normal());
  EXPECT_TRUE(fs::exists(markerPath()));
  // A marker that is not accepted does not keep the flag either.
  EXPECT_FALSE(fs::exists(flag()));
  // One line for the marker and one for the cleared flag.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "ENFORCEMENT-HEALTH removal boot: " + markerPath() +
                           " is not protected (it must be a regular file owned by root, in folders "
                           "only root can change); left in place, not evidence; booting ENFORCING");
}

TEST_F(RemovalBootTest, AFlagThatCannotBeWrittenStillBootsInert) {
  dir_.write("Quillmarch.removing", marker("prod", "removing"));
  // A link at the flag path makes the write fail with ELOOP. The later clearing step sees no
  // regular file there, so it adds no second line.
  fs::create_symlink(dir_.at("elsewhere"), flag());
  // The failed write must not bring enforcement back: the marker is valid, so the posture stays
  // inert.
  EXPECT_EQ(evaluate(), RemovalBoot::Posture::inert(Phase::removing));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "ENFORCEMENT-HEALTH removal boot: committed marker (phase removing) but "
                        "removal-requested could NOT be re-asserted errno=" +
                        std::to_string(ELOOP) + "; the engine boots INERT"}));
}

TEST_F(RemovalBootTest, AStateWithATokenRecordsEnrollmentOnce) {
  BlockingState state;
  state.authToken = "token";
  dir_.write("Quillmarch/state.json", state.encode());
  evaluate();
  // The second boot finds the enrollment marker and skips the state file, so one line in total is
  // expected.
  evaluate();
  EXPECT_EQ(lines_, (std::vector<std::string>{"removal: enrollment marker written (boot: "
                                              "state.json carries enrollment evidence)"}));
  EXPECT_TRUE(fs::exists(stateDir() + "/enrolled"));
}

TEST_F(RemovalBootTest, RenamingAsideNeverReplacesAnEarlierFile) {
  // The text is no marker at all; renaming does not look at the content, which here only tells the
  // two files apart.
  dir_.write("Quillmarch.removing", "first");
  const auto first = RemovalBoot::renameInvalidMarkerAside(markerPath(), kNow);
  dir_.write("Quillmarch.removing", "second");
  // The same second and the same pid ask for the same name, which is taken, so a different one
  // must be chosen.
  const auto second = RemovalBoot::renameInvalidMarkerAside(markerPath(), kNow);
  ASSERT_TRUE(first.movedTo && second.movedTo);
  EXPECT_EQ(*first.movedTo, asidePath());
  EXPECT_NE(*second.movedTo, *first.movedTo);
  // The first file still has its own content, so the second rename did not overwrite it.
  EXPECT_EQ(RemovalTestDir::read(*first.movedTo), "first");
  // Both files have been moved away, so a third call has nothing to rename and must pass on
  // ENOENT.
  const auto failed = RemovalBoot::renameInvalidMarkerAside(markerPath(), kNow);
  EXPECT_FALSE(failed.movedTo);
  EXPECT_EQ(failed.error, ENOENT);
}

} // namespace
} // namespace qm
