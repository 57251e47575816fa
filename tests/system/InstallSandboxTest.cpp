// scripts/install and scripts/uninstall as root over the real system paths,
// inside the sandbox: tmpfs over every folder they write, and a stand-in
// systemctl that records the administrator helper's calls.

#include "support/SandboxedTest.h"
#include "support/StandInSystemctl.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::runCommand;

constexpr const char *innerVariable = "QM_INSTALL_TEST_INNER";
const std::string sourceDir = QM_SOURCE_DIR;
const std::string buildDir = QM_BUILD_DIR;
const std::string libexec = "/usr/libexec/quillmarch";
const std::string appProgram = "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app";
const std::string daemonProgram = "/Library/PrivilegedHelperTools/com.corvanta.daemon";
const std::string daemonUnit = "/etc/systemd/system/com.corvanta.daemon.service";
const std::string filterUnit = "/etc/systemd/system/com.corvanta.QuillmarchMac.Sievelark.service";
const std::string filterState = "/Library/Application Support/Quillmarch/filter_state.json";

struct Installed {
  std::string path;
  unsigned mode;
};

// What the package puts in place, before the helper installs the services.
const std::vector<Installed> packageFiles = {
    {libexec + "/quillmarch-daemon", 0755},
    {libexec + "/sievelark", 0755},
    {libexec + "/sievelark.version", 0644},
    // Set-group-ID to its own group, so its user cannot preload into it.
    {libexec + "/quillmarch-native-host", 02755},
    {libexec + "/quillmarch-safari-handler", 0755},
    {libexec + "/quillmarch-admin-helper", 0755},
    {appProgram, 0755},
    {"/Applications/Corvanta.app/Contents/Info.plist", 0644},
    {"/usr/share/polkit-1/actions/com.corvanta.QuillmarchMac.policy", 0644},
    {"/usr/share/applications/com.corvanta.QuillmarchMac.desktop", 0644},
    {"/usr/share/icons/hicolor/scalable/apps/com.corvanta.QuillmarchMac.svg", 0644},
};

struct stat statOf(const std::string &path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

long countOf(const std::vector<std::string> &calls, const std::string &call) {
  return std::count(calls.begin(), calls.end(), call);
}

class InstallSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    ASSERT_TRUE(testing::hideInstallFolders());
    ASSERT_TRUE(testing::bindStandInSystemctl());
  }
  static testing::CommandOutcome script(const std::string &name,
                                        const std::vector<std::string> &arguments = {}) {
    std::vector<std::string> argv{sourceDir + "/scripts/" + name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(argv);
  }
  static testing::CommandOutcome install() { return script("install", {"--from", buildDir}); }
  bool inside = false;
};

