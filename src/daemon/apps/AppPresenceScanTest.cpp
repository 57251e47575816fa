/*
 * Checks how a presence reading is reached by laying out real folders, links and bundles under a
 * temporary root and scanning them with the Linux bundle reader. Tree builds the layouts, and the
 * main test runs a table whose rows pair a builder with the expected reading, each on a fresh
 * tree. A second test grows trees past the name and bundle caps, and the last three exercise
 * listing, resolving and excluding paths on their own. A missing Applications folder already turns
 * a reading into a failure, so a row that expects absence has to create one.
 */
#include "daemon/apps/AppPresenceScan.h"

#include "daemon/removal/RemovalTestDir.h"
#include "platform/linux/LinuxBundleInfo.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace qm::AppPresenceScan {
namespace {

namespace fs = std::filesystem;
// The identifier a production scan accepts; the dev rows use the same one with `.dev` appended.
constexpr const char *appId = "com.corvanta.QuillmarchMac";

// The default executable name must stay equal to the file `bundle` writes under Contents/MacOS, or
// complete bundles would read as incomplete.
std::string plist(const std::string &id, const std::string &executable = "Corvanta") {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
         "<key>CFBundleIdentifier</key><string>" +
         id + "</string><key>CFBundleExecutable</key><string>" + executable +
         "</string></dict></plist>";
}

// A temporary root with app bundles laid out as the scan expects them.
struct Tree {
  RemovalTestDir dir;
  const std::string &root() const { return dir.path(); }

  // The defaults give a complete bundle. Each flag leaves out one required file, while
  // Contents/MacOS is made either way, so a row differs from a complete app by that file alone.
  void bundle(const std::string &at, const std::string &id = appId, bool withPlist = true,
              bool withExecutable = true) const {
    fs::create_directories(dir.at(at + "/Contents/MacOS"));
    if (withPlist) {
      dir.write(at + "/Contents/Info.plist", plist(id));
    }
    if (withExecutable) {
      dir.write(at + "/Contents/MacOS/Corvanta", "#!");
    }
  }
  void folder(const std::string &at) const { fs::create_directories(dir.at(at)); }
  // The parent is made first because a symlink cannot be created in a missing folder. `target` is
  // stored as given, so callers pass a path from `dir.at` to stay inside the tree.
  void link(const std::string &at, const std::string &target) const {
    fs::create_directories(fs::path(dir.at(at)).parent_path());
    fs::create_symlink(target, dir.at(at));
  }
  // Fills the half-open range [from, to) with empty files named by number, so a second call
  // starting at the old end adds only new names. None ends in .app: they count as names but are no
  // bundles.
  void files(const std::string &at, std::size_t from, std::size_t to) const {
    folder(at);
    for (std::size_t i = from; i < to; ++i) {
      std::ofstream(dir.at(at + "/" + std::to_string(i)));
    }
  }
  // Empty folders 0.app, 1.app and so on: enough to count as bundles, with neither the name nor
  // the identifier of the app.
  void bundles(const std::string &at, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      folder(at + "/" + std::to_string(i) + ".app");
    }
  }
};

// The home is written as seen from inside the root, so the tree's `home/ann` is the folder the
// scan probes for this user.
const std::vector<RemovalUser> ann = {{"ann", 1000, "/home/ann"}};

