// scripts/run as a newcomer meets it, from the host: it brings the whole
// system up in its sandbox, shows the blocked app's notice, prints a command
// that opens a shell inside it and a guide whose metering and removal steps
// work there, and Ctrl-C stops everything, exits 130 and leaves the host as
// it was: what the run and a person in its shell make in the system folders
// stays inside.

#include "support/SandboxedTest.h"
#include "system/run/ScriptRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::afterLabel;
using testing::describeProcesses;
using testing::folderLine;
using testing::readText;
using testing::runCommand;
using testing::ScriptRun;
using testing::shellLine;
using testing::waitFor;
using testing::whyTheScriptCannotRun;

// What the shell command prints from inside: the control socket, the filter
// state, the stand-in service manager's answers, the sandbox's /run, and
// the daemon's log lines that would alarm a newcomer in a healthy system.
const std::string lookAround =
    "test -S /var/run/com.corvanta.daemon.sock && echo socket-found;"
    " test -s '/Library/Application Support/Quillmarch/filter_state.json' && echo state-found;"
    " systemctl is-active com.corvanta.daemon.service;"
    " systemctl status com.corvanta.QuillmarchMac.Sievelark.service;"
    " findmnt -n -o SOURCE /run;"
    " grep -E 'INCOMPLETE|UNUSABLE' /var/log/quillmarch-daemon.log || echo log-healthy";

// The labels of the status item's menu, as a tray host on the sandbox's
// session bus reads them.
const std::string menuWords =
    "export DBUS_SESSION_BUS_ADDRESS=unix:path=/run/qm-session-bus;"
    " items=/org/ayatana/NotificationItem;"
    " item=$(gdbus introspect --session --dest com.corvanta.QuillmarchMac --object-path $items"
    " | sed -n 's/^ *node \\([A-Za-z0-9_]*\\) {$/\\1/p' | head -n 1);"
    " menu=$(gdbus call --session --dest com.corvanta.QuillmarchMac --object-path $items/$item"
    " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu"
    " | grep -o \"/[^']*\");"
    " gdbus call --session --dest com.corvanta.QuillmarchMac --object-path $menu"
    " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'";

// The host's folders a run must leave as it found them, and what a person in
// the printed shell copies into them.
const std::vector<std::string> hostFolders = {
    "/tmp/.X11-unix", "/opt", "/srv", "/var", "/Library", "/Applications", "/usr/libexec"};
const std::vector<std::string> copiedInto = {"/opt",     "/srv",         "/var",
                                             "/var/lib", "/usr/libexec", "/usr/bin"};
const std::string probeName = "qm-run-script-probe";

// Each folder's mode, owner and entries (one level deep), or "absent".
std::map<std::string, std::string> footprints() {
  std::map<std::string, std::string> prints;
  for (const std::string &folder : hostFolders) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
      prints[folder] = "absent";
      continue;
    }
    std::string print = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":";
    std::error_code error;
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
      print += " " + name;
    }
    prints[folder] = print;
  }
  return prints;
}

// Lines a healthy system's logs never hold: failures, refusals, words that
// read as either, and words of another platform.
const std::regex &alarming() {
  static const std::regex words(
      R"([Ff]ail|[Ee]rror|disconnected|timed out|[Dd]ropping|[Dd]enied|\b[Dd]eny|no usable|)"
      R"([Ss]kipped|INCOMPLETE|UNUSABLE|)"
      R"([Kk]eychain|launchd|LaunchDaemon|code-signature|\(-670\d\d\)|\bMac\b|macOS)");
  return words;
}

// The seconds since 1970 of a daemon log line's stamp ("[2026-12-19T11:26:05.183Z] ...").
std::optional<std::time_t> stampOf(const std::string &line) {
  std::tm parts{};
  std::istringstream in(line);
  in >> std::get_time(&parts, "[%Y-%m-%dT%H:%M:%S");
  if (in.fail()) {
    return std::nullopt;
  }
  return ::timegm(&parts);
}

// The milliseconds since 1970 of a stamped line; nullopt when it has no stamp.
std::optional<std::int64_t> stampMsOf(const std::string &line) {
  const auto seconds = stampOf(line);
  if (!seconds || line.size() < 25 || line[20] != '.') {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*seconds) * 1000 + std::stoi(line.substr(21, 3));
}

// The first line of `log` that holds `words`; "" when none does.
std::string lineWith(const std::string &log, const std::string &words) {
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    if (line.find(words) != std::string::npos) {
      return line;
    }
  }
  return "";
}

// Words of the code, not of a person running the machine: names of
// functions and fields run together ("applyBlocking", "lastEventId"), a
// component's tag in brackets, "nil", wire values and a beacon's short id.
const std::regex &internalWords() {
  static const std::regex words(
      R"(\b[a-z]+[A-Z][A-Za-z]*\b|\b[A-Za-z]+\[[a-z]+\]|\bnil\b|)"
      R"(\bin_app\b|\bdelete_daemon\b|\bbeacon cf\b|[A-Z]{3,}-[A-Z]{3,}-)");
  return words;
}