TEST_F(InstallSandboxTest, PutsEveryProgramInPlaceOnceAndStartsTheServicesThroughTheHelper) {
  if (!inside) {
    return;
  }
  const auto first = install();
  ASSERT_EQ(first.exitStatus, 0) << first.output;
  for (const Installed &file : packageFiles) {
    const struct stat info = statOf(file.path);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << file.path;
    EXPECT_EQ(info.st_mode & 07777, file.mode) << file.path;
    EXPECT_EQ(info.st_uid, 0u) << file.path;
  }
  const auto group = runCommand({"getent", "group", "quillmarch-nativehost"});
  ASSERT_EQ(group.exitStatus, 0) << group.output;
  const auto gid = std::stoul(group.output.substr(group.output.find(":x:") + 3));
  EXPECT_EQ(statOf(libexec + "/quillmarch-native-host").st_gid, gid);
  EXPECT_EQ(fs::read_symlink("/usr/local/bin/quillmarch-app"), appProgram);
  // The desktop finds the entry's icon under its Icon= name, and hands the
  // app's links to it through the link handler cache.
  const std::string entry =
      readText("/usr/share/applications/com.corvanta.QuillmarchMac.desktop").value_or("");
  const auto icon = entry.find("\nIcon=");
  ASSERT_NE(icon, std::string::npos);
  const std::string iconName = entry.substr(icon + 6, entry.find('\n', icon + 6) - icon - 6);
  EXPECT_TRUE(fs::is_regular_file("/usr/share/icons/hicolor/scalable/apps/" + iconName + ".svg"))
      << iconName;
  // A menu search for what it does finds it, and the entry is well formed.
  EXPECT_NE(entry.find("\nGenericName=Distraction Blocker\n"), std::string::npos) << entry;
  const auto keywords = entry.find("\nKeywords=");
  ASSERT_NE(keywords, std::string::npos) << entry;
  const std::string keywordList = entry.substr(keywords, entry.find('\n', keywords + 1) - keywords);
  // ...and so does one for the product's name or one of its programs'.
  for (const char *word :
       {"block;", "distraction;", "focus;", "Corvanta;", "Quillmarch;", "quillmarch-app;",
        "quillmarch-daemon;", "sievelark;", "quillmarch-native-host;", "quillmarch-safari-handler;",
        "quillmarch-admin-helper;"}) {
    EXPECT_NE(keywordList.find(word), std::string::npos) << word;
  }
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    const auto validated = runCommand(
        {"desktop-file-validate", "/usr/share/applications/com.corvanta.QuillmarchMac.desktop"});
    EXPECT_EQ(validated.exitStatus, 0) << validated.output;
    EXPECT_EQ(validated.output, "") << validated.output;
  }
  EXPECT_NE(readText("/usr/share/applications/mimeinfo.cache")
                .value_or("")
                .find("x-scheme-handler/corvanta=com.corvanta.QuillmarchMac.desktop;"),
            std::string::npos);
  // Each program has its manual page where man finds it, made from its --help.
  for (const auto &[program, section] :
       std::vector<std::pair<std::string, std::string>>{{"quillmarch-daemon", "8"},
                                                        {"sievelark", "8"},
                                                        {"quillmarch-admin-helper", "8"},
                                                        {"quillmarch-app", "1"},
                                                        {"quillmarch-native-host", "1"},
                                                        {"quillmarch-safari-handler", "1"}}) {
    const std::string page = "/usr/share/man/man" + section + "/" + program + "." + section + ".gz";
    EXPECT_EQ(statOf(page).st_mode & 07777, 0644u) << page;
    const auto text = runCommand({"sh", "-c", "gzip -dc \"$0\"", page});
    EXPECT_NE(text.output.find(".SH SYNOPSIS"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(".SH OPTIONS"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(".SH FILES"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(".SH \"EXIT STATUS\""), std::string::npos) << text.output;
    if (fs::exists("/usr/bin/man")) {
      const auto found = runCommand({"man", "-w", program});
      EXPECT_EQ(found.exitStatus, 0) << found.output;
      EXPECT_EQ(found.output, page + "\n");
    }
  }
  // The programs are installed without their debug data.
  std::uintmax_t total = 0;
  for (const Installed &file : packageFiles) {
    total += fs::file_size(file.path);
    if ((file.mode & 0111) != 0) {
      const auto sections = runCommand({"readelf", "-S", "-W", file.path});
      ASSERT_EQ(sections.exitStatus, 0) << sections.output;
      EXPECT_EQ(sections.output.find(".debug_"), std::string::npos) << file.path;
    }
  }
  ::testing::Test::RecordProperty("installedDaemonBytes",
                                  std::to_string(fs::file_size(daemonProgram)));
  ::testing::Test::RecordProperty("packageBytes", std::to_string(total));
  std::cout << "installed daemon " << fs::file_size(daemonProgram) << " bytes (built "
            << fs::file_size(buildDir + "/src/daemon/quillmarch-daemon") << "); the package's "
            << packageFiles.size() << " files " << total << " bytes\n";
  // The services are the helper's: it copied the payload and wrote the units.
  EXPECT_EQ(readText(daemonProgram), readText(libexec + "/quillmarch-daemon"));
  EXPECT_NE(readText(daemonUnit)->find("ExecStart=" + daemonProgram + "\n"), std::string::npos);
  EXPECT_NE(readText(filterUnit)->find("ExecStart=" + libexec + "/sievelark\n"), std::string::npos);
  const auto firstCalls = testing::systemctlChanges();
  EXPECT_EQ(countOf(firstCalls, "enable --now -- com.corvanta.daemon.service"), 1);
  EXPECT_EQ(countOf(firstCalls, "enable --now -- com.corvanta.QuillmarchMac.Sievelark.service"), 1);

  // Again: nothing changes, no service is restarted.
  const auto again = install();
  ASSERT_EQ(again.exitStatus, 0) << again.output;
  EXPECT_NE(again.output.find("install: already up to date"), std::string::npos) << again.output;
  EXPECT_EQ(testing::systemctlChanges(), firstCalls);

  // A filter program changed on disk is replaced, and only the filter restarts.
  const auto installedFilter = readText(libexec + "/sievelark");
  { std::ofstream(libexec + "/sievelark", std::ios::app) << "tampered"; }
  const auto repaired = install();
  ASSERT_EQ(repaired.exitStatus, 0) << repaired.output;
  EXPECT_EQ(readText(libexec + "/sievelark"), installedFilter);
  const auto repairCalls = testing::systemctlChanges();
  EXPECT_EQ(countOf(repairCalls, "enable --now -- com.corvanta.daemon.service"), 1);
  EXPECT_EQ(countOf(repairCalls, "enable --now -- com.corvanta.QuillmarchMac.Sievelark.service"),
            2);
  for (const auto &entry : fs::directory_iterator(libexec)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".install.", 0), std::string::npos)
        << "left behind: " << entry.path();
  }

  // A lost unit is repaired and said so; --from is read from the caller's
  // folder.
  fs::remove(daemonUnit);
  const auto unitRepaired =
      runCommand({"sh", "-c", "cd / && exec \"$0\" --from \"$1\"", sourceDir + "/scripts/install",
                  fs::path(buildDir).relative_path().string()});
  ASSERT_EQ(unitRepaired.exitStatus, 0) << unitRepaired.output;
  EXPECT_TRUE(fs::exists(daemonUnit));
  EXPECT_NE(unitRepaired.output.find("install: the blocking service: installed and started"),
            std::string::npos)
      << unitRepaired.output;
  EXPECT_EQ(unitRepaired.output.find("already up to date"), std::string::npos)
      << unitRepaired.output;
}