TEST(AppPresenceScanTest, ReadingsOverATemporaryRoot) {
  struct Case {
    std::string name;
    std::function<void(const Tree &)> build;
    std::vector<RemovalUser> users;
    std::optional<std::string> lastKnown;
    AppPresence expected;
    // Last and defaulted, so that only the dev rows have to name a mode.
    DaemonMode mode = DaemonMode::prod;
  };
  // Twice `maxPlistBytes`. It is declared before the table because one builder captures it by
  // reference and runs later, in the loop.
  const std::string big(2 * 1024 * 1024, ' ');
  const std::vector<Case> cases = {
      {"the app in Applications",
       [](const Tree &t) { t.bundle("Applications/Corvanta.app"); },
       ann,
       {},
       AppPresence::present},
      {"a copy under another folder name",
       [](const Tree &t) { t.bundle("Applications/Renamed.app"); },
       {},
       {},
       AppPresence::present},
      {"named like the app, another identifier",
       [](const Tree &t) { t.bundle("Applications/Corvanta.app", "com.example.other"); },
       {},
       {},
       AppPresence::absent},
      {"named like the app, no property list",
       [](const Tree &t) { t.bundle("Applications/Corvanta.app", appId, false); },
       {},
       {},
       AppPresence::incomplete},
      {"the app without its executable",
       [](const Tree &t) { t.bundle("Applications/Corvanta.app", appId, true, false); },
       {},
       {},
       AppPresence::incomplete},
      {"a property list of 2 MiB is unreadable, so present",
       [&](const Tree &t) {
         // The upper-case name is deliberate: the row expects `present`, so the folder name has to
         // be recognised whatever its case.
         t.bundle("Applications/CORVANTA.app", appId, false);
         t.dir.write("Applications/CORVANTA.app/Contents/Info.plist", big);
       },
       {},
       {},
       AppPresence::present},
      {"a property list that is not a dictionary is unreadable, so present",
       [](const Tree &t) {
         // The replacement parses as a property list but its root is an array, so there is no
         // identifier to compare. The folder name alone then decides.
         t.bundle("Applications/Corvanta.app", appId, false);
         t.dir.write("Applications/Corvanta.app/Contents/Info.plist",
                     R"(<plist version="1.0"><array/></plist>)");
       },
       {},
       {},
       AppPresence::present},
      {"a link named like the app is not followed",
       [](const Tree &t) {
         // The target is a complete app, so following the link would give `present`; `absent`
         // shows that it was not followed.
         t.bundle("opt/Real.app");
         t.folder("Applications");
         t.link("Applications/Corvanta.app", t.dir.at("opt/Real.app"));
       },
       {},
       {},
       AppPresence::absent},
      {"a link inside a bundle named like the app only keeps it present",
       [](const Tree &t) {
         t.bundle("opt/Real.app");
         t.folder("Applications/Corvanta.app");
         // Contents leads to a genuine identifier and executable, yet they may not be read through
         // a link. The bundle is unreadable, and its name turns that into `present`.
         t.link("Applications/Corvanta.app/Contents", t.dir.at("opt/Real.app/Contents"));
       },
       {},
       {},
       AppPresence::present},
      {"a link inside a bundle of another name leads nowhere",
       [](const Tree &t) {
         t.bundle("opt/Real.app");
         t.folder("Applications/Other.app");
         // The same link as in the row above, but under a name that does not point to the app, so
         // being unreadable proves nothing.
         t.link("Applications/Other.app/Contents", t.dir.at("opt/Real.app/Contents"));
       },
       {},
       {},
       AppPresence::absent},
      {"no Applications folder cannot be observed",
       [](const Tree &) {},
       {},
       {},
       AppPresence::observationFailed},
      {"a user without Applications adds nothing",
       [](const Tree &t) { t.folder("Applications"); },
       ann,
       {},
       AppPresence::absent},
      {"the app in a user's Applications",
       [](const Tree &t) {
         // Needed even though the app is elsewhere, so that the user's folder alone decides the
         // reading.
         t.folder("Applications");
         t.bundle("home/ann/Applications/Corvanta.app");
       },
       ann,
       {},
       AppPresence::present},
      {"a user folder that cannot be examined fails an absent reading",
       [](const Tree &t) {
         t.folder("Applications");
         // With a file where the home should be, looking up `home/ann/Applications` fails with
         // "not a directory" rather than "not found". The first is a failed observation, the
         // second a plain absence.
         t.dir.write("home/ann", "a file, not a home");
       },
       ann,
       {},
       AppPresence::observationFailed},
      {"but not a present one",
       [](const Tree &t) {
         t.bundle("Applications/Corvanta.app");
         t.dir.write("home/ann", "a file, not a home");
       },
       ann,
       {},
       AppPresence::present},
      {"an unreadable bundle outweighs a listing failure",
       [](const Tree &t) {
         // No top-level Applications exists here and ann's home is a file, so two observations
         // fail, one of them for the user listed before bob.
         t.bundle("home/bob/Applications/Corvanta.app", appId, false);
         t.dir.write("home/bob/Applications/Corvanta.app/Contents/Info.plist", "not a plist");
         t.dir.write("home/ann", "a file");
       },
       {ann[0], {"bob", 1001, "/home/bob"}},
       {},
       AppPresence::present},
      {"a user's Applications linked elsewhere is followed once",
       [](const Tree &t) {
         t.folder("Applications");
         t.bundle("srv/apps/Corvanta.app");
         // The Applications folder itself is the link here, unlike the rows where a bundle or its
         // Contents is one.
         t.link("home/ann/Applications", t.dir.at("srv/apps"));
       },
       ann,
       {},
       AppPresence::present},
      {"but only to a present answer",
       [](const Tree &t) {
         t.folder("Applications");
         // At its own place this bundle would read as `incomplete`. Reached through a linked
         // Applications folder, only a complete match counts.
         t.bundle("srv/apps/Corvanta.app", appId, true, false);
         t.link("home/ann/Applications", t.dir.at("srv/apps"));
       },
       ann,
       {},
       AppPresence::absent},
      {"and never into the user's trash",
       [](const Tree &t) {
         t.folder("Applications");
         t.bundle("home/ann/.local/share/Trash/files/Corvanta.app");
         // The bundle is complete, so `absent` can only come from the place the link resolves to.
         t.link("home/ann/Applications", t.dir.at("home/ann/.local/share/Trash/files"));
       },
       ann,
       {},
       AppPresence::absent},
      {"nor onto removable media",
       [](const Tree &t) {
         t.folder("Applications");
         // On disk this lies below the temporary root, so the /run/media rule applies only if the
         // resolved path is judged as seen from inside that root.
         t.bundle("run/media/ann/stick/Corvanta.app");
         t.link("home/ann/Applications", t.dir.at("run/media/ann/stick"));
       },
       ann,
       {},
       AppPresence::absent},
      {"the last known bundle path",
       [](const Tree &t) {
         t.folder("Applications");
         // /opt is not among the folders listed for the system or a user, so this bundle is found
         // through the last known path alone. That path is given without the root.
         t.bundle("opt/Corvanta.app");
       },
       {},
       "/opt/Corvanta.app",
       AppPresence::present},
      {"an incomplete bundle at the last known path",
       [](const Tree &t) {
         t.folder("Applications");
         // Unlike a bundle behind a linked Applications folder, one at the last known path can
         // report `incomplete`.
         t.bundle("opt/Corvanta.app", appId, true, false);
       },
       {},
       "/opt/Corvanta.app",
       AppPresence::incomplete},
      {"a last known path in Downloads is ignored",
       [](const Tree &t) {
         t.folder("Applications");
         t.bundle("home/ann/Downloads/Corvanta.app");
       },
       {},
       "/home/ann/Downloads/Corvanta.app",
       AppPresence::absent},
      {"a last known path on removable media is ignored",
       [](const Tree &t) {
         t.folder("Applications");
         t.bundle("media/stick/Corvanta.app");
       },
       {},
       "/media/stick/Corvanta.app",
       AppPresence::absent},
      {"a last known path that climbs is ignored",
       [](const Tree &t) {
         t.folder("Applications");
         t.bundle("opt/Corvanta.app");
       },
       {},
       "/srv/../opt/Corvanta.app",
       AppPresence::absent},
      {"a last known path linked into a trash is ignored",
       [](const Tree &t) {
         t.folder("Applications");
         t.bundle("home/ann/.local/share/Trash/files/Corvanta.app");
         // Nothing in the given path is excluded by itself; the trash shows only in the link's
         // target.
         t.link("opt/Corvanta.app", t.dir.at("home/ann/.local/share/Trash/files/Corvanta.app"));
       },
       {},
       "/opt/Corvanta.app",
       AppPresence::absent},
      {"a dev daemon looks for the dev app",
       [](const Tree &t) {
         // The folder name and the identifier both change with the mode.
         t.bundle("Applications/CorvantaDev.app", "com.corvanta.QuillmarchMac.dev");
       },
       {},
       {},
       AppPresence::present,
       DaemonMode::dev},
      {"and not for the production app",
       [](const Tree &t) { t.bundle("Applications/Corvanta.app"); },
       {},
       {},
       AppPresence::absent,
       DaemonMode::dev},
  };
  const platform::LinuxBundleInfo bundleInfo;
  for (const auto &c : cases) {
    // Names the row in a failure message; since the check is an EXPECT, the remaining rows still
    // run.
    SCOPED_TRACE(c.name);
    Tree tree;
    c.build(tree);
    EXPECT_EQ(scan(c.mode, tree.root(), c.users, c.lastKnown, bundleInfo), c.expected);
  }
}

