// Device setup against the real system paths inside the sandbox: the service
// manager is a stand-in systemctl, the daemon's socket and program are real
// files, and the install runs the real administrator helper.

#include "app/device-setup/DaemonSocketExchange.h"
#include "app/notifications/MacAppStrings.h"
#include "app/setup/DeviceSetupStartup.h"
#include "app/setup/DeviceSetupTestFixture.h"
#include "app/status/DeviceSetupMenuLines.h"
#include "base/dispatch/ManualExecutor.h"
#include "base/files/Descriptor.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/fakes/FakeNotificationCenterClient.h"
#include "platform/fakes/FakeUserDefaults.h"
#include "platform/linux/PkexecAdminRunner.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SystemdServiceControl.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::runCommand;

constexpr const char *innerVariable = "QM_DEVICE_SETUP_SANDBOX_TEST_INNER";
const std::string daemonUnit = "/etc/systemd/system/com.corvanta.daemon.service";
const std::string installedDaemon = "/Library/PrivilegedHelperTools/com.corvanta.daemon";
// The install tests copy the built daemon here before they run the administrator helper.
const std::string payload = "/usr/libexec/quillmarch/quillmarch-daemon";
const std::string socketPath = "/var/run/com.corvanta.daemon.sock";

// Knows a unit while its file is in the unit folder, switched off until
// "enable --now" switches it on (and "disable --now" off again); enabling the
// daemon starts the installed program in dev mode against the fake backend
// named in /run/qm-api-url.
const char *standInSystemctl = R"sh(#!/bin/sh
echo "$*" >> /run/systemctl.calls
mkdir -p /run/qm-enabled
case "$1" in
show)
  if [ ! -e "/etc/systemd/system/$4" ]; then
    printf 'LoadState=not-found\nActiveState=inactive\nUnitFileState=\n'
  elif [ -e "/run/qm-enabled/$4" ]; then
    printf 'LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n'
  else
    printf 'LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n'
  fi ;;
enable) touch "/run/qm-enabled/$4" ;;
disable) rm -f "/run/qm-enabled/$4" ;;
esac
if [ "$1 $2 $4" = "enable --now com.corvanta.daemon.service" ]; then
  QUILLMARCH_DAEMON_MODE=dev QUILLMARCH_API_URL="$(cat /run/qm-api-url)" \
    /Library/PrivilegedHelperTools/com.corvanta.daemon >/dev/null 2>&1 &
  echo $! > /run/qm-daemon.pid
fi
exit 0
)sh";

// pkexec as the administrator run reaches it, recording what it was asked to
// run; the test already runs as root.
const char *recordingPkexec = R"sh(#!/bin/sh
echo "$*" >> /run/pkexec.calls
exec "$@"
)sh";