// What root may plant at a lock file's path before the first start.
struct Planted {
  const char *name;
  void (*plant)(const std::string &path);
};

void PrintTo(const Planted &planted, std::ostream *out) { *out << planted.name; }

// Over the sandbox's service manager, which runs the daemon and the filter
// (on a backend that does not answer).
class InstallPlantedLockTest : public InstallSandboxTest,
                               public ::testing::WithParamInterface<Planted> {
protected:
  void SetUp() override {
    InstallSandboxTest::SetUp();
    if (!inside) {
      return;
    }
    ASSERT_EQ(runCommand({"mount", "--bind", sourceDir + "/tests/support/sandbox-systemctl",
                          "/usr/bin/systemctl"})
                  .exitStatus,
              0);
    fs::create_directories("/run/qm-services");
    std::ofstream("/run/qm-services/environment") << "QUILLMARCH_API_URL=http://127.0.0.1:9\n";
  }
};

// A link, a FIFO or a folder at a lock file's path keeps neither the daemon
// nor the filter from starting, nor the install from going on: it says
// done only once both run, each holding a lock file of its own.
TEST_P(InstallPlantedLockTest, SomethingPlantedAtALockPathStopsNoProgramAndTheInstallSaysDone) {
  if (!inside) {
    return;
  }
  const std::string support = "/Library/Application Support";
  const std::vector<std::string> locks = {
      "/var/run/com.corvanta.daemon.lock", "/var/run/com.corvanta.QuillmarchMac.Sievelark.lock",
      support + "/Quillmarch.removal.lock", support + "/Quillmarch/witness_record_v1.lock",
      support + "/Quillmarch/.filter_state.json.lock"};
  fs::create_directories(support + "/Quillmarch");
  for (const auto &lock : locks) {
    GetParam().plant(lock);
  }
  const auto installed = install();
  EXPECT_EQ(installed.exitStatus, 0) << installed.output;
  EXPECT_NE(installed.output.find("install: done"), std::string::npos) << installed.output;
  EXPECT_EQ(installed.output.find("still removing"), std::string::npos) << installed.output;
  for (const auto &lock : locks) {
    const struct stat info = statOf(lock);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << lock << "\n" << installed.output;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << lock;
  }
  EXPECT_FALSE(fs::exists("/run/qm-planted-target"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InstallPlantedLockTest,
    ::testing::Values(Planted{"Link",
                              [](const std::string &path) {
                                fs::create_symlink("/run/qm-planted-target", path);
                              }},
                      Planted{"Fifo",
                              [](const std::string &path) {
                                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
                              }},
                      Planted{"Folder",
                              [](const std::string &path) { fs::create_directory(path); }}),
    [](const ::testing::TestParamInfo<Planted> &info) { return std::string(info.param.name); });

// Without a service manager (systemctl cannot operate in a plain sandbox), a
// first install fails and takes back all it put in place, so that nothing
// is left for uninstall to refuse; an install over a service already there
// fails the same way but leaves that service, and its protection, as it was.
TEST_F(InstallSandboxTest, AFailedFirstInstallLeavesNothingAndAServiceAlreadyThereStays) {
  if (!inside) {
    return;
  }
  const auto withoutServiceManager = [] {
    return runCommand({"umount", "/usr/bin/systemctl"}).exitStatus == 0;
  };
  ASSERT_TRUE(withoutServiceManager());
  const auto failed = install();
  EXPECT_NE(failed.exitStatus, 0) << failed.output;
  EXPECT_NE(failed.output.find("Nothing of the blocking service was left in place."),
            std::string::npos)
      << failed.output;
  EXPECT_NE(failed.output.find("install: not done; what it had put in place is removed again"),
            std::string::npos)
      << failed.output;
  std::vector<std::string> gone = {daemonProgram, daemonUnit,
                                   filterUnit,    "/Applications/Corvanta.app",
                                   libexec,       "/usr/local/bin/quillmarch-app"};
  for (const Installed &file : packageFiles) {
    gone.push_back(file.path);
  }
  for (const std::string &path : gone) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
  EXPECT_NE(runCommand({"getent", "group", "quillmarch-nativehost"}).exitStatus, 0);
  const auto cleaned = script("uninstall");
  EXPECT_EQ(cleaned.exitStatus, 0) << cleaned.output;

  ASSERT_TRUE(testing::bindStandInSystemctl());
  ASSERT_EQ(install().exitStatus, 0);
  // A changed program, so that the helper installs the service again.
  std::ofstream(daemonProgram, std::ios::app) << '\n';
  ASSERT_TRUE(withoutServiceManager());
  const auto over = install();
  EXPECT_NE(over.exitStatus, 0) << over.output;
  EXPECT_EQ(over.output.find("removed again"), std::string::npos) << over.output;
  for (const std::string &path : {daemonProgram, daemonUnit, filterUnit, appProgram}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_EQ(script("uninstall").exitStatus, 75);
}

TEST_F(InstallSandboxTest, UninstallWaitsForTheProtectedRemovalThenLeavesOnlyTheEmptyFilterState) {
  if (!inside) {
    return;
  }
  ASSERT_EQ(install().exitStatus, 0);
  testing::CommandOutcome refused = script("uninstall");
  EXPECT_EQ(refused.exitStatus, 75) << refused.output;
  EXPECT_NE(refused.output.find("removed only with\nthe backend's approval"), std::string::npos)
      << refused.output;
  for (const std::string &path : {daemonProgram, daemonUnit, filterUnit, appProgram}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // A removal already asked for is not asked for again: the script says
  // until when the backend holds it, in local time, and still removes nothing.
  const std::string serviceState = fs::path(filterState).parent_path() / "state.json";
  fs::create_directories(fs::path(serviceState).parent_path());
  std::ofstream(serviceState) << "{\n  \"removalPending\": {\n    \"actionId\": 7,\n"
                                 "    \"expiresAt\": \"2027-01-02T03:04:05Z\",\n"
                                 "    \"origin\": \"in_app\"\n  }\n}\n";
  const auto pending = runCommand({"env", "TZ=UTC", sourceDir + "/scripts/uninstall"});
  EXPECT_EQ(pending.exitStatus, 75) << pending.output;
  EXPECT_NE(pending.output.find("removal is pending: the backend holds it\nuntil "
                                "2027-01-02 03:04 UTC for the account's cooldown"),
            std::string::npos)
      << pending.output;
  EXPECT_EQ(pending.output.find("request the removal"), std::string::npos) << pending.output;
  EXPECT_TRUE(fs::exists(daemonProgram));
  fs::remove(serviceState);

  // What the finisher leaves once the backend committed the removal: no
  // service, and an EMPTY filter state.
  fs::remove(daemonProgram);
  fs::remove(daemonUnit);
  fs::create_directories(fs::path(filterState).parent_path());
  std::ofstream(filterState) << "{}";

  const auto removed = script("uninstall");
  ASSERT_EQ(removed.exitStatus, 0) << removed.output;
  EXPECT_NE(countOf(testing::systemctlChanges(),
                    "disable --now -- com.corvanta.QuillmarchMac.Sievelark.service"),
            0);
  EXPECT_FALSE(fs::exists(filterUnit));
  for (const Installed &file : packageFiles) {
    EXPECT_FALSE(fs::exists(file.path)) << file.path;
  }
  EXPECT_FALSE(fs::exists("/Applications/Corvanta.app"));
  EXPECT_FALSE(fs::is_symlink("/usr/local/bin/quillmarch-app"));
  EXPECT_NE(runCommand({"getent", "group", "quillmarch-nativehost"}).exitStatus, 0);
  EXPECT_NE(removed.output.find("uninstall: removed the group quillmarch-nativehost"),
            std::string::npos)
      << removed.output;
  EXPECT_EQ(readText(filterState), "{}");

  // Nothing left to remove is no error.
  const auto again = script("uninstall");
  EXPECT_EQ(again.exitStatus, 0) << again.output;
}

} // namespace
} // namespace qm