// Lines whose words are the system's own, fixed word for word by its
// design (other tools and people search the logs for them): they keep their
// terms. Every other line of the daemon and the filter is in plain words.
bool fixedByDesign(std::string_view words) {
  static const char *const fixed[] = {
      "QuillmarchDaemon starting (CORVANTA-DAEMON-NO-RESOLVER-QM-V1)",
      "SSE: connecting to ",
      "AppKillEnforcer[",
      "mint_capability mint[",
      "removal: queue: delete_daemon ",
      "web row removed (",
      "web CLOSE ok: ",
      "Sync ok: ",
      "applyBlocking: ",
      "metered_sensor_gone: ",
      "BEACON DLOG ",
      "Threshold: will ",
      "[Launch] seconds since console login=",
      "[MenuBar] launch filter policy: ",
      "[NativeMessaging] launch(daemonInstalled: ",
  };
  return std::any_of(std::begin(fixed), std::end(fixed),
                     [&](const char *prefix) { return words.starts_with(prefix); });
}

// The lines `said` holds after "run: stopping" that are not the run's own:
// once the run says it stops, nothing of the programs it ran follows.
std::string afterStopping(const std::string &said) {
  std::string others;
  const auto stopping = said.find("run: stopping\n");
  std::istringstream lines(stopping == std::string::npos ? "" : said.substr(stopping));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("run: ")) {
      others += line + "\n";
    }
  }
  return others;
}

// The seconds between the first and the last stamped line of a log.
long loggedSpan(const std::string &log) {
  std::optional<std::time_t> first;
  std::optional<std::time_t> last;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    if (const auto stamp = stampOf(line)) {
      first = first.value_or(*stamp);
      last = stamp;
    }
  }
  return first && last ? static_cast<long>(*last - *first) : 0;
}

// The last "shown SECTION {...}" line of the web app's stand-in: what its
// page showed a person of the removal or the blocking status.
std::string shownOnPage(const std::string &output, const std::string &section) {
  const std::string tag = "shown " + section + " ";
  const auto at = output.rfind(tag);
  return at == std::string::npos
             ? ""
             : output.substr(at + tag.size(), output.find('\n', at) - at - tag.size());
}

// The guide's command line that names `needle`, without its indent; "" when
// the guide has none.
std::string guideCommand(const std::string &text, const std::string &needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) {
    return "";
  }
  const auto start = text.rfind('\n', at) + 1;
  const auto line = text.substr(start, text.find('\n', at) - start);
  return line.substr(line.find_first_not_of(' '));
}

// Whether process `pid` catches `signal` (its handler is set).
bool catches(pid_t pid, int signal) {
  const auto status = readText("/proc/" + std::to_string(pid) + "/status").value_or("");
  const auto at = status.find("SigCgt:\t");
  return at != std::string::npos &&
         (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (signal - 1) & 1) != 0;
}

