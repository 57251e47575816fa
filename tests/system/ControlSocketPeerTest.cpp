// The real daemon's control socket against programs their own user steers:
// code preloaded into the native host, the host in a mount namespace of its
// own or under a tracer, and the real app run by a user who is not at the
// machine are refused what only the installed program and a person may do;
// and a burst of clients and relays is served whole.

#include "base/files/Descriptor.h"
#include "base/json/Json.h"
#include "support/ChildProcess.h"
#include "support/DevDaemon.h"
#include "support/ExecArgs.h"
#include "support/FilterOnRequest.h"
#include "support/HostPipes.h"
#include "support/PipeEnds.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::asAccount;
using testing::ask;
namespace devDaemon = testing::devDaemon;
using testing::installedHostPath;

const fs::path installedApp = "/Applications/CorvantaDev.app/Contents/MacOS/quillmarch-app";
constexpr uid_t rootUid = 0;
constexpr uid_t consoleUid = 1000;
constexpr uid_t absentUid = 1001;
constexpr uid_t nobodyUid = 65534;

const std::string tokenRequest = R"({"type":"set_auth_token","token":"intruder-token"})";
const std::string removalRequest = R"({"type":"queue_removal","account":"1","origin":"in_app"})";
const std::string statusRequest = R"({"type":"get_status"})";
const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";

std::string run(const std::vector<std::string> &argv) { return testing::runCommand(argv).output; }

// A peer of the daemon, and how it sends a request: the reply it got.
struct Peer {
  const char *name;
  std::function<std::string(const std::string &request)> ask;
};

// `argv` as root under a tracer (this process), which lets it run to its end;
// what it printed.
std::string runTraced(const std::vector<std::string> &argv) {
  // The leak checker cannot stop the world of a traced process: its fatal
  // error would end the host before it prints the reply.
  const testing::ExecArgs program(argv, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  testing::PipeEnds out = testing::openPipe();
  if (!out.read) {
    return "<no pipe>";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out.write.get(), 1);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    program.exec();
  }
  out.write.reset();
  for (int status = 0; ::waitpid(child, &status, 0) == child;) {
    if (!WIFSTOPPED(status)) {
      break;
    }
    const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void *>(static_cast<long>(signal)));
  }
  return testing::readToEnd(out.read.get());
}

// Where the preloaded probe writes its reply.
const fs::path probeOut = "/run/qm-probe/out";

// The probe's folder made writable for `uid`, its reply file removed.
void clearProbeOutFor(uid_t uid) {
  fs::create_directories(probeOut.parent_path());
  ::chown(probeOut.parent_path().c_str(), uid, uid);
  fs::remove(probeOut);
}

// `program` with the probe preloaded, which sends `request` and writes the
// reply to `probeOut`; with `waitFor` set, once that file exists.
std::vector<std::string> probed(const std::string &program, const std::string &request,
                                const std::vector<std::string> &waitFor = {}) {
  std::vector<std::string> argv{"env", std::string("LD_PRELOAD=") + QM_PRELOAD_PROBE_PATH,
                                "QM_PROBE_SOCKET=" + devDaemon::socketPath,
                                "QM_PROBE_OUT=" + probeOut.string()};
  argv.insert(argv.end(), waitFor.begin(), waitFor.end());
  argv.insert(argv.end(), {"QM_PROBE_REQUEST=" + request, "DISPLAY=", "WAYLAND_DISPLAY=", program,
                           "--version"});
  return argv;
}

// What the preloaded probe got for `request` inside `program` run as `uid`;
// none when the loader did not run it.
std::optional<std::string> preloaded(const std::string &program, uid_t uid,
                                     const std::string &request) {
  clearProbeOutFor(uid);
  std::vector<std::string> argv = probed(program, request);
  argv.insert(argv.begin(), {"timeout", "20"});
  run(asAccount(uid, argv));
  return testing::readText(probeOut);
}

// What `file` holds once it holds a whole line, or after `seconds`.
std::string lineIn(const fs::path &file, double seconds) {
  std::string text;
  testing::waitFor(seconds, [&] {
    text = testing::readText(file).value_or("");
    return text.ends_with("\n");
  });
  return text;
}

json::Json statusOf(const std::string &reply) {
  const auto parsed = json::parse(reply);
  return parsed && parsed->is_object() ? *parsed : json::Json();
}

// A person's refused status poll (the app moved away while it runs, or any
// other program of theirs) is still told the removal status, and nothing
// else: no account, no backend action, no policy, no credential.
bool refusedWithTheRemovalOnly(const std::string &reply) {
  const auto refusal = statusOf(reply);
  if (!refusal.is_object() || refusal.size() != 2 || refusal.value("error", "") != "unauthorized" ||
      !refusal.contains("removal") || !refusal["removal"].is_object()) {
    return false;
  }
  const auto &removal = refusal["removal"];
  return removal["account"].is_null() && removal["action_id"].is_null() &&
         !removal.contains("queue_error") && removal.contains("state");
}

