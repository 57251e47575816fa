// The real daemon's control socket against programs their own user steers:
// code preloaded into the native host, the host in a mount namespace of its
// own or under a tracer, and the real app run by a user who is not at the
// machine are refused what only the installed program and a person may do;
// and a burst of clients and relays is served whole.

#include "base/json/Json.h"
#include "support/ChildProcess.h"
#include "support/ExecArgs.h"
#include "support/FakeBackend.h"
#include "support/FilterOnRequest.h"
#include "support/HostPipes.h"
#include "support/SandboxedTest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";
const fs::path installedHost = "/usr/libexec/quillmarch/quillmarch-native-host";
const fs::path installedApp = "/Applications/CorvantaDev.app/Contents/MacOS/quillmarch-app";
constexpr int consoleUid = 1000;
constexpr int absentUid = 1001;
constexpr int nobodyUid = 65534;

const std::string tokenRequest = R"({"type":"set_auth_token","token":"intruder-token"})";
const std::string removalRequest = R"({"type":"queue_removal","account":"1","origin":"in_app"})";
const std::string statusRequest = R"({"type":"get_status"})";
const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";

bool logHas(const std::string &text) {
  const auto log = testing::readText(logPath);
  return log && log->find(text) != std::string::npos;
}

// logind's state as the daemon reads it: `uid` in front at the console.
void seatAtConsole(int uid) {
  fs::create_directories("/run/systemd/seats");
  fs::create_directories("/run/systemd/sessions");
  std::ofstream("/run/systemd/seats/seat0") << "ACTIVE=7\n";
  std::ofstream("/run/systemd/sessions/7")
      << "UID=" << uid << "\nUSER=console\nACTIVE=1\nREMOTE=0\nCLASS=user\nSEAT=seat0\n";
}

// `argv` run as `uid` (its group the same number, no others).
std::vector<std::string> as(int uid, std::vector<std::string> argv) {
  std::vector<std::string> wrapped{"setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::string run(const std::vector<std::string> &argv) { return testing::runCommand(argv).output; }

// `argv` as root under a tracer (this process), which lets it run to its end;
// what it printed.
std::string runTraced(const std::vector<std::string> &argv) {
  // The leak checker cannot stop the world of a traced process: its fatal
  // error would end the host before it prints the reply.
  const testing::ExecArgs program(argv, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return "<no pipe>";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    program.exec();
  }
  ::close(out[1]);
  for (int status = 0; ::waitpid(child, &status, 0) == child;) {
    if (!WIFSTOPPED(status)) {
      break;
    }
    const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void *>(static_cast<long>(signal)));
  }
  std::string printed;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  return printed;
}

// What the preloaded probe got for `request` inside `program` run as `uid`;
// none when the loader did not run it.
std::optional<std::string> preloaded(const std::string &program, int uid,
                                     const std::string &request) {
  fs::create_directories("/run/qm-probe");
  // The probe writes where its user may.
  ::chown("/run/qm-probe", static_cast<uid_t>(uid), static_cast<gid_t>(uid));
  const fs::path file = "/run/qm-probe/out";
  fs::remove(file);
  run(as(uid,
         {"timeout", "20", "env", std::string("LD_PRELOAD=") + QM_PRELOAD_PROBE_PATH,
          "QM_PROBE_SOCKET=" + socketPath, "QM_PROBE_OUT=" + file.string(),
          "QM_PROBE_REQUEST=" + request, "DISPLAY=", "WAYLAND_DISPLAY=", program, "--version"}));
  return testing::readText(file);
}

json::Json statusOf(const std::string &reply) {
  const auto parsed = json::parse(reply);
  return parsed && parsed->is_object() ? *parsed : json::Json();
}

// A status withheld whole, or served without its credentials.
bool credentialsWithheld(const std::string &reply) {
  if (reply == unauthorized) {
    return true;
  }
  const auto status = statusOf(reply);
  return status.is_object() && status.contains("daemon_version") &&
         status["auth_token"].is_null() && status.value("credentials", "") == "unauthorized";
}

// The host's place holds a client that says what it is told: code that runs
// as the host. The app is the real one. The person is at the console.
bool installClientAsHostAndTheApp() {
  if (!testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedHost)) {
    return false;
  }
  fs::create_directories(installedApp.parent_path());
  fs::copy_file(QM_APP_PATH, installedApp);
  fs::permissions(installedApp, fs::perms(0755));
  seatAtConsole(consoleUid);
  return true;
}