// Replaces the file and creates its folder if needed. The temporary stream is closed at the end of
// its statement, before the mode is set; chmod is not cut down by the umask, so a script written
// with 0755 can be executed.
void write(const std::string &path, const std::string &text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

DaemonResult<json::Json> getStatus() {
  DaemonSocketExchange::Options options;
  // Short limits, so that a daemon that accepts but stays silent fails one exchange in seconds
  // instead of holding up the test.
  options.ioTimeoutSeconds = 2;
  options.deadlineSeconds = 4;
  options.nowNs = [] {
    // The steady clock of libstdc++ counts in nanoseconds, so its raw count is passed on without
    // conversion.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  };
  return DaemonSocketExchange(options)({{"type", "get_status"}});
}

// True when nobody accepts at the socket, be it missing or bound without listening. Other errors
// give false, so a negated check proves a listener, not a successful reply.
bool notListening(const DaemonResult<json::Json> &result) {
  return !result.ok() && result.error().isNotListening();
}

// The helper as the administrator run would start it, here already as root.
class HelperRunner : public platform::AdminRunner {
public:
  // Runs the helper to its end before returning. Flags and the time limit are ignored, and verbs
  // other than the daemon install are reported as failed without running anything.
  platform::AdminRunOutcome run(platform::AdminVerb verb, const std::vector<platform::AdminFlag> &,
                                double) override {
    if (verb != platform::AdminVerb::installDaemon) {
      return platform::AdminRunOutcome::failed("only installs here");
    }
    const auto ran = runCommand({QM_ADMIN_HELPER_PATH, "--install-daemon"});
    // Kept on success too, so that later expectations can print what the helper said.
    output = ran.output;
    return ran.exitStatus == 0 ? platform::AdminRunOutcome::succeeded()
                               : platform::AdminRunOutcome::failed(ran.output);
  }
  std::string output;
};

class DeviceSetupSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    fs::create_directories("/etc/systemd/system");
    // An empty tmpfs hides the units the system already has, so a unit is known here only after a
    // test or the helper has written it.
    ASSERT_EQ(
        runCommand({"mount", "-t", "tmpfs", "-o", "mode=0755", "qm-units", "/etc/systemd/system"})
            .exitStatus,
        0);
    write("/run/qm-systemctl", standInSystemctl, 0755);
    ASSERT_EQ(runCommand({"mount", "--bind", "/run/qm-systemctl", "/usr/bin/systemctl"}).exitStatus,
              0);
    // The stored reading starts at on, which makes a later off reading a change: the first test
    // expects it saved and announced.
    defaults->values.insert_or_assign("qm.lastConclusive.blockingService",
                                      platform::DefaultsValue::string("on"));
    // Decides the wording of the switched-off notice; the first test compares it with the grace
    // text.
    lockIn->grace = DeviceSetupLockIn::GraceAnswer::applies;
    helper = NotificationHelper::make({client, [this] { return now; },
                                       [this](dispatch::Task task) { main->async(task); },
                                       [](std::string_view) {}});
    DeviceSetupParts parts;
    parts.main = main;
    parts.background = background;
    parts.appClock = [this] { return now; };
    parts.clocks = clocks;
    parts.services = services;
    parts.lockIn = lockIn;
    parts.notifications = helper;
    parts.notificationCenter = client;
    parts.defaults = defaults;
    parts.systemLanguages = {"en"};
    parts.log = [this](std::string_view line) { lines.emplace_back(line); };
    actions = startDeviceSetup(parts);
  }

  // Three polls refused by a daemon that is not there.
  void pollRefusedThreeTimes() {
    // With `now` starting at 100 and moving 2 seconds after each poll, the failures are recorded
    // at 100, 102 and 104.
    for (int poll = 0; poll < 3; ++poll) {
      const auto reply = getStatus();
      // A failed ASSERT leaves just this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
      // stop as well.
      ASSERT_TRUE(notListening(reply));
      actions->recordPollFailure(reply.error(), now);
      executor.runUntilIdle();
      executor.advance(2);
    }
  }

  // Device setup's install runs through `admin` on a queue of the executor.
  void installThrough(platform::AdminRunner &admin) {
    // Made by the same executor as the other queues, so one runUntilIdle carries an install from
    // start to finish on the test's thread. `admin` is held by the caller and must live until that
    // run is over.
    installQueue = executor.makeSerialQueue("com.corvanta.daemon-installer");
    flight = DaemonInstallFlight::create(
        DaemonInstallFlight::productionRunner(admin, installQueue),
        [this](std::function<void()> work) { main->async(std::move(work)); }, {});
    DaemonInstallRequest::Paths paths;
    paths.helperProgram = QM_ADMIN_HELPER_PATH;
    actions->setHandlers(deviceSetupHandlers(actions, flight, nullptr, paths));
  }

  // The daemon the stand-in service manager started.
  static void stopStartedDaemon() {
    // Without a pid file nothing was started and there is nothing to stop. The newline that echo
    // wrote after the number does not disturb stoi.
    if (const auto pid = testing::readText("/run/qm-daemon.pid")) {
      ::kill(std::stoi(*pid), SIGTERM);
    }
  }

  bool inside = false;
  double now = 100;
  // Members are initialised in order of declaration: the executor has to precede the queues it
  // makes, and `commands` the service control built on it.
  dispatch::ManualExecutor executor{[this](double step) { now += step; }};
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::shared_ptr<dispatch::SerialQueue> background = executor.makeSerialQueue("background");
  std::shared_ptr<const platform::Clocks> clocks = std::make_shared<platform::FakeClocks>();
  platform::PosixCommandRunner commands;
  std::shared_ptr<platform::ServiceControl> services =
      std::make_shared<platform::SystemdServiceControl>(commands);
  std::shared_ptr<testing::FakeDeviceSetupLockIn> lockIn =
      std::make_shared<testing::FakeDeviceSetupLockIn>();
  std::shared_ptr<platform::FakeNotificationCenterClient> client =
      std::make_shared<platform::FakeNotificationCenterClient>();
  std::shared_ptr<platform::FakeUserDefaults> defaults =
      std::make_shared<platform::FakeUserDefaults>();
  std::shared_ptr<NotificationHelper> helper;
  std::shared_ptr<DeviceSetupActions> actions;
  std::shared_ptr<dispatch::SerialQueue> installQueue;
  std::shared_ptr<DaemonInstallFlight> flight;
  std::vector<std::string> lines;
};