TEST(RunScriptTest, ItsShellCommandAndMeteringStepWorkInsideAndCtrlCLeavesNothingBehind) {
  if (const auto why = whyTheScriptCannotRun()) {
    GTEST_SKIP() << *why;
  }
  const bool hostHadLibexec = fs::exists("/usr/libexec/quillmarch");
  const bool hostHadLibrary = fs::exists("/Library");
  for (const std::string &folder : copiedInto) {
    ASSERT_FALSE(fs::exists(folder + "/" + probeName)) << "left by an earlier run: " << folder;
  }
  const auto before = footprints();
  ScriptRun run;
  const auto output = [&] { return run.output(); };
  ASSERT_TRUE(run.waitUntilUp()) << output();
  EXPECT_NE(output().find("and the daemon killed it"), std::string::npos) << output();
  // The app's notice of the kill, as the stand-in notification server got it.
  EXPECT_TRUE(std::regex_search(
      output(), std::regex("run: the app's notice of it: [^\n]+: [^\n]*is blocked \\| [^\n]+")))
      << output();
  const std::string text = output();
  // Pictures of the app's window and menu, in this run's own folder, where
  // the host sees them.
  const auto folderShown = afterLabel(text, folderLine);
  ASSERT_TRUE(folderShown) << text;
  const fs::path runFolder = *folderShown;
  EXPECT_EQ(runFolder.parent_path(), fs::path(QM_SOURCE_DIR) / "build" / "runs") << runFolder;
  EXPECT_NE(text.find("run: pictures of the app: " + (runFolder / "pictures").string()),
            std::string::npos)
      << text;
  for (const char *picture : {"app-window.png", "app-menu.png"}) {
    const auto bytes = readText(runFolder / "pictures" / picture);
    EXPECT_TRUE(bytes && bytes->starts_with("\x89PNG")) << picture;
  }

  const auto shell = afterLabel(text, shellLine);
  ASSERT_TRUE(shell) << text;
  const std::string command = *shell;
  const auto shellInside = [&](const std::string &script) {
    return runCommand({"sh", "-c", command + " -c " + testing::shellQuoted(script)});
  };
  const auto inside = shellInside(lookAround);
  EXPECT_EQ(inside.exitStatus, 0) << command << "\n" << inside.output;
  EXPECT_NE(inside.output.find("socket-found"), std::string::npos) << inside.output;
  EXPECT_NE(inside.output.find("state-found"), std::string::npos) << inside.output;
  EXPECT_NE(inside.output.find("active\n"), std::string::npos) << inside.output;
  EXPECT_NE(inside.output.find("Active: active (running)"), std::string::npos) << inside.output;
  EXPECT_NE(inside.output.find("qm-sandbox-run"), std::string::npos) << inside.output;
  EXPECT_NE(inside.output.find("log-healthy"), std::string::npos) << inside.output;

  // The guide's metering step, as printed: the browser stand-in opens the
  // metered site through the daemon's proxy with a capability minted through
  // the native host, closes its tab at the end of its input, and the fake
  // backend's log shows the session opened and then closed.
  const std::string browser = guideCommand(text, "quillmarch-fake-browser ");
  const std::string backendLog = guideCommand(text, "/var/log/fake-backend.log");
  ASSERT_NE(browser, "") << text;
  ASSERT_NE(backendLog, "") << text;
  // The balance the window and the menu show before the session.
  const auto coinsOnPage = [&]() -> std::optional<double> {
    std::smatch coins;
    const std::string shown = shownOnPage(shellInside("cat /run/qm-web-app/out").output, "status");
    if (!std::regex_search(shown, coins, std::regex(R"re("Coins":"(\d+\.\d\d)")re"))) {
      return std::nullopt;
    }
    return std::stod(coins[1]);
  };
  const auto coinsInMenu = [&]() -> std::optional<double> {
    std::smatch coins;
    const std::string menu = shellInside(menuWords).output;
    if (!std::regex_search(menu, coins,
                           std::regex(R"re('Blocking: \w+ \((\d+\.\d\d) Coins\))re"))) {
      return std::nullopt;
    }
    return std::stod(coins[1]);
  };
  std::optional<double> pageBefore;
  std::optional<double> menuBefore;
  EXPECT_TRUE(waitFor(30, [&] {
    pageBefore = coinsOnPage();
    menuBefore = coinsInMenu();
    return pageBefore && menuBefore;
  })) << shellInside("cat /run/qm-web-app/out").output;
  // The tab is kept open until the backend has had the session's first
  // heartbeat (or a minute and a half), then closed.
  const auto opened =
      shellInside("timeout 90 sh -c 'until grep -q \"web heartbeat for session web-session-1\""
                  " /var/log/fake-backend.log; do sleep 0.2; done' | " +
                  browser);
  EXPECT_EQ(opened.exitStatus, 0) << opened.output;
  EXPECT_NE(opened.output.find("CONNECT video.example:443 with the capability -> HTTP/1.1 200"),
            std::string::npos)
      << opened.output;
  EXPECT_NE(opened.output.find("video.example echoed it"), std::string::npos) << opened.output;
  std::string sessions;
  EXPECT_TRUE(waitFor(20, [&] {
    sessions = shellInside(backendLog).output;
    return sessions.find("web CLOSE for session web-session-1") != std::string::npos;
  })) << sessions;
  EXPECT_NE(sessions.find("web OPEN for \"video.example\": session web-session-1 opened"),
            std::string::npos)
      << sessions;
  // The session spent coins at the rate the guide names: the window and the
  // menu show the balance lower by what its time cost.
  std::smatch rate;
  ASSERT_TRUE(
      std::regex_search(text, rate, std::regex(R"(The session spends (\d+) coin a minute)")))
      << text;
  const auto sessionOpenedAt = stampMsOf(lineWith(sessions, "session web-session-1 opened"));
  const auto sessionClosedAt = stampMsOf(lineWith(sessions, "web CLOSE for session web-session-1"));
  ASSERT_TRUE(sessionOpenedAt && sessionClosedAt) << sessions;
  const double spent =
      std::stod(rate[1]) * static_cast<double>(*sessionClosedAt - *sessionOpenedAt) / 60000;
  if (pageBefore && menuBefore) {
    std::optional<double> pageAfter;
    std::optional<double> menuAfter;
    const auto fell = [&](std::optional<double> before, std::optional<double> after) {
      return after && std::abs(*before - spent - *after) <= 0.02;
    };
    EXPECT_TRUE(waitFor(30,
                        [&] {
                          pageAfter = coinsOnPage();
                          menuAfter = coinsInMenu();
                          return fell(pageBefore, pageAfter) && fell(menuBefore, menuAfter);
                        }))
        << "spent " << spent << ": the page went from " << *pageBefore << " to "
        << pageAfter.value_or(-1) << ", the menu from " << *menuBefore << " to "
        << menuAfter.value_or(-1) << "\n"
        << sessions;
  }
  // The guide's words for the heartbeat hold by the backend's own stamps:
  // the first beat comes at most the promised seconds after the open.
  std::smatch promise;
  ASSERT_TRUE(std::regex_search(
      text, promise,
      std::regex(R"(once every (\d+) s, so the first beat comes at most (\d+) s after the open)")))
      << text;
  const auto openedAt = stampMsOf(lineWith(sessions, "session web-session-1 opened"));
  const auto beatAt = stampMsOf(lineWith(sessions, "web heartbeat for session web-session-1"));
  ASSERT_TRUE(openedAt && beatAt) << sessions;
  EXPECT_GE(*beatAt, *openedAt) << sessions;
  // The open's reply and the daemon's note of the session come a moment
  // after the backend's stamp.
  EXPECT_LE(*beatAt - *openedAt, std::stoll(promise[2]) * 1000 + 2000) << sessions;
  EXPECT_EQ(promise[1], promise[2]) << promise[0];
  // The daemon's words for the close: the re-shield time as its own stamps
  // are written, and the reason the backend gave.
  std::string closed;
  EXPECT_TRUE(waitFor(20, [&] {
    closed = shellInside("grep web-session-1 /var/log/quillmarch-daemon.log").output;
    return closed.find("web row removed") != std::string::npos;
  })) << closed;
  EXPECT_TRUE(std::regex_search(
      closed, std::regex(R"(web CLOSE ok: session=web-session-1 )"
                         R"(reshieldAt=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n)")))
      << closed;
  EXPECT_NE(closed.find("close_reason=device_confirmed"), std::string::npos) << closed;
  // The service manager stamps its log as the daemon does.
  const auto managerLog = shellInside("cat /var/log/qm-services/manager.log").output;
  EXPECT_TRUE(
      std::regex_search(managerLog, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] )")))
      << managerLog;

  // The guide's removal step: the page's button asks for the removal, and
  // the backend holds it for the cooldown.
  const std::string removal = guideCommand(text, "https://quillmarch.example/request-removal");
  ASSERT_NE(removal, "") << text;
  const auto pressed = shellInside(removal);
  EXPECT_EQ(pressed.exitStatus, 0) << pressed.output;
  EXPECT_NE(pressed.output.find("asked for: waiting for the cooldown"), std::string::npos)
      << pressed.output;
  // The guide's next command, run at once as a person pasting both would,
  // finds the backend's line.
  const std::string heldStep = guideCommand(text, "grep 'removal requested'");
  ASSERT_NE(heldStep, "") << text;
  const std::string held = shellInside(heldStep).output;
  EXPECT_NE(held.find("removal requested (in_app): held for the 24-hour cooldown"),
            std::string::npos)
      << held << shellInside("cat /var/log/quillmarch-app.log").output;

  // The page says it in words: whose request, held until a local date and
  // time, and no second request while this one is pending.
  std::string page;
  EXPECT_TRUE(waitFor(30, [&] {
    page = shownOnPage(shellInside("cat /run/qm-web-app/out").output, "removal");
    return page.find(R"("State":"asked for: waiting for the cooldown")") != std::string::npos;
  })) << page;
  EXPECT_NE(page.find(R"("Asked for":"on this page")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("button":"disabled")"), std::string::npos) << page;
  // A local time that names its zone.
  EXPECT_TRUE(std::regex_search(
      page,
      std::regex(R"re("Held until":"[^"]*\d{1,2}:\d{2}[^"]* (UTC|GMT[+-]?[\d:]*|[A-Z]{3,5})")re")))
      << page;
  // The blocked app by its name, as the notice names it.
  const std::string status = shownOnPage(shellInside("cat /run/qm-web-app/out").output, "status");
  EXPECT_NE(status.find(R"("Blocked apps":"Distraction")"), std::string::npos) << status;
  // The menu shows the request too.
  std::string askedInMenu;
  EXPECT_TRUE(waitFor(30, [&] {
    askedInMenu = shellInside(menuWords).output;
    return askedInMenu.find("'Removal: asked for, waiting for the cooldown'") != std::string::npos;
  })) << askedInMenu;
  EXPECT_FALSE(std::regex_search(page, std::regex(R"re("Held until":"\d+")re"))) << page;

  // Fresh pictures keep the first ones, and find the shown window after the
  // app was started a second time (which hands over to the first and ends).
  const auto linked = shellInside(
      "env $(grep -o 'DISPLAY=[^ ]*' /run/qm-app-pictures | head -n 1)"
      " DBUS_SESSION_BUS_ADDRESS=unix:path=/run/qm-session-bus ASAN_OPTIONS=detect_leaks=0"
      " WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 NO_AT_BRIDGE=1"
      " timeout 30 /Applications/Corvanta.app/Contents/MacOS/quillmarch-app;"
      " /run/qm-app-pictures");
  EXPECT_EQ(linked.exitStatus, 0) << linked.output;
  for (const char *picture :
       {"app-window.png", "app-menu.png", "app-window-2.png", "app-menu-2.png"}) {
    const auto bytes = readText(runFolder / "pictures" / picture);
    EXPECT_TRUE(bytes && bytes->starts_with("\x89PNG")) << picture << "\n" << linked.output;
  }

  // Left alone for five minutes of the daemon's own log (its syncs, lease
  // renewals and ticks), the logs a person reads hold no failure, nothing
  // that reads as one and no other platform's words.
  EXPECT_TRUE(waitFor(420, [&] {
    return loggedSpan(shellInside("cat /var/log/quillmarch-daemon.log").output) >= 300;
  })) << output();
  for (const char *log :
       {"/var/log/quillmarch-daemon.log", "/var/log/quillmarch-app.log",
        "/var/log/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.log"}) {
    const auto lines = shellInside(std::string("cat ") + log);
    ASSERT_EQ(lines.exitStatus, 0) << log;
    std::istringstream stream(lines.output);
    for (std::string line; std::getline(stream, line);) {
      EXPECT_FALSE(std::regex_search(line, alarming())) << log << ": " << line;
    }
  }
  // The daemon's and the filter's lines say when, and in a person's words.
  for (const char *log :
       {"/var/log/quillmarch-daemon.log",
        "/var/log/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.log"}) {
    const auto lines = shellInside(std::string("cat ") + log);
    std::istringstream stream(lines.output);
    for (std::string line; std::getline(stream, line);) {
      EXPECT_TRUE(stampOf(line)) << log << ": " << line;
      // After the stamp; the filter's lines carry the system log's subsystem tag first.
      std::string words = line.size() > 27 ? line.substr(27) : line;
      for (const char *tag :
           {"com.corvanta.filter[data] info: ", "com.corvanta.filter[data] error: "}) {
        if (words.starts_with(tag)) {
          words = words.substr(std::strlen(tag));
        }
      }
      EXPECT_TRUE(fixedByDesign(words) || !std::regex_search(words, internalWords()))
          << log << ": " << line;
    }
  }
  // So do the app's own lines (not the toolkit's, which it does not stamp):
  // the trace of its page loads is written only at debug level.
  {
    const auto lines = shellInside("cat /var/log/quillmarch-app.log");
    std::istringstream stream(lines.output);
    for (std::string line; std::getline(stream, line);) {
      if (stampOf(line) && line.size() > 27) {
        const std::string words = line.substr(27);
        EXPECT_TRUE(fixedByDesign(words) || !std::regex_search(words, internalWords()))
            << "/var/log/quillmarch-app.log: " << line;
      }
    }
  }

  // The app moved away while it runs: the daemon no longer trusts it, and
  // the window and the menu say so, the menu keeping the last status it had,
  // marked as such, with no request offered. The daemon's refusals say what failed,
  // a line of each kind, however often the app polls.
  ASSERT_EQ(shellInside("mv /Applications/Corvanta.app /root/").exitStatus, 0);
  std::string away;
  EXPECT_TRUE(waitFor(30, [&] {
    away = shownOnPage(shellInside("cat /run/qm-web-app/out").output, "removal");
    return away.find("(this app is no longer where it was installed") != std::string::npos;
  })) << away;
  // What the daemon holds of the removal it still tells this app, as it is.
  EXPECT_NE(away.find(R"("State":"asked for: waiting for the cooldown (this app)"),
            std::string::npos)
      << away;
  EXPECT_NE(away.find(R"("button":"disabled")"), std::string::npos) << away;
  std::string menu;
  EXPECT_TRUE(waitFor(30, [&] {
    menu = shellInside(menuWords).output;
    return menu.find(", last known (this app is no longer where it was installed)") !=
           std::string::npos;
  })) << menu;
  EXPECT_NE(menu.find("'Blocking: "), std::string::npos) << menu;
  // The service runs and answers: no restart of it is offered.
  EXPECT_EQ(menu.find("Restart Blocking Service"), std::string::npos) << menu;
  // The status item stays on the session bus: its pictures are taken as before.
  const auto pictured = shellInside("/run/qm-app-pictures");
  EXPECT_EQ(pictured.exitStatus, 0) << pictured.output;
  const auto refusals = [&] {
    return shellInside("grep -E 'Refused verb|not the installed one|mutating verb'"
                       " /var/log/quillmarch-daemon.log")
        .output;
  };
  // Half a minute of the app's polls, by the daemon's own stamps.
  std::string refused;
  EXPECT_TRUE(waitFor(90, [&] {
    refused = refusals();
    const auto first = stampOf(refused);
    const auto log = shellInside("tail -n 1 /var/log/quillmarch-daemon.log").output;
    const auto last = stampOf(log);
    return first && last && *last - *first >= 30;
  })) << refused;
  refused = refusals();
  // Half a minute of refused polls later, still no restart offered.
  menu = shellInside(menuWords).output;
  EXPECT_NE(menu.find("last known"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("Restart Blocking Service"), std::string::npos) << menu;
  const auto count = [&](const std::string &words) {
    std::size_t n = 0;
    for (auto at = refused.find(words); at != std::string::npos; at = refused.find(words, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("Refused verb 'get_status': it needs tier teamPeer, which the peer did not "
                  "pass"),
            1u)
      << refused;
  EXPECT_EQ(count("connected with a program that is not the installed one"), 1u) << refused;
  EXPECT_EQ(count("mutating"), 0u) << refused;
  // Moved back, it is trusted again and shows what the daemon holds.
  ASSERT_EQ(shellInside("mv /root/Corvanta.app /Applications/").exitStatus, 0);
  std::string back;
  EXPECT_TRUE(waitFor(30, [&] {
    back = shownOnPage(shellInside("cat /run/qm-web-app/out").output, "removal");
    return back.find(R"("State":")") != std::string::npos &&
           back.find("moved away") == std::string::npos &&
           back.find("last known") == std::string::npos;
  })) << back;
  EXPECT_EQ(back.find("moved away"), std::string::npos) << back;
  EXPECT_TRUE(waitFor(30, [&] {
    menu = shellInside(menuWords).output;
    return menu.find("'Blocking: ") != std::string::npos &&
           menu.find("last known") == std::string::npos;
  })) << menu;

  // What a person in the shell copies into the system folders stays inside.
  std::string copies;
  for (const std::string &folder : copiedInto) {
    copies += "cp /bin/true " + folder + "/" + probeName + " && ";
  }
  const auto copied = shellInside(copies + "echo copied");
  EXPECT_NE(copied.output.find("copied"), std::string::npos) << copied.output;

  EXPECT_EQ(run.process().stop(SIGINT), 130) << output();
  EXPECT_NE(output().find("run: the sandbox and its files are gone"), std::string::npos)
      << output();
  EXPECT_EQ(fs::exists("/usr/libexec/quillmarch"), hostHadLibexec);
  EXPECT_EQ(fs::exists("/Library"), hostHadLibrary);
  for (const std::string &folder : copiedInto) {
    EXPECT_FALSE(fs::exists(folder + "/" + probeName)) << "reached the host: " << folder;
    std::error_code ignored;
    fs::remove(folder + "/" + probeName, ignored); // what a broken sandbox let through
  }
  const auto after = footprints();
  for (const std::string &folder : hostFolders) {
    EXPECT_EQ(after.at(folder), before.at(folder)) << folder;
  }
  std::error_code ignored;
  fs::remove_all(runFolder, ignored);
}

// Each run leaves its folder, and only the last five are kept: a run removes
// the oldest folders of runs that ended, never one of a run still going.
TEST(RunScriptTest, KeepsOnlyTheLastFiveRunsFoldersAndNeverOneOfARunStillGoing) {
  if (const auto why = whyTheScriptCannotRun()) {
    GTEST_SKIP() << *why;
  }
  const fs::path runs = fs::path(QM_SOURCE_DIR) / "build" / "runs";
  fs::create_directories(runs);
  // Named later than any real run, so they are the newest; the ended runs'
  // pids are past any pid the kernel gives, this test's own still runs.
  const auto folderOf = [&](int second, long pid) {
    return runs / ("29991231T2359" + std::to_string(10 + second) + "Z-" + std::to_string(pid));
  };
  const fs::path going = folderOf(0, ::getpid());
  std::vector<fs::path> ended;
  for (int second = 1; second <= 7; ++second) {
    ended.push_back(folderOf(second, 99999990L + second));
  }
  for (const auto &folder : ended) {
    fs::create_directories(folder / "pictures");
  }
  fs::create_directories(going);
  std::optional<std::string> own;
  {
    ScriptRun run;
    ASSERT_TRUE(waitFor(180, [&] { return run.output().find(folderLine) != std::string::npos; }))
        << run.output();
    // Its own folder is checked while it goes: once it has ended, a run
    // another test starts meanwhile may rightly take it as one of the oldest.
    own = afterLabel(run.output(), folderLine);
    ASSERT_TRUE(own) << run.output();
    EXPECT_TRUE(fs::is_directory(*own)) << *own;
    EXPECT_EQ(run.process().stop(SIGINT), 130) << run.output();
  }
  EXPECT_TRUE(fs::is_directory(going));
  // The four newest ended ones, and this run's own: five.
  for (std::size_t i = 0; i < ended.size(); ++i) {
    EXPECT_EQ(fs::exists(ended[i]), i >= 3) << ended[i];
  }
  std::error_code ignored;
  for (const auto &folder : ended) {
    fs::remove_all(folder, ignored);
  }
  fs::remove_all(going, ignored);
  fs::remove_all(*own, ignored);
}

// A moment of the run, and how it is told to stop then.
struct StopMoment {
  const char *name;
  const char *after;   // the line of its output that marks the moment; "" for its first line
  int signal;          // SIGINT: Ctrl-C, SIGHUP: a closed terminal, to its process group
  bool toProcessGroup; // as the terminal sends it; else to the script alone, as kill(1) does
  int exitStatus;
};

void PrintTo(const StopMoment &moment, std::ostream *out) { *out << moment.name; }

class RunScriptStopTest : public ::testing::TestWithParam<StopMoment> {};

// However far the run has come, the signal stops everything it started and
// ends it as the signal's status says; a run that came as far as its guide
// shows the daemon's last lines, which hold no outage of the backend.
TEST_P(RunScriptStopTest, StopsEverythingItStartedAndExitsWithTheSignalsStatus) {
  if (const auto why = whyTheScriptCannotRun()) {
    GTEST_SKIP() << *why;
  }
  const StopMoment &moment = GetParam();
  ScriptRun run;
  const pid_t script = run.process().pid();
  const std::string after = moment.after;
  ASSERT_TRUE(waitFor(180, [&] {
    return after.empty() ? catches(script, moment.signal)
                         : run.output().find(after) != std::string::npos;
  })) << run.output();
  ::kill(moment.toProcessGroup ? -script : script, moment.signal);
  EXPECT_TRUE(waitFor(90, [&] { return run.process().ended(); })) << run.output();
  // The run ends only after its sandbox: the kernel reaps a PID namespace's
  // first process once all the others have gone. So what is left now is
  // left for good (a sandbox whose first process lost its parent, say);
  // the wait only spares a loaded machine's last helpers outside it.
  std::vector<pid_t> left;
  EXPECT_TRUE(waitFor(30,
                      [&] {
                        left = run.left();
                        return left.empty();
                      }))
      << left.size() << " processes left:\n"
      << describeProcesses(left) << run.output();
  EXPECT_EQ(run.process().stop(SIGKILL), moment.exitStatus) << run.output();
  const std::string said = run.output();
  if (after == "Ctrl-C stops everything.") {
    const auto stopping = said.find("run: stopping");
    ASSERT_NE(stopping, std::string::npos) << said;
    std::istringstream lines(said.substr(stopping));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(std::regex_search(line, alarming())) << line;
    }
    EXPECT_NE(said.find("run: the sandbox and its files are gone", stopping), std::string::npos)
        << said;
  }
  EXPECT_EQ(afterStopping(said), "") << said;
  if (const auto runFolder = afterLabel(said, folderLine)) {
    std::error_code ignored;
    fs::remove_all(*runFolder, ignored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RunScriptStopTest,
    ::testing::Values(
        StopMoment{"FirstLine", "", SIGINT, true, 130},
        StopMoment{"ItsFolder", "run: this run's folder: ", SIGINT, true, 130},
        StopMoment{"ItsShell", "run: a shell inside the sandbox: ", SIGTERM, false, 143},
        StopMoment{"TheBackend", "run: fake backend at ", SIGINT, true, 130},
        StopMoment{"Installed", "run: installed with scripts/install", SIGHUP, true, 129},
        StopMoment{"TheApp", "run: the app runs on display", SIGINT, true, 130},
        StopMoment{"TheGuide", "Ctrl-C stops everything.", SIGHUP, true, 129}),
    [](const ::testing::TestParamInfo<StopMoment> &info) { return std::string(info.param.name); });

// How a run is ended at a moment of its start-up.
struct EarlyEnd {
  int signal;     // SIGINT: Ctrl-C to its process group; SIGKILL: the script alone
  int exitStatus; // the script's, once its first line ran; -1: ended by the signal
};

// A Ctrl-C at any moment of the start-up, the sandbox being made among them,
// stops the run: it exits 130 and nothing of it is left. And the sandbox
// ends with the script, however the script ends: killed at any moment, it
// leaves nothing running. The moments are a table of delays from the start,
// which on a loaded machine fall at different steps from run to run.
TEST(RunScriptTest, ACtrlCOrAKillAtAnyMomentOfTheStartLeavesNothingOfTheRun) {
  if (const auto why = whyTheScriptCannotRun()) {
    GTEST_SKIP() << *why;
  }
  const double delays[] = {0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.7, 1, 1.5, 2, 3, 4};
  for (const EarlyEnd end : {EarlyEnd{SIGINT, 130}, EarlyEnd{SIGKILL, -1}}) {
    for (const double delay : delays) {
      SCOPED_TRACE(std::string(end.signal == SIGINT ? "Ctrl-C" : "killed") + " after " +
                   std::to_string(delay) + " s");
      ScriptRun run;
      const pid_t script = run.process().pid();
      // From the moment it leads a process group of its own, as a terminal's
      // foreground job does.
      ASSERT_TRUE(waitFor(10, [&] { return ::getpgid(script) == script; }));
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      ::kill(end.signal == SIGINT ? -script : script, end.signal);
      EXPECT_TRUE(waitFor(90, [&] { return run.process().ended(); })) << run.output();
      // A Ctrl-C before the script's first line ran ends it as the signal does.
      const int status = run.process().stop(SIGKILL);
      EXPECT_TRUE(status == end.exitStatus || status == -1) << status << "\n" << run.output();
      std::vector<pid_t> left;
      EXPECT_TRUE(waitFor(30,
                          [&] {
                            left = run.left();
                            return left.empty();
                          }))
          << left.size() << " processes left:\n"
          << describeProcesses(left) << run.output();
      EXPECT_EQ(run.output().find("What to try"), std::string::npos) << run.output();
      if (const auto runFolder = afterLabel(run.output(), folderLine)) {
        std::error_code ignored;
        fs::remove_all(*runFolder, ignored);
      }
    }
  }
}

// The programs the run watches, and how a person would end one from the
// printed shell.
struct EndedProgram {
  const char *name;
  const char *killCommand;
  const char *reported; // the run's words for it
  const char *logLine;  // a line of its log the run shows
};

void PrintTo(const EndedProgram &program, std::ostream *out) { *out << program.name; }

class RunScriptEndTest : public ::testing::TestWithParam<EndedProgram> {};

// A program the run started ends: the run says which and how, shows the end
// of its log, and exits non-zero instead of going on as if all were well.
TEST_P(RunScriptEndTest, SaysWhichProgramEndedHowAndItsLastLogLinesAndExitsNonZero) {
  if (const auto why = whyTheScriptCannotRun()) {
    GTEST_SKIP() << *why;
  }
  const EndedProgram &program = GetParam();
  ScriptRun run;
  ASSERT_TRUE(run.waitUntilUp()) << run.output();
  const auto shell = afterLabel(run.output(), shellLine);
  ASSERT_TRUE(shell) << run.output();
  const auto killed =
      runCommand({"sh", "-c", *shell + " -c " + testing::shellQuoted(program.killCommand)});
  ASSERT_EQ(killed.exitStatus, 0) << killed.output;

  ASSERT_TRUE(waitFor(60, [&] { return run.process().ended(); })) << run.output();
  EXPECT_EQ(run.process().stop(), 1) << run.output();
  const std::string said = run.output();
  const auto report = said.find(program.reported);
  ASSERT_NE(report, std::string::npos) << said;
  // Its log's lines, indented, after the report.
  EXPECT_EQ(said.find("\n    ", report), said.find('\n', report)) << said;
  EXPECT_NE(said.find(program.logLine, report), std::string::npos) << said;
  EXPECT_NE(said.find("run: the sandbox and its files are gone", report), std::string::npos)
      << said;
  // What the service manager restarted is no part of the run's words.
  EXPECT_NE(said.find("run: stopping\n", report), std::string::npos) << said;
  EXPECT_EQ(afterStopping(said), "") << said;
  if (const auto runFolder = afterLabel(said, folderLine)) {
    std::error_code ignored;
    fs::remove_all(*runFolder, ignored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RunScriptEndTest,
    ::testing::Values(
        // The service manager restarts the filter; its end is reported all
        // the same.
        EndedProgram{"filter",
                     "kill -KILL $(cat "
                     "/run/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.pid)",
                     "run: the content filter (sievelark) ended (killed by signal 9, SIGKILL); the "
                     "last lines of its log, "
                     "/var/log/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.log:",
                     "FilterDataProvider started"},
        // The service manager restarts the daemon, whose new lines the
        // run no longer shows once it stops.
        EndedProgram{"daemon", "kill -KILL $(cat /run/qm-services/com.corvanta.daemon.service.pid)",
                     "run: the daemon ended (killed by signal 9, SIGKILL); the last lines of its "
                     "log, /var/log/quillmarch-daemon.log:",
                     "Z] "},
        EndedProgram{"app", "kill -KILL $(cat /run/qm-app.pid)",
                     "run: the app ended (killed by signal 9, SIGKILL); the last lines of its "
                     "log, /var/log/quillmarch-app.log:",
                     ""}),
    [](const ::testing::TestParamInfo<EndedProgram> &info) {
      return std::string(info.param.name);
    });

} // namespace
} // namespace qm