// A status withheld whole, or served without its credentials.
bool credentialsWithheld(const std::string &reply) {
  if (reply == unauthorized || refusedWithTheRemovalOnly(reply)) {
    return true;
  }
  const auto status = statusOf(reply);
  return status.is_object() && status.contains("daemon_version") &&
         status["auth_token"].is_null() && status.value("credentials", "") == "unauthorized";
}

// The host's place holds a client that says what it is told: code that runs
// as the host. The app is the real one. The person is at the console.
bool installClientAsHostAndTheApp() {
  if (!testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedHostPath)) {
    return false;
  }
  fs::create_directories(installedApp.parent_path());
  fs::copy_file(QM_APP_PATH, installedApp);
  fs::permissions(installedApp, fs::perms(0755));
  testing::SeatSessions().bringToFront(consoleUid);
  return true;
}

TEST(ControlSocketPeerTest, OnlyTheInstalledRunAndAPersonReachTheAccountRemovalsAndCredentials) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_PEER_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(installClientAsHostAndTheApp());
  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());
  const std::string host = installedHostPath.string();

  // Root, and the user at the console, through the host as installed.
  EXPECT_EQ(ask(rootUid, host, R"({"type":"set_auth_token","token":"root-token"})"),
            "{\"ok\":true}\n");
  EXPECT_EQ(statusOf(ask(rootUid, host, statusRequest))["auth_token"], "root-token");
  EXPECT_EQ(ask(consoleUid, host, R"({"type":"set_auth_token","token":"console-token"})"),
            "{\"ok\":true}\n");
  EXPECT_EQ(statusOf(ask(consoleUid, host, statusRequest))["auth_token"], "console-token");
  EXPECT_EQ(ask(consoleUid, host, R"({"type":"metered_sensor_gone","instance":"i","maxSeq":1})"),
            "{\"ok\":true}\n");

  // The probe works where the loader lets it: in a program of no standing.
  EXPECT_EQ(preloaded("/bin/true", nobodyUid, tokenRequest), unauthorized);
  // Preloaded into the host: the loader ignores it for a set-group-ID
  // program, and what the host itself asks for a user with no session is
  // refused.
  EXPECT_EQ(preloaded(host, nobodyUid, tokenRequest), std::nullopt);
  // The real app, with the probe in it, run by a user with no session.
  for (const std::string &request : {tokenRequest, removalRequest}) {
    EXPECT_EQ(preloaded(installedApp.string(), absentUid, request), unauthorized) << request;
  }
  const auto appStatus = preloaded(installedApp.string(), absentUid, statusRequest);
  EXPECT_TRUE(appStatus && credentialsWithheld(*appStatus)) << appStatus.value_or("<none>");

  const Peer steered[] = {
      {"host run by a user with no session",
       [&](const std::string &request) {
         return run(asAccount(nobodyUid, {"env", std::string("LD_PRELOAD=") + QM_PRELOAD_PROBE_PATH,
                                          host, devDaemon::socketPath, request}));
       }},
      {"host in a mount namespace of its own",
       [&](const std::string &request) {
         return run({"unshare", "--mount", "--", host, devDaemon::socketPath, request});
       }},
      {"traced host",
       [&](const std::string &request) {
         return runTraced({host, devDaemon::socketPath, request});
       }},
  };
  for (const auto &peer : steered) {
    EXPECT_EQ(peer.ask(tokenRequest), unauthorized) << peer.name;
    EXPECT_EQ(peer.ask(removalRequest), unauthorized) << peer.name;
    const std::string status = peer.ask(statusRequest);
    EXPECT_TRUE(credentialsWithheld(status)) << peer.name << ": " << status;
  }
  EXPECT_TRUE(devDaemon::logShows("has no active local session"));
  EXPECT_TRUE(devDaemon::logShows("peer runs in another namespace or under a tracer"));

  // No intruder's token got in.
  EXPECT_EQ(statusOf(ask(rootUid, host, statusRequest))["auth_token"], "console-token");
  // The real app of the user at the console hands over a token and asks for
  // a removal.
  EXPECT_EQ(preloaded(installedApp.string(), consoleUid,
                      R"({"type":"set_auth_token","token":"console-token"})"),
            "{\"ok\":true}\n");
  const auto removal = preloaded(installedApp.string(), consoleUid, removalRequest);
  ASSERT_TRUE(removal);
  EXPECT_NE(*removal, unauthorized);
  EXPECT_EQ(statusOf(*removal).count("error"), 0u) << *removal;
}

