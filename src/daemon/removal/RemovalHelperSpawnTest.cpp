/*
 * Checks the finisher's start against real processes, with a shell script in the program's place.
 * The script writes its environment, descriptors, session and first argument into files in its own
 * folder, which the test reads once the child has been reaped. The spawner is built without a
 * launcher, so the process id belongs to the script itself.
 */
#include "daemon/removal/RemovalHelperSpawn.h"

#include "base/files/Descriptor.h"
#include "daemon/removal/RemovalTestDir.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

// Records what it was started with beside itself; holds while "hold" exists.
constexpr const char *kProbe = R"(#!/bin/sh
d=$(dirname "$0")
tr '\0' '\n' < /proc/$$/environ > "$d/env"
fds=$(ls -l /proc/$$/fd)
echo "$fds" > "$d/fds"
cut -d' ' -f6 /proc/$$/stat > "$d/sid"
echo "$1" > "$d/arg"
while [ -e "$d/hold" ]; do sleep 0.05; done
exit 75
)";

// Polls until the child has ended and been collected. There is no time limit, so a script whose
// "hold" file is still there would keep the test here for good.
RemovalHelperExit reapWhenDone(PosixRemovalHelperSpawner &spawner, pid_t pid) {
  for (;;) {
    if (auto done = spawner.reap(pid)) {
      return *done;
    }
    std::this_thread::yield();
  }
}

TEST(RemovalHelperSpawnTest, ThePlanCarriesOnlyTheModeAndAFixedPath) {
  const auto plan = RemovalHelperSpawn::plan("/x/daemon", DaemonMode::dev);
  EXPECT_EQ(plan.argv, (std::vector<std::string>{"/x/daemon", "--finish-removal"}));
  EXPECT_EQ(plan.env, (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                                "QUILLMARCH_DAEMON_MODE=dev"}));
  EXPECT_EQ(RemovalHelperSpawn::plan("/x/daemon", DaemonMode::prod).env[1],
            "QUILLMARCH_DAEMON_MODE=prod");
}

TEST(RemovalHelperSpawnTest, TheChildSeesItsOwnSessionNullStreamsAndNothingInherited) {
  RemovalTestDir dir;
  const std::string program = dir.write("probe", kProbe);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // A descriptor the daemon left inheritable must not reach the finisher.
  files::Descriptor leak(::open(dir.write("leaked", "").c_str(), O_RDONLY));
  ASSERT_TRUE(leak.valid());

  PosixRemovalHelperSpawner spawner;
  const auto spawned = spawner.spawn(RemovalHelperSpawn::plan(program, DaemonMode::dev));
  // Closed only after the spawn: the descriptor has to be open at that moment for the check on
  // "leaked" to mean anything.
  leak.reset();
  ASSERT_TRUE(std::holds_alternative<pid_t>(spawned));
  const pid_t pid = std::get<pid_t>(spawned);
  const auto exit = reapWhenDone(spawner, pid);
  EXPECT_EQ(exit, (RemovalHelperExit{RemovalHelperExit::exited, 75}));
  EXPECT_EQ(exit.description(), "exit 75");

  EXPECT_EQ(RemovalTestDir::read(dir.at("env")),
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nQUILLMARCH_DAEMON_MODE=dev\n");
  EXPECT_EQ(RemovalTestDir::read(dir.at("arg")), "--finish-removal\n");
  // Field 6 of the stat file is the session id. It equals the process id only for a session's
  // leader, so a child left in the test's session would fail here.
  EXPECT_EQ(RemovalTestDir::read(dir.at("sid")), std::to_string(pid) + "\n");
  const std::string fds = RemovalTestDir::read(dir.at("fds"));
  for (const char *stream : {" 0 -> /dev/null", " 1 -> /dev/null", " 2 -> /dev/null"}) {
    EXPECT_NE(fds.find(stream), std::string::npos) << fds;
  }
  // The listing shows each descriptor's target path, so an inherited one would appear with the
  // file name "leaked".
  EXPECT_EQ(fds.find("leaked"), std::string::npos) << fds;
}

TEST(RemovalHelperSpawnTest, ReapingTellsRunningSignalledAndForeignChildrenApart) {
  RemovalTestDir dir;
  const std::string program = dir.write("probe", kProbe);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // Written before the spawn, so the script loops and the first reap is certain to meet a running
  // child.
  dir.write("hold", "");
  PosixRemovalHelperSpawner spawner;
  const pid_t pid =
      std::get<pid_t>(spawner.spawn(RemovalHelperSpawn::plan(program, DaemonMode::dev)));
  EXPECT_FALSE(spawner.reap(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto exit = reapWhenDone(spawner, pid);
  EXPECT_EQ(exit, (RemovalHelperExit{RemovalHelperExit::signaled, 9}));
  EXPECT_EQ(exit.description(), "signal 9");

  // The parent process is not a child of this one, so waitpid fails with ECHILD and reap hands
  // that errno on as the value.
  EXPECT_EQ(spawner.reap(::getppid()), (RemovalHelperExit{RemovalHelperExit::unknown, ECHILD}));
  // A program that does not exist gives an error from spawn itself, not a process id whose exit
  // would have to be collected.
  EXPECT_EQ(spawner.spawn(RemovalHelperSpawn::plan(dir.at("missing"), DaemonMode::dev)),
            (std::variant<pid_t, RemovalSpawnError>{RemovalSpawnError{ENOENT}}));
}

} // namespace
} // namespace qm