TEST(ControlSocketPeerTest, OnlyTheInstalledRunAndAPersonReachTheAccountRemovalsAndCredentials) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_PEER_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(installClientAsHostAndTheApp());

  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));
  const std::string host = installedHost.string();

  // Root, and the user at the console, through the host as installed.
  EXPECT_EQ(run({host, socketPath, R"({"type":"set_auth_token","token":"root-token"})"}),
            "{\"ok\":true}\n");
  EXPECT_EQ(statusOf(run({host, socketPath, statusRequest}))["auth_token"], "root-token");
  EXPECT_EQ(run(as(consoleUid,
                   {host, socketPath, R"({"type":"set_auth_token","token":"console-token"})"})),
            "{\"ok\":true}\n");
  EXPECT_EQ(statusOf(run(as(consoleUid, {host, socketPath, statusRequest})))["auth_token"],
            "console-token");
  EXPECT_EQ(run(as(consoleUid, {host, socketPath,
                                R"({"type":"metered_sensor_gone","instance":"i","maxSeq":1})"})),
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

  struct Steered {
    const char *name;
    std::function<std::string(const std::string &request)> ask;
  };
  const Steered steered[] = {
      {"host run by a user with no session",
       [&](const std::string &request) {
         return run(as(nobodyUid, {"env", std::string("LD_PRELOAD=") + QM_PRELOAD_PROBE_PATH, host,
                                   socketPath, request}));
       }},
      {"host in a mount namespace of its own",
       [&](const std::string &request) {
         return run({"unshare", "--mount", "--", host, socketPath, request});
       }},
      {"traced host",
       [&](const std::string &request) {
         return runTraced({host, socketPath, request});
       }},
  };
  for (const auto &peer : steered) {
    EXPECT_EQ(peer.ask(tokenRequest), unauthorized) << peer.name;
    EXPECT_EQ(peer.ask(removalRequest), unauthorized) << peer.name;
    const std::string status = peer.ask(statusRequest);
    EXPECT_TRUE(credentialsWithheld(status)) << peer.name << ": " << status;
  }
  EXPECT_TRUE(logHas("has no active local session"));
  EXPECT_TRUE(logHas("peer runs in another namespace or under a tracer"));

  // No intruder's token got in.
  EXPECT_EQ(statusOf(run({host, socketPath, statusRequest}))["auth_token"], "console-token");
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
std::string throughOwnMount(int uid, const fs::path &installedPath, const std::string &request) {
  const fs::path own = "/run/qm-own";
  fs::remove_all(own);
  fs::create_directories(own);
  fs::copy_file(QM_CONTROL_CLIENT_PATH, own / "client");
  fs::permissions(own / "client", fs::perms(0755));
  ::chown(own.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
  ::chown((own / "client").c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
  const std::string script =
      R"(unshare -Urm sh -c 'mount --bind "$1" "$2" && touch "$3" && exec sleep 60' sh "$1" "$2" "$3" &
child=$!
for i in $(seq 400); do [ -e "$3" ] && break; sleep 0.05; done
"/proc/$child/root$2" "$4" "$5"
kill $child)";
  return run(as(uid, {"sh", "-c", script, "sh", (own / "client").string(), installedPath.string(),
                      (own / "ready").string(), socketPath, request}));
}

// `request` sent by `uid`'s own client, which then execs the installed
// `program` at once, before the daemon looks; the reply it got.
std::string execRace(int uid, const fs::path &program, const std::string &request) {
  const fs::path out = "/run/qm-race/out";
  fs::create_directories(out.parent_path());
  ::chown(out.parent_path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
  fs::remove(out);
  run(as(uid, {"env", "DISPLAY=", "WAYLAND_DISPLAY=", QM_EXEC_RACE_PATH, socketPath, request,
               out.string(), program.string(), "--version"}));
  std::string reply;
  testing::waitFor(10, [&] {
    reply = testing::readText(out).value_or("");
    return reply.ends_with("\n");
  });
  return reply;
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

  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));

  const std::string syncRequest = R"({"type":"force_sync"})";
  const std::string reportRequest = testing::filterOnRequest();
  const std::string ping = R"({"type":"ping"})";
  const std::string alive = "{\"alive\":true}\n";
  struct Route {
    const char *name;
    std::function<std::string(const std::string &request)> ask;
  };
  const Route routes[] = {
      {"own client mounted over the host's path, by uid 1001",
       [](const std::string &request) {
         return throughOwnMount(absentUid, installedHost, request);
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
      EXPECT_EQ(route.ask(request), unauthorized) << route.name << ": " << request;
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
  EXPECT_TRUE(logHas("has no active local session — its programs get the open verbs only"));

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
  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));
  ASSERT_EQ(run({installedHost.string(), socketPath,
                 R"({"type":"set_auth_token","token":"console-token"})"}),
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
    fs::create_directories("/run/qm-probe");
    ::chown("/run/qm-probe", consoleUid, consoleUid);
    const fs::path out = "/run/qm-probe/out";
    const fs::path go = "/run/qm-probe/go";
    fs::remove(out);
    fs::remove(go);
    struct stat before {};
    ASSERT_EQ(::stat(installedApp.c_str(), &before), 0);
    // Started through env, which finds setpriv on the PATH.
    std::vector<std::string> argv{"/usr/bin/env"};
    for (auto &word :
         as(consoleUid, {"env", std::string("LD_PRELOAD=") + QM_PRELOAD_PROBE_PATH,
                         "QM_PROBE_SOCKET=" + socketPath, "QM_PROBE_OUT=" + out.string(),
                         "QM_PROBE_WAIT_FOR=" + go.string(), "QM_PROBE_REQUEST=" + statusRequest,
                         "DISPLAY=", "WAYLAND_DISPLAY=", installedApp.string(), "--version"})) {
      argv.push_back(std::move(word));
    }
    testing::ChildProcess app(argv, {}, "/run/qm-app.log");
    ASSERT_TRUE(testing::waitFor(30, [&] { return fs::exists(out); })) << c.name;
    c.change();
    struct stat after {};
    ASSERT_EQ(::stat(installedApp.c_str(), &after), 0);
    ASSERT_NE(after.st_ino, before.st_ino) << c.name;
    std::ofstream(go.string()) << "";
    std::string reply;
    EXPECT_TRUE(testing::waitFor(20, [&] {
      reply = testing::readText(out).value_or("");
      return reply.ends_with("\n");
    })) << c.name;
    if (c.keepsTier) {
      EXPECT_EQ(statusOf(reply)["auth_token"], "console-token") << c.name << ": " << reply;
    } else {
      EXPECT_TRUE(credentialsWithheld(reply)) << c.name << ": " << reply;
    }
  }
}

// The native host's own connection to `path` without retrying: a full queue
// of pending connections shows as a refusal here.
int connectOnce(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ControlSocketPeerTest, ABurstOfSilentClientsAndAThousandRelaysAreServedWhole) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_BURST_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installAsNativeHost(QM_NATIVE_HOST_PATH, installedHost));
  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));
  // The host always dials the production socket; the daemon here runs as dev.
  fs::create_symlink(socketPath, "/var/run/com.corvanta.daemon.sock");

  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(connectOnce(socketPath));
    EXPECT_GE(silent.back(), 0) << "silent client " << i;
  }
  // The host's first poll has a time-out, as its pings do.
  constexpr int hosts = 4;
  constexpr int relaysPerHost = 250;
  std::vector<std::unique_ptr<testing::HostPipes>> running;
  for (int h = 0; h < hosts; ++h) {
    running.push_back(
        std::make_unique<testing::HostPipes>(std::vector<std::string>{installedHost.string()}));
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
  for (const int fd : silent) {
    ::close(fd);
  }
}

} // namespace
} // namespace qm