TEST_F(DeviceSetupSandboxTest, ARefusingSocketAndADisabledUnitReadTurnedOffInSettings) {
  if (!inside) {
    return;
  }
  write(daemonUnit, "[Unit]\n", 0644);
  write(installedDaemon, "daemon", 0755);
  // Bound but never listening: every connection is refused.
  files::Descriptor refusing(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Writes at most the size of sun_path, terminator included, so a longer path would be cut and
  // not overrun the address.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(refusing.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  ASSERT_NO_FATAL_FAILURE(pollRefusedThreeTimes());
  EXPECT_EQ(actions->daemon().state(now).kind, DaemonHealth::State::Kind::turnedOffInSettings);
  EXPECT_EQ(actions->pageState()["daemon"]["state"], "turnedOffInSettings");
  EXPECT_EQ(defaults->value("qm.lastConclusive.blockingService")->asString(), "off");
  // Three failed polls lead to one notice, not three.
  ASSERT_EQ(client->added.size(), 1u);
  EXPECT_EQ(client->added[0].identifier, "qm-switched-off-blockingService");
  EXPECT_EQ(client->added[0].body,
            MacAppStrings::blockingServiceOffGraceNotice(MacAppStrings::Locale::en).second);
  EXPECT_EQ(lockIn->last[LockInControl::blockingService].state, LockInReadingState::off);
  refusing.reset();
}

// Switched off with `systemctl disable --now`: the menu offers the repair, and
// choosing it runs the administrator helper through pkexec, which switches
// the unit on and starts it again.
TEST_F(DeviceSetupSandboxTest, ADisabledUnitIsRepairedThroughTheHelperUnderPkexec) {
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installOnFreshFolder(QM_DAEMON_PATH, payload));
  fakes::FakeBackend backend;
  write("/run/qm-api-url", backend.baseURL(), 0644);
  write(daemonUnit, "[Unit]\n", 0644);
  // A placeholder that cannot serve a socket. The wait for the socket at the end therefore also
  // shows that the helper put the real daemon in its place.
  write(installedDaemon, "daemon", 0755);
  ASSERT_EQ(runCommand({"systemctl", "disable", "--now", "com.corvanta.daemon.service"}).exitStatus,
            0);
  ASSERT_NO_FATAL_FAILURE(pollRefusedThreeTimes());
  ASSERT_EQ(actions->daemon().state(now).kind, DaemonHealth::State::Kind::turnedOffInSettings);
  const auto offers = actions->availableActions();
  // The menu line is built from the same offers and state the app would have at this moment, so
  // the test follows the choice a user is given.
  const auto line =
      DeviceSetupMenuLines::blockingService(false, actions->daemon().state(now),
                                            {offers.installDaemon, offers.updateDaemon,
                                             offers.openFilterSettings, offers.activateFilter});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->title, "⚠ Restart Blocking Service…");
  ASSERT_EQ(line->action, MenuAction::installDaemon);

  write("/run/qm-pkexec", recordingPkexec, 0755);
  // The recording script takes the place of pkexec, so no password prompt is involved and the
  // requested command can be read back.
  platform::PkexecAdminRunner admin(commands, "/run/qm-pkexec", QM_ADMIN_HELPER_PATH);
  installThrough(admin);
  ASSERT_EQ(actions->perform(DeviceSetupAction::installDaemon),
            DeviceSetupActionGate::Decision::perform);
  // Runs the queued install, helper process included, before it returns; that is why the flag can
  // be checked right after.
  executor.runUntilIdle();
  EXPECT_FALSE(actions->daemon().installInFlight);
  // rfind with position 0 looks for a match at the very start, so further arguments may follow. A
  // missing call record reads as empty text and fails the check.
  EXPECT_EQ(testing::readText("/run/pkexec.calls")
                .value_or("")
                .rfind(std::string(QM_ADMIN_HELPER_PATH) + " --install-daemon", 0),
            0U);
  const auto shown = services->show("com.corvanta.daemon.service", 5);
  ASSERT_TRUE(std::holds_alternative<platform::ServiceControl::UnitState>(shown));
  EXPECT_EQ(std::get<platform::ServiceControl::UnitState>(shown),
            (platform::ServiceControl::UnitState{"loaded", "enabled", "active"}))
      << testing::readText("/run/systemctl.calls").value_or("");
  // The daemon was started in the background and may still be coming up. It runs in dev mode,
  // hence the dev socket.
  EXPECT_TRUE(
      testing::waitFor(20, [] { return fs::exists("/var/run/com.corvanta.daemon.dev.sock"); }));
  stopStartedDaemon();
}