// One tree, grown step by step: filling it costs more than scanning it.
TEST(AppPresenceScanTest, CapsMakeTheReadingAFailureNeverAnAbsence) {
  const platform::LinuxBundleInfo bundleInfo;
  Tree t;
  // Exactly 4096 names, which is still allowed: the cap is the largest accepted count.
  t.files("Applications", 0, maxNamesPerFolder);
  EXPECT_EQ(scan(DaemonMode::prod, t.root(), {}, {}, bundleInfo), AppPresence::absent);
  // Adds the single name "4096", the 4097th, and the same folder turns from absent into a failure.
  t.files("Applications", maxNamesPerFolder, maxNamesPerFolder + 1);
  EXPECT_EQ(scan(DaemonMode::prod, t.root(), {}, {}, bundleInfo), AppPresence::observationFailed);
  // The folder is still over the cap, so its listing keeps failing, but the app under its own name
  // must be found all the same.
  t.bundle("Applications/Corvanta.app");
  EXPECT_EQ(scan(DaemonMode::prod, t.root(), {}, {}, bundleInfo), AppPresence::present);

  Tree many;
  many.folder("Applications");
  // 256 bundles, again exactly the cap; the next one, `more.app`, is the 257th.
  many.bundles("home/ann/Applications", maxBundlesPerScan);
  EXPECT_EQ(scan(DaemonMode::prod, many.root(), ann, {}, bundleInfo), AppPresence::absent);
  many.folder("home/ann/Applications/more.app");
  EXPECT_EQ(scan(DaemonMode::prod, many.root(), ann, {}, bundleInfo),
            AppPresence::observationFailed);
  // Too many bundles in one folder must not hide a match in another.
  many.bundle("Applications/Corvanta.app");
  EXPECT_EQ(scan(DaemonMode::prod, many.root(), ann, {}, bundleInfo), AppPresence::present);
}

