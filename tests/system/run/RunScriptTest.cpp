// scripts/run as a newcomer meets it, from the host: it brings the whole
// system up in its sandbox, prints a command that opens a shell inside it
// and a guide whose metering step works there, and Ctrl-C stops everything,
// exits 130 and leaves the host as it was.

#include "support/ChildProcess.h"
#include "support/SandboxedTest.h"
#include "support/TempDir.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::runCommand;
using testing::waitFor;

const std::string shellLine = "run: a shell inside the sandbox: ";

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

TEST(RunScriptTest, ItsShellCommandAndMeteringStepWorkInsideAndCtrlCLeavesNothingBehind) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "scripts/run needs root";
  }
  if (runCommand({"unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "true"})
          .exitStatus != 0) {
    GTEST_SKIP() << "unshare cannot create mount, network and PID namespaces here";
  }
  const bool hostHadLibexec = fs::exists("/usr/libexec/quillmarch");
  const bool hostHadLibrary = fs::exists("/Library");
  testing::TempDir folder;
  const std::string outputPath = folder / "run.out";
  const auto output = [&] { return readText(outputPath).value_or(""); };

  // The programs of this build, which carry the sanitizers; their leak check
  // is other tests' business.
  testing::ChildProcess run({std::string(QM_SOURCE_DIR) + "/scripts/run", "--build", QM_BUILD_DIR},
                            {{"ASAN_OPTIONS", "detect_leaks=0"}}, outputPath);
  ASSERT_TRUE(waitFor(180, [&] {
    return output().find("Ctrl-C stops everything.") != std::string::npos;
  })) << output();
  EXPECT_NE(output().find("and the daemon killed it"), std::string::npos) << output();
  // Pictures of the app's window and menu, where the host sees them.
  EXPECT_NE(output().find("run: pictures of the app: "), std::string::npos) << output();
  for (const char *picture : {"app-window.png", "app-menu.png"}) {
    const auto bytes = readText(fs::path(QM_BUILD_DIR) / "pictures" / picture);
    EXPECT_TRUE(bytes && bytes->starts_with("\x89PNG")) << picture;
  }

  const std::string text = output();
  const auto start = text.find(shellLine);
  ASSERT_NE(start, std::string::npos) << text;
  const std::string command =
      text.substr(start + shellLine.size(), text.find('\n', start) - start - shellLine.size());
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
  const auto opened = shellInside(browser + " </dev/null");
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

  EXPECT_EQ(run.stop(SIGINT), 130) << output();
  EXPECT_NE(output().find("run: the sandbox and its files are gone"), std::string::npos)
      << output();
  EXPECT_EQ(fs::exists("/usr/libexec/quillmarch"), hostHadLibexec);
  EXPECT_EQ(fs::exists("/Library"), hostHadLibrary);
}

} // namespace
} // namespace qm
