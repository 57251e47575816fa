// Each installed program as a person at a terminal first meets it, inside the
// sandbox: scripts/install over the real paths, the sandbox's service manager
// standing in for systemd, the daemon it starts in prod mode with a backend
// at a loopback port where nothing answers.

#include "base/BuildVersion.h"
#include "base/files/Descriptor.h"
#include "support/SandboxedTest.h"
#include "support/TerminalRun.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::runCommand;

constexpr const char *innerVariable = "QM_INSTALLED_PROGRAMS_TEST_INNER";
const std::string sourceDir = QM_SOURCE_DIR;
const std::string libexec = "/usr/libexec/quillmarch";
const std::string version(BuildVersion::shortVersion);
const std::string daemonLog = "/var/log/quillmarch-daemon.log";
const std::string daemonSocket = "/var/run/com.corvanta.daemon.sock";
const std::string daemonPidFile = "/run/qm-services/com.corvanta.daemon.service.pid";

struct Installed {
  std::string path;
  std::string name;
};

const std::vector<Installed> programs = {
    {libexec + "/quillmarch-daemon", "quillmarch-daemon"},
    {libexec + "/sievelark", "sievelark"},
    {libexec + "/quillmarch-native-host", "quillmarch-native-host"},
    {libexec + "/quillmarch-safari-handler", "quillmarch-safari-handler"},
    {libexec + "/quillmarch-admin-helper", "quillmarch-admin-helper"},
    {"/usr/local/bin/quillmarch-app", "quillmarch-app"},
};

// With standard input from /dev/null, as from a script; a program that
// waits instead of answering is killed after 30 s. Its output goes through a
// file, so that what it started cannot keep the test waiting, and only its
// first 64 KiB are kept: a program that writes without end is ended.
testing::CommandOutcome runProgram(const std::vector<std::string> &argv) {
  std::vector<std::string> command{
      "bash", "-c",
      "set -o pipefail; out=$TEST_TMPDIR/program-output; "
      "timeout -s KILL 30 \"$@\" </dev/null 2>&1 | head -c 65536 >\"$out\"; "
      "status=$?; cat \"$out\"; exit $status",
      "run"};
  command.insert(command.end(), argv.begin(), argv.end());
  return runCommand(command);
}

// What a program that started would leave behind: files where the system
// keeps its state, logs, sockets and units (with their sizes), the service
// manager's calls, the filter's rules and every process of the sandbox. Of
// root's home only the folders the system writes: the rest (a compiler's
// cache, say) is the host's, seen through the sandbox's overlay, and changes
// with whatever else the host is doing.
std::vector<std::string> traces() {
  const std::string listing =
      runCommand({"sh", "-c",
                  "find /run /var/log /Library /etc/systemd/system /root/Library /root/.config "
                  "/root/.local -xdev -not -path '/run/qm-test-tmp*' -printf '%p %s\\n'; "
                  "iptables -S; ip6tables -S; ps -e -o comm= | grep -v -x -e ps -e sh -e grep"})
          .output;
  std::vector<std::string> lines;
  std::istringstream stream(listing);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The lines one listing has and the other lacks, a few of each: gtest's own
// diff of two strings takes memory in the square of their line counts, and
// two long listings that differ would take gigabytes.
std::string traceChanges(const std::vector<std::string> &before,
                         const std::vector<std::string> &after) {
  constexpr std::size_t shownLines = 20;
  std::string shown;
  const auto showMissing = [&](const std::vector<std::string> &from,
                               const std::vector<std::string> &in, const char *sign) {
    std::vector<std::string> missing;
    std::set_difference(from.begin(), from.end(), in.begin(), in.end(),
                        std::back_inserter(missing));
    for (std::size_t i = 0; i < missing.size() && i < shownLines; ++i) {
      shown += sign + missing[i] + "\n";
    }
    if (missing.size() > shownLines) {
      shown += sign + std::string("... ") + std::to_string(missing.size() - shownLines) + " more\n";
    }
  };
  showMissing(before, after, "-");
  showMissing(after, before, "+");
  return shown;
}

std::optional<std::string> ping(const std::string &socketPath) {
  const files::Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.get();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  std::optional<std::string> reply;
  const std::string request = "{\"type\":\"ping\"}\n";
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    reply.emplace();
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply->append(buffer, static_cast<std::size_t>(n));
    }
  }
  return reply;
}

class InstalledProgramsTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    ASSERT_TRUE(testing::hideInstallFolders());
    ASSERT_EQ(runCommand({"mount", "--bind", sourceDir + "/tests/support/sandbox-systemctl",
                          "/usr/bin/systemctl"})
                  .exitStatus,
              0);
    fs::create_directories("/run/qm-services");
    std::ofstream("/run/qm-services/environment") << "QUILLMARCH_API_URL=http://127.0.0.1:9\n";
    // The services are started by the test that wants them.
    const auto installed =
        runCommand({sourceDir + "/scripts/install", "--from", QM_BUILD_DIR, "--no-services"});
    ASSERT_EQ(installed.exitStatus, 0) << installed.output;
  }
  bool inside = false;
};

TEST_F(InstalledProgramsTest, EveryProgramAnswersHelpVersionAndABadArgumentAndStartsNothing) {
  if (!inside) {
    return;
  }
  // The files installed beside the programs carry the same version.
  EXPECT_NE(
      readText(libexec + "/sievelark.version").value_or("").find("short_version=" + version + "\n"),
      std::string::npos);
  EXPECT_NE(readText("/Applications/Corvanta.app/Contents/Info.plist")
                .value_or("")
                .find("<string>" + version + "</string>"),
            std::string::npos);

  const std::vector<std::string> before = traces();
  for (const Installed &program : programs) {
    SCOPED_TRACE(program.path);
    const auto help = runProgram({program.path, "--help"});
    EXPECT_EQ(help.exitStatus, 0) << help.output;
    EXPECT_EQ(help.output.rfind(program.name + ": ", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("\nusage: " + program.name), std::string::npos) << help.output;

    const auto shown = runProgram({program.path, "--version"});
    EXPECT_EQ(shown.exitStatus, 0) << shown.output;
    EXPECT_EQ(shown.output, program.name + " " + version + "\n");

    const auto bad = runProgram({program.path, "--no-such-option"});
    EXPECT_EQ(bad.exitStatus, 64) << bad.output;
    EXPECT_EQ(bad.output.rfind(program.name + ": unknown argument '--no-such-option'\nusage: ", 0),
              0u)
        << bad.output;
  }
  EXPECT_EQ(traceChanges(before, traces()), "");
}

// Standard output alone, or standard error alone, of a program or script
// given `arguments`; one that starts instead of answering is killed after
// 30 s.
testing::CommandOutcome runFor(const std::string &path, const std::vector<std::string> &arguments,
                               bool standardError) {
  std::vector<std::string> argv{"bash", "-c",
                                standardError
                                    ? "timeout -s KILL 30 \"$@\" </dev/null 2>&1 >/dev/null"
                                    : "timeout -s KILL 30 \"$@\" </dev/null 2>/dev/null",
                                "run", path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runCommand(argv);
}

TEST_F(InstalledProgramsTest, EveryProgramAndScriptTakesHelpAloneAndRefusesAllElseAlike) {
  if (!inside) {
    return;
  }
  std::vector<std::string> commands;
  for (const Installed &program : programs) {
    commands.push_back(program.path);
  }
  for (const char *script :
       {"run", "install", "uninstall", "sandbox", "setup", "test", "fuzz", "stand-in-internet"}) {
    commands.push_back(sourceDir + "/scripts/" + script);
  }
  const struct {
    std::vector<std::string> arguments;
    int exitStatus;
  } cases[] = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"--bogus", "--help"}, 64},
      {{"--help", "--bogus"}, 64},
      {{"--help", "--help"}, 64},
      {{"--help=x"}, 64},
      {{"--version", "extra"}, 64},
      {{"-h", "--version"}, 64},
  };
  const std::vector<std::string> before = traces();
  for (const std::string &command : commands) {
    for (const auto &c : cases) {
      SCOPED_TRACE(command + " " + c.arguments.back());
      const auto out = runFor(command, c.arguments, false);
      const auto error = runFor(command, c.arguments, true);
      EXPECT_EQ(out.exitStatus, c.exitStatus) << out.output << error.output;
      // The usage goes where it is asked for, and an error's only to
      // standard error.
      EXPECT_NE((c.exitStatus == 0 ? out : error).output.find("usage: "), std::string::npos)
          << out.output << error.output;
      EXPECT_EQ((c.exitStatus == 0 ? error : out).output, "");
    }
  }
  // A file is not a link the app takes.
  for (const char *argument : {"/nonexistent/file.json", "file:///nonexistent/file.json"}) {
    const auto app = runFor("/usr/local/bin/quillmarch-app", {argument}, true);
    EXPECT_EQ(app.exitStatus, 64) << argument;
    EXPECT_NE(app.output.find("usage: quillmarch-app"), std::string::npos) << app.output;
  }
  EXPECT_EQ(traceChanges(before, traces()), "");
}