// `b.app` is created before `a.app` to show the sorting. Left out are `c.APP`, as the suffix is
// case-sensitive, the folder without a suffix, the regular file and the link.
TEST(AppPresenceScanTest, ChildrenListsRealBundleFoldersInOrder) {
  Tree t;
  t.folder("apps/b.app");
  t.folder("apps/a.app");
  t.folder("apps/c.APP");
  t.folder("apps/notes");
  t.dir.write("apps/file.app", "");
  t.link("apps/linked.app", t.dir.at("apps/a.app"));
  t.link("linked", t.dir.at("apps"));
  t.dir.write("file", "");
  EXPECT_EQ(children(t.dir.at("apps")), (Listing{Listing::Kind::entries, {"a.app", "b.app"}}));
  EXPECT_EQ(children(t.dir.at("missing")), (Listing{Listing::Kind::missing, {}}));
  EXPECT_EQ(children(t.dir.at("linked")), (Listing{Listing::Kind::notDirectory, {}}));
  EXPECT_EQ(children(t.dir.at("file")), (Listing{Listing::Kind::notDirectory, {}}));
  // A path that runs through a regular file must not be taken for `missing`, since the scan would
  // then treat a broken home as one without the app.
  EXPECT_EQ(children(t.dir.at("file/below")), (Listing{Listing::Kind::failed, {}}));
}

TEST(AppPresenceScanTest, ResolveSeesThePathFromInsideTheRoot) {
  Tree t;
  t.folder("real/apps");
  t.folder("outside");
  t.link("home/ann/Applications", t.dir.at("real/apps"));
  // /tmp exists but is not below the root, even if the temporary root itself lies in it, so there
  // is no path inside the root to report.
  t.link("escape", "/tmp");
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // from its canonical form.
  const std::string realRoot = fs::canonical(t.root()).string();
  EXPECT_EQ(resolve(t.dir.at("home/ann/Applications"), t.root()),
            (Resolved{realRoot + "/real/apps", "/real/apps"}));
  EXPECT_EQ(resolve(t.dir.at("escape"), t.root()), std::nullopt);
  EXPECT_EQ(resolve(t.dir.at("missing"), t.root()), std::nullopt);
  // With an empty root, as in production, both paths are the same.
  EXPECT_EQ(resolve(t.dir.at("outside"), ""),
            (Resolved{realRoot + "/outside", realRoot + "/outside"}));
}

// The pairs mark where each rule ends: /run/media is excluded but /run is not, .local/share/Trash
// but not .local/share, and Downloads only as the third component after home and a user. A
// relative path is excluded as well.
TEST(AppPresenceScanTest, ExcludedPlaces) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/Applications/Corvanta.app", false},
      {"/home/ann/Applications/Corvanta.app", false},
      {"/opt/Corvanta.app", false},
      {"Applications/Corvanta.app", true},
      {"/srv/../Corvanta.app", true},
      {"/srv/.Trash/Corvanta.app", true},
      {"/srv/.Trashes/Corvanta.app", true},
      {"/media/ann/stick/.Trash-1000/files/Corvanta.app", true},
      {"/home/ann/.local/share/Trash/files/Corvanta.app", true},
      {"/home/ann/.local/share/Corvanta.app", false},
      {"/media/stick/Corvanta.app", true},
      {"/mnt/Corvanta.app", true},
      {"/run/media/ann/stick/Corvanta.app", true},
      {"/run/Corvanta.app", false},
      {"/home/ann/Downloads/Corvanta.app", true},
      {"/home/Downloads/Corvanta.app", false},
      {"/srv/ann/Downloads/Corvanta.app", false},
  };
  for (const auto &[path, excluded] : cases) {
    EXPECT_EQ(isExcluded(path), excluded) << path;
  }
}

} // namespace
} // namespace qm::AppPresenceScan
