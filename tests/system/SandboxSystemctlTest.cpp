// The sandbox's service manager (tests/support/sandbox-systemctl), which
// scripts/run and the end-to-end test bind over systemctl: it answers the
// verbs a person types in systemd's words and exit statuses, and keeps only
// the last of its calls.

#include "support/SandboxedTest.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::runCommand;

constexpr const char *innerVariable = "QM_SANDBOX_SYSTEMCTL_TEST_INNER";

struct Answer {
  std::string command;
  int exitStatus;
  std::vector<std::string> lines;
};

void expectAnswers(const std::vector<Answer> &answers) {
  for (const Answer &answer : answers) {
    const auto outcome = runCommand({"sh", "-c", "systemctl " + answer.command});
    EXPECT_EQ(outcome.exitStatus, answer.exitStatus) << answer.command << "\n" << outcome.output;
    for (const std::string &line : answer.lines) {
      EXPECT_NE(outcome.output.find(line), std::string::npos)
          << answer.command << " lacks: " << line << "\n"
          << outcome.output;
    }
  }
}

TEST(SandboxSystemctlTest, AnswersStatusIsActiveIsEnabledAndListUnitsAsSystemdDoes) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_EQ(runCommand({"mount", "-t", "tmpfs", "qm-units", "/etc/systemd/system"}).exitStatus, 0);
  ASSERT_EQ(runCommand({"mount", "--bind",
                        std::string(QM_SOURCE_DIR) + "/tests/support/sandbox-systemctl",
                        "/usr/bin/systemctl"})
                .exitStatus,
            0);
  std::ofstream("/run/qm-sleeper") << "#!/bin/sh\nexec sleep 600\n";
  ::chmod("/run/qm-sleeper", 0755);
  std::ofstream("/etc/systemd/system/qm-sleeper.service")
      << "[Unit]\nDescription=A sleeper\n[Service]\nExecStart=/run/qm-sleeper\n";

  expectAnswers({
      {"is-active qm-sleeper.service", 3, {"inactive"}},
      {"is-enabled qm-sleeper", 1, {"disabled"}},
      {"status qm-sleeper.service", 3, {"○ qm-sleeper.service - A sleeper", "inactive (dead)"}},
      {"status absent.service", 4, {"Unit absent.service could not be found."}},
      {"is-enabled absent.service", 1, {"Failed to get unit file state for absent.service"}},
      {"list-units --all",
       0,
       {"qm-sleeper.service", "loaded inactive dead", "1 loaded units listed."}},
  });
  ASSERT_EQ(runCommand({"systemctl", "enable", "--now", "--", "qm-sleeper.service"}).exitStatus, 0);
  expectAnswers({
      {"is-active qm-sleeper", 0, {"active"}},
      {"is-enabled qm-sleeper.service", 0, {"enabled"}},
      {"status --no-pager qm-sleeper.service",
       0,
       {"● qm-sleeper.service - A sleeper",
        "Loaded: loaded (/etc/systemd/system/qm-sleeper.service; enabled;",
        "Active: active (running) since ", "Main PID: "}},
      {"list-units --type=service", 0, {"qm-sleeper.service", "loaded active   running A sleeper"}},
  });
  ASSERT_EQ(runCommand({"systemctl", "disable", "--now", "--", "qm-sleeper.service"}).exitStatus,
            0);
  expectAnswers({{"list-units", 0, {"0 loaded units listed."}}});

  // The daemon asks every few seconds for as long as it runs.
  for (int call = 0; call < 1200; ++call) {
    std::ofstream("/run/qm-services/calls", std::ios::app) << "show -- qm-sleeper.service\n";
  }
  ASSERT_EQ(runCommand({"systemctl", "daemon-reload"}).exitStatus, 0);
  const auto calls = testing::readText("/run/qm-services/calls").value_or("");
  EXPECT_LE(std::count(calls.begin(), calls.end(), '\n'), 1000);
  EXPECT_TRUE(calls.ends_with("daemon-reload\n"));
}

} // namespace
} // namespace qm
