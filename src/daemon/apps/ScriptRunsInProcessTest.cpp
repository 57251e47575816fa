#include "daemon/apps/ScriptRuns.h"

#include "platform/linux/LinuxProcessTable.h"

#include "base/files/Descriptor.h"
#include "platform/linux/LinuxProcessTableTestFixture.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm::AppKillEnforcer {
namespace {

namespace fs = std::filesystem;
using namespace platform::processTesting;
using platform::LinuxProcessTable;

// The script is found past the options that take an argument, read as the
// interpreter that runs reads them, also when the system's loader runs the
// interpreter (past the loader's own options).
TEST(ScriptRunsInProcessTest, AScriptIsFoundPastTheInterpretersOptions) {
  LinuxProcessTable table;
  const fs::path folder = fs::temp_directory_path() / ("qm-script-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path script = folder / "app.sh";
  std::ofstream(script) << "sleep 1000\n";
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const std::vector<std::vector<std::string>> cases = {
      {"/bin/bash", "-O", "extglob", "-o", "posix", script.string()},
      {loader, "--inhibit-cache", "--argv0", "x", "/bin/bash", "-O", "extglob", script.string()},
      {loader, "/bin/bash", script.string()},
  };
  for (const auto &argv : cases) {
    if (argv[0] == loader && !fs::exists(loader)) {
      continue;
    }
    Started shell(argv);
    ASSERT_TRUE(qm::testing::waitFor(5, [&] { return !scriptsRun(table, shell.pid()).empty(); }))
        << argv[0];
    EXPECT_EQ(scriptsRun(table, shell.pid()),
              std::vector<std::string>{fs::canonical(script).string()})
        << argv[0];
  }
  fs::remove_all(folder);
}

// Asked to, a program's arguments are read as the interpreter the caller
// names (a renamed copy of python3 as python3), and every regular file its
// own arguments name follows what it runs: a profiler's, a tracer's script;
// a program (ELF) it is handed is none.
// Unasked, a renamed copy runs nothing and arguments name nothing.
TEST(ScriptRunsInProcessTest, ArgumentsAreReadAsTheInterpreterAskedAndNameTheirFiles) {
  LinuxProcessTable table;
  const fs::path folder = fs::temp_directory_path() / ("qm-asked-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "g.py") << "import time\ntime.sleep(1000)\n";
  std::ofstream(folder / "t.py") << "import time\ntime.sleep(1000)\n";
  const fs::path snake = folder / "snake";
  fs::copy_file(fs::canonical("/usr/bin/python3"), snake);
  fs::permissions(snake, fs::perms::owner_all);
  const std::string g = fs::canonical(folder / "g.py").string();
  const std::string t = fs::canonical(folder / "t.py").string();
  const files::Descriptor workFolder(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(workFolder);
  struct Case {
    std::vector<std::string> argv;
    ScriptsAsked asked;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {{snake.string(), "g.py"}, {"python3", false}, {g}},
      {{snake.string(), "g.py"}, {}, {}},
      {{"/usr/bin/python3", "-m", "cProfile", "g.py"}, {"", true}, {g}},
      {{"/usr/bin/python3", "-m", "cProfile", "g.py"}, {"", false}, {}},
      {{"/usr/bin/python3", "-m", "trace", "--count", "--file=t.py", "g.py"}, {"", true}, {t, g}},
      {{"/usr/bin/python3", "t.py", "g.py", "nowhere.py"}, {"", true}, {t, g}},
      // A program it is handed is no script it runs.
      {{"/usr/bin/python3", "t.py", snake.string()}, {"", true}, {t}},
  };
  for (const auto &c : cases) {
    Started started(c.argv, {.folder = workFolder.get()});
    EXPECT_TRUE(qm::testing::waitFor(
        5, [&] { return scriptsRun(table, started.pid(), c.asked) == c.scripts; }))
        << c.argv[0] << " " << c.argv[1] << ": "
        << ::testing::PrintToString(scriptsRun(table, started.pid(), c.asked));
  }
  fs::remove_all(folder);
}

// What an interpreter runs as its own program is what it was told to run:
// its standard input when it reads its program there and that is a file,
// the module it was told to run as Python finds it (its own working folder
// and PYTHONPATH, read from the process), the startup files its environment
// or options name. A file it only reads, its standard input as data, a
// FIFO, and the startup files it does not read, run nothing.
TEST(ScriptRunsInProcessTest, AnInterpretersScriptsAreWhatItWasToldToRun) {
  LinuxProcessTable table;
  const fs::path folder =
      fs::temp_directory_path() / ("qm-scripts-run-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "pkg");
  fs::create_directories(folder / "lib");
  const auto write = [&](const fs::path &file, const std::string &text) {
    std::ofstream(folder / file) << text;
  };
  write("g.py", "import time\ntime.sleep(1000)\n");
  write("h.py", "import time\ntime.sleep(1000)  # h\n");
  write("lib/m.py", "import time\ntime.sleep(1000)  # m\n");
  fs::create_directories(folder / "decoy");
  fs::create_directories(folder / "ns");
  write("ns/__main__.py", "# a namespace package's, which a module found later hides\n");
  write("ns.py", "import time\ntime.sleep(1000)  # ns\n");
  write("decoy/m.py", "# not what runs\n");
  write("pkg/__main__.py", "import time\ntime.sleep(1000)  # pkg\n");
  write("s.sh", "while :; do sleep 1000; done\n");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const std::string f = folder.string();
  struct Case {
    // Run by a shell from `f`; the interpreter it ends in.
    std::string run;
    std::string interpreter;
    std::vector<std::string> scripts;
  };
  const auto at = [&](const char *name) { return fs::canonical(folder / name).string(); };
  const Case cases[] = {
      {"exec python3 - < g.py", "python3", {at("g.py")}},
      {"exec python3 < g.py", "python3", {at("g.py")}},
      {"exec bash < s.sh", "bash", {at("s.sh")}},
      {"exec bash -s < s.sh", "bash", {at("s.sh")}},
      {"exec python3 -m g", "python3", {at("g.py")}},
      {"exec python3 -m pkg", "python3", {at("pkg/__main__.py")}},
      {"exec python3 -m runpy g", "python3", {at("g.py")}},
      {"cd / && exec env PYTHONPATH=/nowhere:" + f + "/lib python3 -m m",
       "python3",
       {at("lib/m.py")}},
      {"exec python3 -m ns", "python3", {at("ns/__main__.py"), at("ns.py")}},
      // A PWD its parent made up hides no module found past its folder.
      {"cd / && exec env PWD=" + f + "/decoy PYTHONPATH=" + f + "/lib /usr/bin/python3 -m m",
       "python3",
       {at("lib/m.py"), at("decoy/m.py")}},
      // However much of the environment comes before.
      {"big=$(head -c 120000 /dev/zero | tr '\\0' x) && cd / && exec env A=$big B=$big C=$big "
       "PYTHONPATH=" +
           f + "/lib python3 -m m",
       "python3",
       {at("lib/m.py")}},
      {"exec env PYTHONSTARTUP=g.py python3 -i < /dev/null", "python3", {at("g.py")}},
      {"exec env BASH_ENV=s.sh bash -c 'sleep 1000; :'", "bash", {at("s.sh")}},
      {"exec env ENV=s.sh sh -i < /dev/null 2>/dev/null", "dash", {at("s.sh")}},
      {"exec bash --rcfile s.sh -i < /dev/null 2>/dev/null", "bash", {at("s.sh")}},
      {"exec python3 h.py < g.py", "python3", {at("h.py")}},
      // Only read, or not read at all.
      {"exec python3 -c 'open(\"g.py\").read(); import time; time.sleep(1000)' < g.py",
       "python3",
       {}},
      {"exec bash -c 'read -r _ < s.sh; sleep 1000; :'", "bash", {}},
      {"exec python3 - <> fifo", "python3", {}},
      {"exec env PYTHONSTARTUP=g.py python3 h.py", "python3", {at("h.py")}},
      {"exec env BASH_ENV=s.sh sh -c 'sleep 1000; :'", "dash", {}},
      {"exec env PYTHONPATH=lib python3 -I -c 'import time; time.sleep(1000)' -m m", "python3", {}},
  };
  const files::Descriptor workFolder(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(workFolder);
  const int cwd = workFolder.get();
  for (const auto &c : cases) {
    // The shell it starts from is not the interpreter it ends in.
    const std::string shell = c.interpreter == "dash" ? "/bin/bash" : "/bin/sh";
    Started started({shell, "-c", c.run}, {.folder = cwd});
    ASSERT_TRUE(qm::testing::waitFor(5, [&] {
      const auto program = table.runningProgram(started.pid());
      return program && fs::path(program->path).filename().string().starts_with(c.interpreter);
    })) << c.run;
    EXPECT_TRUE(
        qm::testing::waitFor(5, [&] { return scriptsRun(table, started.pid()) == c.scripts; }))
        << c.run << ": " << ::testing::PrintToString(scriptsRun(table, started.pid()));
  }
  // bash's script is the file it holds open, wherever its path leads since.
  fs::create_symlink(folder / "s.sh", folder / "l.sh");
  Started bash({"/bin/bash", (folder / "l.sh").string()}, {.folder = cwd});
  // Once it has opened its script.
  ASSERT_TRUE(qm::testing::waitFor(5, [&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(bash.pid()) + "/fd/255", error) ==
           folder / "s.sh";
  }));
  ASSERT_EQ(scriptsRun(table, bash.pid()), std::vector{at("s.sh")});
  fs::remove(folder / "l.sh");
  fs::create_symlink(folder / "h.py", folder / "l.sh");
  EXPECT_EQ(scriptsRun(table, bash.pid()), std::vector{at("s.sh")});
  fs::remove_all(folder);
}

// bash goes by the name it was invoked under, not its program's: run as sh
// (a login shell's "-sh" too) it reads no BASH_ENV, and ENV when
// interactive. The name is its first argument, or through the system's
// loader the one the loader hands it ("--argv0", or else its operand).
TEST(ScriptRunsInProcessTest, BashsStartupFilesAreThoseOfTheNameItWasInvokedUnder) {
  LinuxProcessTable table;
  const fs::path folder =
      fs::temp_directory_path() / ("qm-invoked-as-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "s.sh") << "while :; do sleep 1000; done\n";
  fs::create_symlink("/bin/bash", folder / "sh");
  // An interactive shell that reads no startup file waits for its commands.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const std::string f = folder.string();
  const std::string s = fs::canonical(folder / "s.sh").string();
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  // A login shell reads the profile in HOME, here an empty folder. The
  // variable is set only for the bash that goes by the name.
  const auto named = [&](const std::string &name, const std::string &variable,
                         const std::string &arguments) {
    return "exec env HOME=" + f + " /bin/bash -c 'export " + variable + "=" + s + "; exec -a " +
           name + " /bin/bash " + arguments + "'";
  };
  const auto loaded = [&](const std::string &variable, const std::string &run) {
    return "exec env HOME=" + f + " " + variable + "=" + s + " " + loader + " " + run;
  };
  const std::string command = "-c \"sleep 1000; :\"";
  const std::string interactive = "-i <> " + f + "/fifo 2>/dev/null";
  struct Case {
    std::string run;
    // Its first argument once it runs as the bash that goes by the name.
    std::string first;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {named("sh", "BASH_ENV", command), "sh", {}},
      {named("/bin/sh", "BASH_ENV", command), "/bin/sh", {}},
      {named("-sh", "BASH_ENV", command), "-sh", {}},
      {named("-bash", "BASH_ENV", command), "-bash", {s}},
      {named("/x/-sh", "BASH_ENV", command), "/x/-sh", {s}},
      {named("sh", "ENV", interactive), "sh", {s}},
      {named("-sh", "ENV", interactive), "-sh", {s}},
      {named("bash", "ENV", interactive), "bash", {}},
      {"exec env BASH_ENV=" + s + " " + f + "/sh -c 'sleep 1000; :'", f + "/sh", {}},
      {loaded("BASH_ENV", "--argv0 sh /bin/bash -c 'sleep 1000; :'"), loader, {}},
      {loaded("BASH_ENV", f + "/sh -c 'sleep 1000; :'"), loader, {}},
      {loaded("BASH_ENV", "--argv0 bash " + f + "/sh -c 'sleep 1000; :'"), loader, {s}},
      {loaded("BASH_ENV", "/bin/bash -c 'sleep 1000; :'"), loader, {s}},
      {loaded("ENV", "--argv0 sh /bin/bash " + interactive), loader, {s}},
  };
  for (const auto &c : cases) {
    if (c.first == loader && !fs::exists(loader)) {
      continue;
    }
    Started started({"/bin/sh", "-c", c.run});
    ASSERT_TRUE(qm::testing::waitFor(5, [&] {
      const auto program = table.runningProgram(started.pid());
      const auto arguments = readAll("/proc/" + std::to_string(started.pid()) + "/cmdline");
      return program && fs::path(program->path).filename() == "bash" && arguments &&
             arguments->substr(0, arguments->find('\0')) == c.first;
    })) << c.run;
    EXPECT_TRUE(
        qm::testing::waitFor(5, [&] { return scriptsRun(table, started.pid()) == c.scripts; }))
        << c.run << ": " << ::testing::PrintToString(scriptsRun(table, started.pid()));
  }
  fs::remove_all(folder);
}

// The variables that name files are read once for each program image a
// process runs: what it writes over its environment since changes nothing,
// while the image an exec starts, on the same pid, is read anew.
TEST(ScriptRunsInProcessTest, AnEnvironmentIsReadOncePerProgramImage) {
  const auto randomized = readAll("/proc/sys/kernel/randomize_va_space");
  if (!randomized || randomized->starts_with('0')) {
    GTEST_SKIP() << "the system places programs at fixed addresses (randomize_va_space 0)";
  }
  LinuxProcessTable table;
  const fs::path folder =
      fs::temp_directory_path() / ("qm-environ-once-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "a.sh") << ":\n";
  std::ofstream(folder / "b.sh") << ":\n";
  ASSERT_EQ(::mkfifo((folder / "go").c_str(), 0600), 0);
  const std::string a = (folder / "a.sh").string();
  const std::string b = (folder / "b.sh").string();
  // bash reads BASH_ENV at its start; once let go, it runs another bash
  // whose BASH_ENV names the other file.
  Started bash({"/usr/bin/env", "BASH_ENV=" + a, "/bin/bash", "-c",
                "read -r _ < " + (folder / "go").string() + "; exec /usr/bin/env BASH_ENV=" + b +
                    " /bin/bash -c 'sleep 1000; :'"});
  ASSERT_TRUE(
      qm::testing::waitFor(5, [&] { return scriptsRun(table, bash.pid()) == std::vector{a}; }));
  // The process's environment now says b.sh, where a.sh's name lay.
  const std::string pid = std::to_string(bash.pid());
  const auto environ = readAll("/proc/" + pid + "/environ");
  const auto stat = readAll("/proc/" + pid + "/stat");
  ASSERT_TRUE(environ && stat);
  const auto at = environ->find("BASH_ENV=" + a);
  ASSERT_NE(at, std::string::npos);
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 50 && fields >> field; ++number) {
  }
  const files::Descriptor memory(::open(("/proc/" + pid + "/mem").c_str(), O_RDWR | O_CLOEXEC));
  const auto where = static_cast<off_t>(std::stoull(field) + at + 9 + a.size() - 4);
  if (!memory || ::pwrite(memory.get(), "b", 1, where) != 1) {
    GTEST_SKIP() << "another process's memory cannot be written through /proc here";
  }
  ASSERT_NE(readAll("/proc/" + pid + "/environ")->find("BASH_ENV=" + b), std::string::npos);
  EXPECT_EQ(scriptsRun(table, bash.pid()), std::vector{a});
  { std::ofstream(folder / "go") << "go\n"; }
  EXPECT_TRUE(qm::testing::waitFor(5, [&] {
    return scriptsRun(table, bash.pid()) == std::vector{b};
  })) << ::testing::PrintToString(scriptsRun(table, bash.pid()));
  fs::remove_all(folder);
}

// A link another account made leads nowhere for a process: one it planted
// where root's Python looks for a module (which Python itself never runs,
// its own library's coming first) to a listed file. The link's own account
// follows it. A script named from where it started counts beside one found
// where it moved to.
TEST(ScriptRunsInProcessTest, ALinkAnotherAccountMadeLeadsNowhere) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to plant another account's files";
  }
  constexpr uid_t other = 4242;
  LinuxProcessTable table;
  const fs::path folder =
      fs::temp_directory_path() / ("qm-scripts-planted-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  for (const char *sub : {"a/json", "b/json", "c/sub"}) {
    fs::create_directories(folder / sub);
  }
  const auto write = [&](const fs::path &file, const std::string &text, uid_t owner) {
    std::ofstream(folder / file) << text;
    ASSERT_EQ(::chown((folder / file).c_str(), owner, owner), 0);
  };
  const std::string sleeper = "import time\ntime.sleep(1000)\n";
  write("listed.py", sleeper, 0);
  write("a/json/tool.py", sleeper, other);
  fs::create_symlink(folder / "listed.py", folder / "b/json/tool.py");
  ASSERT_EQ(::lchown((folder / "b/json/tool.py").c_str(), other, other), 0);
  write("c/t.py", "import os, time\nos.chdir('sub')\ntime.sleep(1000)\n", 0);
  write("c/sub/t.py", sleeper, other);
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((folder / "fifo").c_str(), 0666), 0);
  const auto at = [&](const char *name) { return fs::canonical(folder / name).string(); };
  struct Case {
    const char *in;
    std::string run;
    std::optional<uid_t> uid;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      // Another account's file is named (its content speaks for its owner
      // alone); its link to a listed file leads nowhere.
      {"a", "exec /usr/bin/python3 -m json.tool <> ../fifo", std::nullopt, {at("a/json/tool.py")}},
      {"b", "exec /usr/bin/python3 -m json.tool <> ../fifo", std::nullopt, {}},
      {"b", "exec /usr/bin/python3 -m json.tool <> ../fifo", other, {at("listed.py")}},
      // Its own script where it started too, not only what it finds where
      // it went.
      {"c", "exec /usr/bin/python3 t.py", std::nullopt, {at("c/sub/t.py"), at("c/t.py")}},
  };
  for (const auto &c : cases) {
    const files::Descriptor cwd(::open((folder / c.in).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cwd);
    Started started({"/bin/sh", "-c", c.run}, {.folder = cwd.get(), .uid = c.uid});
    ASSERT_TRUE(qm::testing::waitFor(5, [&] {
      const auto program = table.runningProgram(started.pid());
      return program && fs::path(program->path).filename().string().starts_with("python3");
    })) << c.run;
    EXPECT_TRUE(
        qm::testing::waitFor(5, [&] { return scriptsRun(table, started.pid()) == c.scripts; }))
        << c.in << ": " << c.run << ": "
        << ::testing::PrintToString(scriptsRun(table, started.pid()));
  }
  fs::remove_all(folder);
}

// A script handed to its interpreter as a descriptor is the file the
// process holds open, not what that name means to the reader; Python given a
// folder runs the folder's main script, through the links to it.
TEST(ScriptRunsInProcessTest, AScriptHandedAsADescriptorOrAFolderIsTheFileItNames) {
  LinuxProcessTable table;
  const fs::path folder = fs::temp_directory_path() / ("qm-handed-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "app");
  const fs::path shell = folder / "app.sh";
  const fs::path python = folder / "app.py";
  std::ofstream(shell) << "sleep 1000\n";
  std::ofstream(python) << "import time\ntime.sleep(1000)\n";
  fs::create_symlink(python, folder / "app/__main__.py");
  // Handed over under a number this process has not open: the name means
  // another file, or none, to the reader.
  ASSERT_EQ(::fcntl(handedFd, F_GETFD), -1);
  const std::string fd = std::to_string(handedFd);
  const auto handed = [&](const std::string &run, const fs::path &script) {
    return std::vector<std::string>{"/bin/bash", "-c",
                                    "exec " + run + " " + fd + "<" + script.string()};
  };
  const std::pair<std::vector<std::string>, fs::path> cases[] = {
      {handed("/bin/bash /dev/fd/" + fd, shell), shell},
      {handed("/bin/bash /proc/self/fd/" + fd, shell), shell},
      {handed("/bin/bash /dev/./fd/" + fd, shell), shell},
      {handed("/usr/bin/python3 /dev/fd/" + fd, python), python},
      {{"/usr/bin/python3", (folder / "app").string()}, python},
      {{"/lib64/ld-linux-x86-64.so.2", "/usr/bin/python3", python.string()}, python},
      // Its own folder and a folder it holds open, not the reader's.
      {{"/bin/bash", "-c", "cd " + folder.string() + " && exec /bin/bash /proc/self/cwd/app.sh"},
       shell},
      {handed("/usr/bin/python3 /proc/self/fd/" + fd + "/app.py", folder), python},
  };
  for (const auto &[argv, script] : cases) {
    if (!fs::exists(argv[0])) {
      continue;
    }
    Started started(argv);
    const std::vector<std::string> expected = {fs::canonical(script).string()};
    ASSERT_TRUE(
        qm::testing::waitFor(5, [&] { return scriptsRun(table, started.pid()) == expected; }))
        << argv.back() << ": " << scriptsRun(table, started.pid()).size();
  }
  fs::remove_all(folder);
}

} // namespace
} // namespace qm::AppKillEnforcer
