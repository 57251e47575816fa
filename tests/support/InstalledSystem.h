#pragma once

// The system as it is installed and run inside the sandbox by the steps of
// tests/support/sandbox-system.sh: the service manager's stand-in runs the
// daemon and the content filter, signed in to a fake backend, with the
// stand-in internet up. Its files, its units and their logs, for tests that
// press on the whole machine (a shortage of process ids, inodes or blocks).

#include "base/json/Json.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"
#include "support/SiteReach.h"
#include "support/WaitFor.h"

#include <string>
#include <vector>

namespace qm::testing::installed {

inline const std::string stateDir = "/Library/Application Support/Quillmarch";
inline const std::string filterState = stateDir + "/filter_state.json";
inline const std::string daemonLog = "/var/log/quillmarch-daemon.log";
inline const std::string managerLog = "/var/log/qm-services/manager.log";
inline const std::string daemonUnit = "com.corvanta.daemon.service";
inline const std::string filterUnit = "com.corvanta.QuillmarchMac.Sievelark.service";
inline const std::string filterLog = "/var/log/qm-services/" + filterUnit + ".log";

// Where this build's programs are, and the stand-in internet's servers.
struct Build {
  std::string sourceDir;
  std::string standInServers;
  std::string buildDir;
};

// Installs `build`, signed in to the backend at `backendURL`, the stand-in
// internet up; `diskSteps` (shell steps, run as root) first lay out the disk
// it is installed on.
inline CommandOutcome install(const Build &build, const std::string &backendURL,
                              const std::string &diskSteps = {}) {
  const std::string disk = diskSteps.empty() ? "" : " && { " + diskSteps + "; }";
  return runCommand({"bash", "-c",
                     ". \"$0\" && qm_private_system_folders" + disk + " && qm_stand_in_internet " +
                         shellQuoted(build.standInServers) + " && qm_backend_url " +
                         shellQuoted(backendURL) + " && qm_sign_in && qm_install " +
                         shellQuoted(build.buildDir),
                     build.sourceDir + "/tests/support/sandbox-system.sh"});
}

// A blocking session of `blockedDomains`.
inline nlohmann::json blockingPolicy(const std::vector<std::string> &blockedDomains) {
  nlohmann::json frame = fakes::FakeBackend::defaultBlockingState();
  frame["should_block"] = true;
  frame["blocked_domains"] = blockedDomains;
  return frame;
}

// The main process id of `unit` as the service manager wrote it; empty while
// it runs none.
inline std::string mainPid(const std::string &unit) {
  const std::string pid = readText("/run/qm-services/" + unit + ".pid").value_or("");
  return pid.substr(0, pid.find('\n'));
}

// The lease the filter's state carries now; empty when unreadable.
inline std::string leaseOf() {
  const auto state = nlohmann::json::parse(readText(filterState).value_or(""), nullptr, false);
  return state.is_object() && state.contains("leaseUntilUptimeNs")
             ? state["leaseUntilUptimeNs"].dump()
             : "";
}

// Whether the filter's state lists `address`.
inline bool stateHolds(const std::string &address) {
  return readText(filterState).value_or("").find("\"" + address + "\"") != std::string::npos;
}

// Once the filter's state lists the blocked site (within 30 s), one look at
// the sites: empty when the filter enforces, else what was seen.
inline std::string firstLook() {
  if (!waitFor(30, [] { return stateHolds(blockedAddress); })) {
    return "the filter's state never listed the blocked site";
  }
  return lookAtTheSites();
}

// The end of the daemon's, the content filter's and the service manager's
// logs, for a failure's message.
inline std::string logs() {
  const auto end = [](const std::string &path) {
    const std::string text = readText(path).value_or("(none)");
    constexpr std::size_t shown = 16000;
    return text.size() > shown ? "..." + text.substr(text.size() - shown) : text;
  };
  return "daemon log:\n" + end(daemonLog) + "\ncontent filter log:\n" + end(filterLog) +
         "\nservice manager log:\n" + end(managerLog);
}

} // namespace qm::testing::installed