// `request` sent by `uid` through a program of its own that it runs at
// `installedPath`: the user bind-mounts it there in a user and mount
// namespace of its own, and execs it through that namespace's root from the
// original namespaces, where the daemon looks at it. What it printed.
std::string throughOwnMount(uid_t uid, const fs::path &installedPath, const std::string &request) {
  const fs::path own = "/run/qm-own";
  fs::remove_all(own);
  fs::create_directories(own);
  fs::copy_file(QM_CONTROL_CLIENT_PATH, own / "client");
  fs::permissions(own / "client", fs::perms(0755));
  ::chown(own.c_str(), uid, uid);
  ::chown((own / "client").c_str(), uid, uid);
  const std::string script =
      R"(unshare -Urm sh -c 'mount --bind "$1" "$2" && touch "$3" && exec sleep 60' sh "$1" "$2" "$3" &
child=$!
for i in $(seq 400); do [ -e "$3" ] && break; sleep 0.05; done
"/proc/$child/root$2" "$4" "$5"
kill $child)";
  return run(
      asAccount(uid, {"sh", "-c", script, "sh", (own / "client").string(), installedPath.string(),
                      (own / "ready").string(), devDaemon::socketPath, request}));
}

// `request` sent by `uid`'s own client, which then execs the installed
// `program` at once, before the daemon looks; the reply it got.
std::string execRace(uid_t uid, const fs::path &program, const std::string &request) {
  const fs::path out = "/run/qm-race/out";
  fs::create_directories(out.parent_path());
  ::chown(out.parent_path().c_str(), uid, uid);
  fs::remove(out);
  run(asAccount(uid,
                {"env", "DISPLAY=", "WAYLAND_DISPLAY=", QM_EXEC_RACE_PATH, devDaemon::socketPath,
                 request, out.string(), program.string(), "--version"}));
  return lineIn(out, 10);
}

// A program run by another account, whatever file it runs or however it got
// there, gets the open verbs only; the tiers go by the file that runs, never
// by the path its link names, and the person's own app keeps its tiers.
TEST(ControlSocketPeerTest, AnotherAccountsProgramsAndAnOwnFileAtAnInstallPathGetTheOpenVerbsOnly) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_ROUTES_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(installClientAsHostAndTheApp());
  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());

  const std::string syncRequest = R"({"type":"force_sync"})";
  const std::string reportRequest = testing::filterOnRequest();
  const std::string ping = R"({"type":"ping"})";
  const std::string alive = "{\"alive\":true}\n";
  const Peer routes[] = {
      {"own client mounted over the host's path, by uid 1001",
       [](const std::string &request) {
         return throughOwnMount(absentUid, installedHostPath, request);
       }},
      {"own client mounted over the app's path, by uid 1001",
       [](const std::string &request) {
         return throughOwnMount(absentUid, installedApp, request);
       }},
      // The file, not the path, even for the person: the tier is the
      // installed program's.
      {"own client mounted over the app's path, by the person",
       [](const std::string &request) {
         return throughOwnMount(consoleUid, installedApp, request);
       }},
      {"the app preloaded, by uid 1001",
       [](const std::string &request) {
         return preloaded(installedApp.string(), absentUid, request).value_or("<no probe>");
       }},
  };
  for (const auto &route : routes) {
    for (const std::string &request : {syncRequest, statusRequest, reportRequest}) {
      const std::string reply = route.ask(request);
      // Only the person's status polls learn the removal; uid 1001 has no
      // session.
      const bool personsPoll =
          request != syncRequest && std::string_view(route.name).ends_with("by the person");
      EXPECT_TRUE(reply == unauthorized || (personsPoll && refusedWithTheRemovalOnly(reply)))
          << route.name << ": " << request << ": " << reply;
    }
    EXPECT_EQ(route.ask(ping), alive) << route.name;
  }
  // Sent, then the installed app exec'd at once: never its tier.
  int granted = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string reply = execRace(absentUid, installedApp, reportRequest);
    EXPECT_TRUE(reply == unauthorized || reply.empty()) << reply;
    granted += reply.find("filter_health_result") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(granted, 0);
  EXPECT_TRUE(
      devDaemon::logHas("has no active local session — its programs get the open verbs only"));

  // The person's own app, as installed, keeps its tiers.
  EXPECT_EQ(preloaded(installedApp.string(), consoleUid, syncRequest), "{\"ok\":true}\n");
  const auto report = preloaded(installedApp.string(), consoleUid, reportRequest);
  ASSERT_TRUE(report);
  EXPECT_EQ(statusOf(*report)["filter_health_result"], "accepted") << *report;
}

