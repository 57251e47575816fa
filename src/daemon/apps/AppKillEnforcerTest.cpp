/*
 * Pins down two things: which processes are chosen for killing, and what is signalled and logged
 * once they are chosen. The decision tests are tables of literal inputs fed to static functions.
 * The signalling tests share a fixture whose environment points at a fake process table and
 * gathers log lines in a vector, so a test adds processes, passes candidates and then compares the
 * signals sent with the exact text logged. A candidate and the table must agree on the start time,
 * which is how a recycled pid is told apart.
 */
#include "daemon/apps/AppKillEnforcer.h"
#include "platform/fakes/FakeProcessTable.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace qm {
namespace {

using Kind = KillDecisionContext::Kind;
using Chain = std::vector<std::string>;

// Each row calls shouldKillProcess once. Rows that differ in one respect isolate one rule: the
// first two share apps, chain and executable, so only the kind explains why Finder is killed under
// blacklist and spared under autoTrack.
TEST(AppKillEnforcerDecisionTest, ChoosesByModeChainAndProtection) {
  struct Case {
    const char *what;
    Kind kind;
    std::set<std::string> apps;
    // Bundle identifiers from the innermost outwards: with both com.inner and com.outer listed,
    // the chain {com.inner, com.outer} must yield com.inner.
    Chain chain;
    std::string exe;
    // The listed identifier that caused the kill, or nullopt when the process must be left
    // running.
    std::optional<std::string> match;
  };
  const Case cases[] = {
      {"blacklist kills even a protected app",
       Kind::blacklist,
       {"com.apple.finder"},
       {"com.apple.finder"},
       "Finder",
       "com.apple.finder"},
      {"auto-track never kills a protected app",
       Kind::autoTrack,
       {"com.apple.finder"},
       {"com.apple.finder"},
       "Finder",
       std::nullopt},
      {"nested in a protected bundle",
       Kind::autoTrack,
       {"com.example.helper"},
       {"com.example.helper", "com.apple.Terminal"},
       "helper",
       std::nullopt},
      {"named under a protected bundle",
       Kind::autoTrack,
       {"com.apple.dock.extra"},
       {"com.apple.dock.extra"},
       "extra",
       std::nullopt},
      {"a protected prefix without the dot",
       Kind::autoTrack,
       {"com.apple.dockx"},
       {"com.apple.dockx"},
       "dockx",
       "com.apple.dockx"},
      {"protected executable name",
       Kind::autoTrack,
       {"com.example.app"},
       {"com.example.app"},
       "gnome-shell",
       std::nullopt},
      {"auto-track needs a bundle", Kind::autoTrack, {"game"}, {}, "game", std::nullopt},
      {"blacklist by executable name", Kind::blacklist, {"game"}, {}, "game", "game"},
      {"innermost listed identifier wins",
       Kind::blacklist,
       {"com.outer", "com.inner"},
       {"com.inner", "com.outer"},
       "inner",
       "com.inner"},
      {"chain before executable name",
       Kind::blacklist,
       {"game", "com.outer"},
       {"com.inner", "com.outer"},
       "game",
       "com.outer"},
      {"case-sensitive", Kind::blacklist, {"Game"}, {}, "game", std::nullopt},
      {"auto-track plain match",
       Kind::autoTrack,
       {"org.mozilla.firefox"},
       {"org.mozilla.firefox"},
       "firefox",
       "org.mozilla.firefox"},
  };
  // The row's text is printed on failure, since the compared values alone would not tell which
  // rule broke.
  for (const auto &c : cases) {
    EXPECT_EQ(AppKillEnforcer::shouldKillProcess(c.chain, c.exe, {c.apps, c.kind}), c.match)
        << c.what;
  }
}

// An identifier matches when it equals an entry or continues it after a dot. So
// com.apple.dock.helper matches com.apple.dock, com.apple.dockhelper does not, and the shorter
// com.apple does not match either. The dot alone is enough, as the row com.apple.dock. shows.
TEST(AppKillEnforcerDecisionTest, SubBundleRule) {
  const std::set<std::string> set = {"com.apple.dock", "org.gnome.Shell"};
  const std::pair<const char *, bool> cases[] = {
      {"com.apple.dock", true},  {"com.apple.dock.helper", true}, {"com.apple.dockhelper", false},
      {"com.apple", false},      {"org.gnome.Shell.Ext", true},   {"", false},
      {"com.apple.dock.", true},
  };
  for (const auto &[id, matches] : cases) {
    EXPECT_EQ(AppKillEnforcer::matchesWithSubBundles(id, set), matches) << id;
  }
}

// The daemon's own identifiers and names must be a subset of the protected ones; an entry added to
// the own sets but not to the protected ones fails here by name.
TEST(AppKillEnforcerDecisionTest, ProtectedSetsHoldTheOwnSets) {
  for (const auto &id : AppKillEnforcer::quillmarchBundleIds()) {
    EXPECT_TRUE(AppKillEnforcer::protectedBundleIds().contains(id)) << id;
  }
  for (const auto &name : AppKillEnforcer::quillmarchExecutableNames()) {
    EXPECT_TRUE(AppKillEnforcer::protectedExecutableNames().contains(name)) << name;
  }
  EXPECT_TRUE(AppKillEnforcer::protectedExecutableNames().contains("systemd"));
  EXPECT_TRUE(AppKillEnforcer::protectedExecutableNames().contains("quillmarch-daemon"));
}

class KillReportingSignalledTest : public ::testing::Test {
protected:
  void SetUp() override {
    env.processes = processes;
    env.log = [this](std::string_view line) { lines.emplace_back(line); };
  }