TEST_F(InstalledProgramsTest, TheBrowserProgramsOnATerminalSayWhatTheyAreAndShowNoToken) {
  if (!inside) {
    return;
  }
  const fs::path container = "/root/Library/Group Containers/group.com.corvanta.shared";
  fs::create_directories(container);
  const std::string token = "token-that-must-stay-off-screens";
  std::ofstream(container / "block_state.json")
      << R"({"shouldBlock": true, "blockedDomains": ["blocked.example"],
             "autoTrackDomains": ["video.example"], "apiBaseUrl": "http://127.0.0.1:9",
             "authToken": ")"
      << token << "\"}";

  const std::vector<std::string> before = traces();
  for (const std::string name : {"quillmarch-native-host", "quillmarch-safari-handler"}) {
    for (const bool inputFromNull : {false, true}) {
      SCOPED_TRACE(name + (inputFromNull ? ", output only" : ", input and output"));
      const auto ran = testing::runOnTerminal({libexec + "/" + name}, inputFromNull, 30);
      EXPECT_EQ(ran.exitStatus, 64) << ran.output;
      EXPECT_EQ(ran.output.rfind(name + ": Quillmarch's ", 0), 0u) << ran.output;
      EXPECT_NE(ran.output.find("not on a terminal"), std::string::npos) << ran.output;
      EXPECT_EQ(ran.output.find(token), std::string::npos) << ran.output;
      EXPECT_EQ(ran.output.find("blocked.example"), std::string::npos) << ran.output;
    }
  }
  EXPECT_EQ(traceChanges(before, traces()), "");
}

TEST_F(InstalledProgramsTest, ASecondDaemonRefusesAndTheRunningOneKeepsItsSocketAndPid) {
  if (!inside) {
    return;
  }
  const auto started = runCommand({libexec + "/quillmarch-admin-helper", "--install-daemon"});
  ASSERT_EQ(started.exitStatus, 0) << started.output;
  ASSERT_TRUE(testing::waitFor(60, [] {
    return readText(daemonLog).value_or("").find(" running (pid ") != std::string::npos &&
           ping(daemonSocket).has_value();
  })) << readText(daemonLog).value_or("(no log)");
  const std::string pid = readText(daemonPidFile).value_or("");
  ASSERT_FALSE(pid.empty());
  struct stat socketBefore {};
  ASSERT_EQ(::stat(daemonSocket.c_str(), &socketBefore), 0);

  const struct {
    std::vector<std::string> argv;
    int exitStatus;
    std::string says;
  } attempts[] = {
      {{libexec + "/quillmarch-daemon"},
       75,
       "quillmarch-daemon: another daemon of mode prod is running (it holds "
       "/var/run/com.corvanta.daemon.lock); not starting\n"},
      {{"/Library/PrivilegedHelperTools/com.corvanta.daemon"}, 75, "another daemon of mode prod"},
      {{libexec + "/quillmarch-daemon", "--version"}, 0, "quillmarch-daemon " + version + "\n"},
      {{libexec + "/quillmarch-daemon", "--verbose"}, 64, "unknown argument '--verbose'"},
  };
  for (const auto &attempt : attempts) {
    SCOPED_TRACE(attempt.argv.back());
    const auto second = runProgram(attempt.argv);
    EXPECT_EQ(second.exitStatus, attempt.exitStatus) << second.output;
    EXPECT_NE(second.output.find(attempt.says), std::string::npos) << second.output;
    // A refusal carries its time, as the daemon's logged lines do.
    if (attempt.exitStatus == 75) {
      EXPECT_TRUE(second.output.size() > 27 && second.output[0] == '[' &&
                  second.output[24] == 'Z' && second.output.substr(25, 2) == "] ")
          << second.output;
    }
  }

  struct stat socketAfter {};
  ASSERT_EQ(::stat(daemonSocket.c_str(), &socketAfter), 0);
  EXPECT_EQ(socketAfter.st_ino, socketBefore.st_ino);
  EXPECT_EQ(readText(daemonPidFile), pid);
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0);
  EXPECT_EQ(ping(daemonSocket), "{\"alive\":true}\n");
  const std::string log = readText(daemonLog).value_or("");
  EXPECT_EQ(testing::count(log, "QuillmarchDaemon starting"), 1u) << log;
  EXPECT_EQ(testing::count(log, "Listening on "), 1u) << log;
}

