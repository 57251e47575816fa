#include "daemon/apps/AppKillEnforcer.h"

#include "base/text/Utf8.h"

#include <algorithm>

namespace qm::AppKillEnforcer {

namespace {

std::set<std::string> unionOf(std::set<std::string> base, const std::set<std::string> &more) {
  base.insert(more.begin(), more.end());
  return base;
}

} // namespace

const std::set<std::string> &quillmarchBundleIds() {
  static const std::set<std::string> ids = {
      "com.corvanta.QuillmarchMac",
      "com.corvanta.QuillmarchMac.dev",
      "com.corvanta.QuillmarchMac.Sievelark",
      "com.corvanta.QuillmarchMac.dev.Sievelark",
      "com.corvanta.QuillmarchMac.SafariExtension",
      "com.corvanta.QuillmarchMac.dev.SafariExtension",
  };
  return ids;
}

const std::set<std::string> &quillmarchExecutableNames() {
  static const std::set<std::string> names = {
      "com.corvanta.daemon",
      "com.corvanta.daemon.dev",
      // The programs' names on Linux.
      "quillmarch-daemon",
      "quillmarch-app",
      "quillmarch-native-host",
      "sievelark",
      "quillmarch-safari-handler",
      "quillmarch-admin-helper",
  };
  return names;
}

const std::set<std::string> &protectedBundleIds() {
  static const std::set<std::string> ids = unionOf(
      {
          "com.apple.finder",
          "com.apple.dock",
          "com.apple.systemuiserver",
          "com.apple.controlcenter",
          "com.apple.notificationcenterui",
          "com.apple.Spotlight",
          "com.apple.systempreferences",
          "com.apple.ActivityMonitor",
          "com.apple.Terminal",
          "com.apple.loginwindow",
          "com.apple.WindowServer",
          // Desktop ids of the same roles on Linux desktops: shells, file
          // managers, terminals, settings and system monitors.
          "org.gnome.Shell",
          "org.gnome.Nautilus",
          "org.gnome.Terminal",
          "org.gnome.Console",
          "org.gnome.Settings",
          "gnome-control-center",
          "org.gnome.SystemMonitor",
          "org.kde.plasmashell",
          "org.kde.dolphin",
          "org.kde.konsole",
          "systemsettings",
          "org.kde.systemsettings",
          "org.kde.plasma-systemmonitor",
          "xfce4-terminal",
          "thunar",
          "xfce4-settings-manager",
          "xfce4-taskmanager",
      },
      quillmarchBundleIds());
  return ids;
}

const std::set<std::string> &sessionCriticalExecutableNames() {
  static const std::set<std::string> names = {
      "launchd",
      "kernel_task",
      "WindowServer",
      "loginwindow",
      "logind",
      "init",
      "systemd",
      "systemd-logind",
      "systemd-journald",
      "systemd-udevd",
      "systemd-resolved",
      "login",
      "agetty",
      "Xorg",
      "Xwayland",
      "gnome-shell",
      "mutter",
      "kwin_x11",
      "kwin_wayland",
      "plasmashell",
      "xfwm4",
      "xfce4-session",
      "gnome-session-binary",
      "gnome-session",
      "ksmserver",
      "gdm",
      "gdm3",
      "gdm-session-worker",
      "gdm-x-session",
      "gdm-wayland-session",
      "sddm",
      "sddm-helper",
      "lightdm",
      "sshd",
      "dbus-daemon",
      "dbus-broker",
      "dbus-broker-launch",
      "polkitd",
  };
  return names;
}

const std::set<std::string> &protectedExecutableNames() {
  static const std::set<std::string> names = unionOf(
      {
          "coreaudiod",
          "Finder",
          "Dock",
          "SystemUIServer",
          "ControlCenter",
          "NotificationCenter",
          "Spotlight",
          "System Settings",
          "System Preferences",
          "Activity Monitor",
          "Terminal",
          // Linux: the panel, the ssh agent, the sound server, and the file
          // manager, terminal, settings and monitor of common desktops.
          "xfce4-panel",
          "ssh-agent",
          "pipewire",
          "wireplumber",
          "pulseaudio",
          "nautilus",
          "dolphin",
          "thunar",
          "gnome-terminal-server",
          "kgx",
          "konsole",
          "xfce4-terminal",
          "gnome-control-center",
          "systemsettings",
          "gnome-system-monitor",
          "plasma-systemmonitor",
          "xfce4-taskmanager",
      },
      unionOf(sessionCriticalExecutableNames(), quillmarchExecutableNames()));
  return names;
}

bool ProtectedRefusalLog::firstRefusal(KillDecisionContext::Kind kind, const std::string &entry) {
  std::lock_guard guard(lock_);
  return logged_.emplace(kind, entry).second;
}

void ProtectedRefusalLog::keepListed(KillDecisionContext::Kind kind,
                                     const std::set<std::string> &listed) {
  std::lock_guard guard(lock_);
  std::erase_if(logged_, [&](const auto &item) {
    return item.first == kind && !listed.contains(item.second);
  });
}

bool isProtectedProcess(std::int32_t pid, const std::string &executablePath,
                        const std::string &executableName, const Env &env,
                        const std::optional<platform::RunningFile> &program) {
  if (!env.codeIdentity) {
    return false;
  }
  // A known install path of one of the system's identifiers.
  if (env.codeIdentity->signingIdentifier(pid)) {
    return true;
  }
  // A name alone proves nothing: a user can call any program "sievelark".
  const bool claimed = quillmarchExecutableNames().contains(executableName) ||
                       sessionCriticalExecutableNames().contains(executableName) ||
                       executablePath.starts_with(ownInstallFolder);
  if (!claimed) {
    return false;
  }
  // Started through the dynamic loader, the installed executable proven is
  // the loader: the program it runs, and so the name, is its user's choice.
  // Only root's own such processes keep the name's protection.
  if (program && env.processes) {
    const auto own = env.processes->executableFile(pid);
    if (own && *own != *program && env.processes->userOf(pid) != std::optional<std::uint32_t>(0)) {
      return false;
    }
  }
  return env.codeIdentity->runsAdministratorInstalledProgram(pid);
}

std::shared_ptr<BirthDropLog> BirthDropLog::shared() {
  static const auto log = std::make_shared<BirthDropLog>();
  return log;
}

Env Env::production(std::shared_ptr<const platform::ProcessTable> processes,
                    std::shared_ptr<const platform::BundleInfo> bundles,
                    std::shared_ptr<const platform::Clocks> clocks,
                    std::shared_ptr<const platform::CodeIdentity> codeIdentity) {
  Env env;
  env.processes = std::move(processes);
  env.bundles = std::move(bundles);
  env.cache = BundleIdentityCache::shared();
  env.desktopIds = DesktopIdCache::shared();
  env.sightings = std::make_shared<ProcessSightingCache>();
  env.fingerprints = std::make_shared<ExecutableFingerprints>();
  env.openers = std::make_shared<ListedFileOpeners>();
  env.birthDropLog = BirthDropLog::shared();
  env.clocks = std::move(clocks);
  env.codeIdentity = std::move(codeIdentity);
  env.refusals = std::make_shared<ProtectedRefusalLog>();
  env.killLines = std::make_shared<log::RefusalLog>(
      env.log,
      [clocks = env.clocks] {
        return clocks ? static_cast<double>(clocks->continuousNs()) / 1e9 : 0.0;
      },
      killLinesPerMinute);
  return env;
}

std::string shown(std::string_view bytes) {
  return log::escapeOutside(utf8::withReplacements(bytes));
}

std::string shownExecutable(std::string_view path,
                            const std::optional<platform::RunningFile> &file) {
  if (!path.empty()) {
    return shown(path);
  }
  if (!file) {
    return "(path unreadable)";
  }
  return "(path unreadable; file device " + std::to_string(file->dev) + " inode " +
         std::to_string(file->ino) + ", owner uid " + std::to_string(file->ownerUid) + ")";
}

bool matchesWithSubBundles(std::string_view id, const std::set<std::string> &set) {
  if (set.contains(std::string(id))) {
    return true;
  }
  return std::any_of(set.begin(), set.end(), [id](const std::string &member) {
    return id.size() > member.size() && id.starts_with(member) && id[member.size()] == '.';
  });
}

std::optional<std::string> shouldKillProcess(const std::vector<std::string> &chain,
                                             const std::string &exe,
                                             const KillDecisionContext &context) {
  const auto listed = std::find_if(
      chain.begin(), chain.end(), [&](const std::string &id) { return context.apps.contains(id); });
  if (context.kind == KillDecisionContext::Kind::blacklist) {
    if (listed != chain.end()) {
      return *listed;
    }
    // A program whose path cannot be read has no name to match.
    if (!exe.empty() && context.apps.contains(exe)) {
      return exe;
    }
    return std::nullopt;
  }
  // Auto-track: only an app bundle identifies, and nothing nested in or named
  // under a protected bundle, nor a protected executable, is ever chosen.
  if (listed == chain.end()) {
    return std::nullopt;
  }
  const auto &protectedIds = protectedBundleIds();
  if (std::any_of(chain.begin(), chain.end(),
                  [&](const std::string &id) { return matchesWithSubBundles(id, protectedIds); })) {
    return std::nullopt;
  }
  if (protectedExecutableNames().contains(exe)) {
    return std::nullopt;
  }
  return *listed;
}

namespace {

// The name of the user a process ran as, for the log; its number when the
// password file has none.
std::string userShown(const platform::ProcessTable &processes,
                      const std::optional<std::uint32_t> &uid) {
  if (!uid) {
    return "unknown";
  }
  if (const auto name = processes.userName(*uid); name && !name->empty()) {
    return shown(*name);
  }
  return "uid " + std::to_string(*uid);
}

// Every line about an account's copies of one app shares that account's
// bound for the app. Root can write the log itself: bounding its lines would
// guard nothing.
void logAbout(const Env &env, const Candidate &candidate, const std::string &line) {
  if (!env.killLines || candidate.user == std::optional<std::uint32_t>(0)) {
    env.log(line);
    return;
  }
  const char *mode =
      candidate.kind == KillDecisionContext::Kind::blacklist ? "blacklist " : "autoTrack ";
  env.killLines->refused(candidate.user, mode + candidate.matchedId, line);
}

} // namespace

std::vector<Candidate> killReportingSignalled(const std::vector<Candidate> &candidates,
                                              const Env &env, int signal) {
  std::vector<Candidate> signalled;
  if (candidates.empty() || !env.processes) {
    return signalled;
  }
  const auto &processes = *env.processes;
  const std::int32_t self = processes.selfPid();
  const std::int32_t ownGroup = processes.selfProcessGroup();
  for (const auto &candidate : candidates) {
    const std::string who =
        "pid " + std::to_string(candidate.pid) + " (" + shown(candidate.matchedId) + ")";
    if (candidate.pid < 2 || candidate.pid == self ||
        processes.processGroup(candidate.pid) == ownGroup) {
      logAbout(env, candidate, "AppKillEnforcer: refusing to signal " + who + ": protected pid");
      continue;
    }
    // The handle is opened before the last start-time check: whatever that
    // check saw is the process the signal reaches.
    auto handle = processes.open(candidate.pid);
    if (candidate.startedAt == 0 || !handle ||
        handle->startTimeMicros() != std::optional(candidate.startedAt)) {
      logAbout(env, candidate,
               "AppKillEnforcer: skipping " + who +
                   ": exited or recycled since enumeration (deferred until a later scan succeeds)");
      continue;
    }
    const char *mode =
        candidate.kind == KillDecisionContext::Kind::blacklist ? "blacklist" : "autoTrack";
    logAbout(env, candidate,
             std::string("AppKillEnforcer[") + mode + "]: killing " + shown(candidate.matchedId) +
                 " (pid " + std::to_string(candidate.pid) + ", innermost " +
                 (candidate.bundleId ? shown(*candidate.bundleId)
                                     : shownExecutable(candidate.exe, candidate.file)) +
                 ", exe " + shownExecutable(candidate.exe, candidate.file) + ", user " +
                 userShown(processes, candidate.user) + ")");
    if (const int error = handle->sendSignal(signal); error != 0) {
      logAbout(env, candidate,
               "AppKillEnforcer: signal to " + who + " failed (errno " + std::to_string(error) +
                   ")");
      continue;
    }
    // Usually gone by the next scan, which may serve the same listing again:
    // read afresh there, the pid is not taken for its kept program.
    if (env.sightings) {
      env.sightings->forget(candidate.pid);
    }
    signalled.push_back(candidate);
  }
  return signalled;
}

} // namespace qm::AppKillEnforcer