  // A blacklist candidate without bundle identifiers, so the log falls back to the executable name
  // "game" for the innermost entry. The start time must equal the one given to the process table,
  // or the candidate counts as recycled.
  static Candidate candidate(std::int32_t pid, std::uint64_t startedAt, std::string id = "game") {
    return Candidate{pid, id, std::nullopt, {}, "game", Kind::blacklist, startedAt, std::nullopt};
  }

  std::shared_ptr<platform::FakeProcessTable> processes =
      std::make_shared<platform::FakeProcessTable>();
  AppKillEnforcer::Env env;
  std::vector<std::string> lines;
};

TEST_F(KillReportingSignalledTest, RefusesProtectedPidsAndSkipsUnconfirmedOnes) {
  // The start time equals the candidate's 5, so the refusal can come only from the pid and not
  // from a mismatch.
  processes->add(1, "/sbin/init", 5);
  // Start time 7 matches too; what sets this process apart is that it is added with the table's
  // selfGroup.
  processes->add(300, "/usr/bin/game", 7, processes->selfGroup);
  processes->add(400, "/usr/bin/game", 9);  // recycled: another start time now
  processes->add(500, "/usr/bin/game", 11); // start time unknown at enumeration
  processes->add(600, "/usr/bin/game", 13); // the signal fails
  // EPERM is the errno 1 that the last expected line reports.
  processes->failSignalsTo(600, EPERM);
  // Pid 700 is not in the table at all, which must read the same as a recycled pid. Pid 500
  // carries start time 0, which does not confirm the process that started at 11.
  const std::vector<Candidate> input = {candidate(1, 5),   candidate(processes->self, 1),
                                        candidate(300, 7), candidate(400, 8),
                                        candidate(500, 0), candidate(700, 15),
                                        candidate(600, 13)};

  // A candidate is returned only if its signal went through, so the refused, the skipped and the
  // failed ones are all missing here.
  EXPECT_TRUE(AppKillEnforcer::killReportingSignalled(input, env).empty());
  EXPECT_TRUE(processes->signalsSent().empty());
  // The lines follow the order of the input. For pid 600 the killing line comes before the failure
  // line, because the log is written before the signal is tried.
  const std::vector<std::string> expected = {
      "AppKillEnforcer: refusing to signal pid 1 (game): protected pid",
      "AppKillEnforcer: refusing to signal pid 50000 (game): protected pid",
      "AppKillEnforcer: refusing to signal pid 300 (game): protected pid",
      "AppKillEnforcer: skipping pid 400 (game): exited or recycled since enumeration (deferred "
      "until a later scan succeeds)",
      "AppKillEnforcer: skipping pid 500 (game): exited or recycled since enumeration (deferred "
      "until a later scan succeeds)",
      "AppKillEnforcer: skipping pid 700 (game): exited or recycled since enumeration (deferred "
      "until a later scan succeeds)",
      "AppKillEnforcer[blacklist]: killing game (pid 600, innermost game, exe game, user unknown)",
      "AppKillEnforcer: signal to pid 600 (game) failed (errno 1)",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(KillReportingSignalledTest, SignalsConfirmedCandidatesInOrderAndLogsFirst) {
  processes->add(400, "/Applications/Game.app/Contents/MacOS/game", 9);
  // The byte \xff is not valid UTF-8; the path and the identifier below both carry it.
  processes->add(401, "/opt/bad\xff/game", 10);
  Candidate inBundle{
      400, "com.example.game", "com.example.game", {"com.example.game"}, "game", Kind::autoTrack,
      9,   std::nullopt};
  // A bystander that is cached but not signalled, so the cache is seen to lose only the entries of
  // the two killed pids.
  processes->add(402, "/usr/bin/editor", 11);
  Candidate oddName = candidate(401, 10, "bad\xff\n");
  // The next scan may serve the same listing: what it kept of a signalled pid
  // must not stand for the process there.
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  // Fills the cache with all three processes; without this scan the size check after the kill
  // would prove nothing.
  ASSERT_EQ(env.sightings->scan(*processes, nullptr).size(), 3u);
  const auto signalled = AppKillEnforcer::killReportingSignalled({inBundle, oddName}, env);
  // The signalled candidates come back whole and in input order.
  EXPECT_EQ(signalled, (std::vector<Candidate>{inBundle, oddName}));
  EXPECT_EQ(env.sightings->size(), 1u) << "the signalled pids are read afresh";
  EXPECT_EQ(processes->signalsSent(),
            (std::vector<std::pair<std::int32_t, int>>{{400, SIGKILL}, {401, SIGKILL}}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "AppKillEnforcer[autoTrack]: killing com.example.game (pid 400, innermost "
                      "com.example.game, exe game, user unknown)");
  // Outside bytes cannot break or forge a log line.
  EXPECT_EQ(lines[1], "AppKillEnforcer[blacklist]: killing bad\uFFFD\\n (pid 401, innermost game, "
                      "exe game, user unknown)");
}

// With an empty executable the log has to identify the process some other way: by the file's
// device, inode and owner when they are known, and otherwise by the bare words "path unreadable".
TEST_F(KillReportingSignalledTest, AProgramWhosePathCannotBeReadIsLoggedByItsFile) {
  // Chosen by its content or an entry, the path too long to read.
  processes->add(410, "", 9);
  processes->add(411, "", 10);
  Candidate byFile{410, "com.example.game", "com.example.game", {"com.example.game"}, "",
                   Kind::blacklist, 9, 1001};
  // Device 2049, inode 77 and owner 1001 are the values that reappear in the expected line.
  byFile.file = platform::RunningFile{2049, 77, 5000, 1, 1001};
  // It has neither a file nor a chain, so the innermost entry is logged as unreadable as well. The
  // newline in the identifier must appear escaped, keeping the message on one line.
  Candidate noFile{411, "game\n", std::nullopt, {}, "", Kind::blacklist, 10, std::nullopt};
  ASSERT_EQ(AppKillEnforcer::killReportingSignalled({byFile, noFile}, env).size(), 2u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "AppKillEnforcer[blacklist]: killing com.example.game (pid 410, innermost "
                       "com.example.game, exe (path unreadable; file device 2049 inode 77, owner "
                       "uid 1001), user uid 1001)",
                       "AppKillEnforcer[blacklist]: killing game\\n (pid 411, innermost (path "
                       "unreadable), exe (path unreadable), user unknown)"}));
}

} // namespace
} // namespace qm