// A second filter started beside the running one refuses as a second daemon
// does, in words, leaving the running one and its rules alone; and a daemon
// the service manager stops says so in its last line.
TEST_F(InstalledProgramsTest, ASecondFilterRefusesLikeASecondDaemonAndAStoppedDaemonSaysSo) {
  if (!inside) {
    return;
  }
  const std::string filterLog =
      "/var/log/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.log";
  const std::string filterPidFile =
      "/run/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.pid";
  const auto activated = runCommand({libexec + "/quillmarch-admin-helper", "--activate-filter"});
  ASSERT_EQ(activated.exitStatus, 0) << activated.output;
  ASSERT_TRUE(testing::waitFor(60, [&] {
    return readText(filterLog).value_or("").find("FilterDataProvider started") != std::string::npos;
  })) << readText(filterLog).value_or("(no log)");
  const std::string filterPid = readText(filterPidFile).value_or("");
  const auto rules = [] { return runCommand({"iptables", "-S"}).output; };
  const std::string rulesBefore = rules();
  ASSERT_NE(rulesBefore.find("sievelark"), std::string::npos) << rulesBefore;

  const auto second = runProgram({libexec + "/sievelark"});
  EXPECT_EQ(second.exitStatus, 75) << second.output;
  EXPECT_NE(second.output.find("sievelark: another content filter is running (it holds "
                               "/var/run/com.corvanta.QuillmarchMac.Sievelark.lock); not starting"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(second.output.find("netfilter"), std::string::npos) << second.output;
  EXPECT_EQ(readText(filterPidFile).value_or(""), filterPid);
  EXPECT_EQ(::kill(std::stoi(filterPid), 0), 0);
  EXPECT_EQ(rules(), rulesBefore);
  // The filter's lines carry their time, as the daemon's do.
  const std::string firstLine = readText(filterLog).value_or("").substr(0, 27);
  EXPECT_TRUE(firstLine.size() == 27 && firstLine[0] == '[' && firstLine[24] == 'Z' &&
              firstLine[25] == ']')
      << firstLine;

  const auto started = runCommand({libexec + "/quillmarch-admin-helper", "--install-daemon"});
  ASSERT_EQ(started.exitStatus, 0) << started.output;
  ASSERT_TRUE(testing::waitFor(60, [] {
    return readText(daemonLog).value_or("").find(" running (pid ") != std::string::npos;
  })) << readText(daemonLog).value_or("(no log)");
  const std::string pid = readText(daemonPidFile).value_or("");
  ASSERT_EQ(
      runCommand({"systemctl", "disable", "--now", "--", "com.corvanta.daemon.service"}).exitStatus,
      0);
  const std::string log = readText(daemonLog).value_or("");
  const std::string stopped = "] QuillmarchDaemon " + version + " stopping (pid " +
                              pid.substr(0, pid.find('\n')) + "): asked to stop by SIGTERM\n";
  EXPECT_TRUE(log.ends_with(stopped)) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_EQ(testing::count(log, "stopping (pid "), 1u) << log;
  // Exited with status 0: the service manager saw a clean stop.
  EXPECT_NE(readText("/var/log/qm-services/manager.log")
                .value_or("")
                .find("com.corvanta.daemon.service: Main process exited, code=exited, "
                      "status=0/SUCCESS"),
            std::string::npos)
      << readText("/var/log/qm-services/manager.log").value_or("");
}

} // namespace
} // namespace qm