// The person's app, already running, asks for its status after its bundle
// was moved to another file system and back (each move a copy, so the file
// it runs is no longer the installed one), or after an install changed its
// program: the same bytes keep the app's tier, other bytes do not.
TEST(ControlSocketPeerTest, TheRunningAppKeepsItsStatusWhileItsInstalledBytesAreTheSame) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_REINSTALL_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(installClientAsHostAndTheApp());
  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());
  ASSERT_EQ(ask(rootUid, installedHostPath.string(),
                R"({"type":"set_auth_token","token":"console-token"})"),
            "{\"ok\":true}\n");

  const fs::path bundle = "/Applications/CorvantaDev.app";
  const fs::path elsewhere = "/run/qm-moved";
  fs::create_directories(elsewhere);
  struct Case {
    const char *name;
    std::function<void()> change;
    bool keepsTier;
  };
  const Case cases[] = {
      {"moved out and back",
       [&] {
         ASSERT_EQ(testing::runCommand({"mv", bundle.string(), elsewhere.string()}).exitStatus, 0);
         ASSERT_EQ(
             testing::runCommand({"mv", (elsewhere / bundle.filename()).string(), "/Applications"})
                 .exitStatus,
             0);
       },
       true},
      {"installed over with other bytes",
       [&] {
         const fs::path next = installedApp.string() + ".new";
         fs::copy_file(installedApp, next);
         std::ofstream(next, std::ios::app) << "another build";
         fs::rename(next, installedApp);
       },
       false},
  };
  for (const auto &c : cases) {
    clearProbeOutFor(consoleUid);
    const fs::path go = probeOut.parent_path() / "go";
    fs::remove(go);
    struct stat before {};
    ASSERT_EQ(::stat(installedApp.c_str(), &before), 0);
    testing::ChildProcess app(asAccount(consoleUid, probed(installedApp.string(), statusRequest,
                                                           {"QM_PROBE_WAIT_FOR=" + go.string()})),
                              {}, "/run/qm-app.log");
    ASSERT_TRUE(testing::waitFor(30, [] { return fs::exists(probeOut); })) << c.name;
    c.change();
    struct stat after {};
    ASSERT_EQ(::stat(installedApp.c_str(), &after), 0);
    ASSERT_NE(after.st_ino, before.st_ino) << c.name;
    std::ofstream(go.string()) << "";
    const std::string reply = lineIn(probeOut, 20);
    EXPECT_TRUE(reply.ends_with("\n")) << c.name;
    if (c.keepsTier) {
      EXPECT_EQ(statusOf(reply)["auth_token"], "console-token") << c.name << ": " << reply;
    } else {
      EXPECT_TRUE(credentialsWithheld(reply)) << c.name << ": " << reply;
    }
  }
}

TEST(ControlSocketPeerTest, ABurstOfSilentClientsAndAThousandRelaysAreServedWhole) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_BURST_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installAsNativeHost(QM_NATIVE_HOST_PATH, installedHostPath));
  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());
  // The host always dials the production socket; the daemon here runs as dev.
  fs::create_symlink(devDaemon::socketPath, "/var/run/com.corvanta.daemon.sock");

  // Connections of the native host's own kind, which never retries: a full
  // queue of pending connections shows as a refusal here.
  std::vector<files::Descriptor> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(testing::connectToDaemon(testing::WhenQueueFull::refuse));
    EXPECT_TRUE(silent.back().valid()) << "silent client " << i;
  }
  // The host's first poll has a time-out, as its pings do.
  constexpr int hosts = 4;
  constexpr int relaysPerHost = 250;
  std::vector<std::unique_ptr<testing::HostPipes>> running;
  for (int h = 0; h < hosts; ++h) {
    running.push_back(
        std::make_unique<testing::HostPipes>(std::vector<std::string>{installedHostPath.string()}));
    const auto state = running.back()->nextFrame(10);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["daemonUnavailable"], false) << "host " << h;
  }
  for (int i = 1; i <= relaysPerHost; ++i) {
    for (int h = 0; h < hosts; ++h) {
      running[static_cast<std::size_t>(h)]->send({{"type", "metered_open_set"},
                                                  {"instance", "burst-" + std::to_string(h)},
                                                  {"seq", i},
                                                  {"parents", json::Json::array()},
                                                  {"query_ok", true}});
    }
  }
  for (int h = 0; h < hosts; ++h) {
    auto &pipes = *running[static_cast<std::size_t>(h)];
    pipes.closeInput();
    EXPECT_EQ(pipes.exitWithin(60), 0) << "host " << h;
    const std::string errors = pipes.errors();
    EXPECT_EQ(errors.find("daemon unreachable"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("no reply within budget"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("metered_open_set failed"), std::string::npos) << errors;
  }
  silent.clear();
}

} // namespace
} // namespace qm