TEST_F(DeviceSetupSandboxTest, AnInstallThroughTheRealHelperBringsTheDaemonUp) {
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installOnFreshFolder(QM_DAEMON_PATH, payload));
  fakes::FakeBackend backend;
  write("/run/qm-api-url", backend.baseURL(), 0644);
  HelperRunner runner;
  installThrough(runner);

  // No socket file exists yet, which must count as not listening just as a refusal does.
  ASSERT_TRUE(notListening(getStatus()));
  // The launch check is what makes the install available here; no polls are recorded in this test.
  actions->recordLaunchCheck(DaemonHealth::LaunchCheck::notInstalled);
  ASSERT_TRUE(actions->availableActions().installDaemon);
  ASSERT_EQ(actions->perform(DeviceSetupAction::installDaemon),
            DeviceSetupActionGate::Decision::perform);
  // perform has so far just queued the install. The flag stays set until the executor has run it.
  EXPECT_TRUE(actions->daemon().installInFlight);
  executor.runUntilIdle();
  EXPECT_FALSE(actions->daemon().installInFlight) << runner.output;
  EXPECT_TRUE(actions->gate().lastFinished.has_value()) << runner.output;
  // The install alone does not count as running: no poll has been answered yet, so the state is
  // starting.
  EXPECT_EQ(actions->daemon().state(now).kind, DaemonHealth::State::Kind::starting);
  EXPECT_TRUE(fs::exists(installedDaemon));

  // The helper enabled the unit; the service manager started the installed
  // daemon, which now serves its socket.
  const std::string devSocket = "/var/run/com.corvanta.daemon.dev.sock";
  ASSERT_TRUE(testing::waitFor(20, [&] { return fs::exists(devSocket); }));
  // getStatus connects to the usual socket path, but a dev mode daemon serves the dev one.
  // Connecting follows the link, so the exchange reaches the daemon that was just installed.
  fs::create_symlink(devSocket, socketPath);
  EXPECT_FALSE(notListening(getStatus()));
  stopStartedDaemon();
}

} // namespace
} // namespace qm
