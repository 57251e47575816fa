/*
 * Feeds small desktop entries and scripts, written out as strings, to the parsers and compares the
 * whole list of programs, order included. The inputs are tables of text and expected result walked
 * by a loop, so a new case is one more row. No program is started, and the paths need not exist.
 * The interpreter name check that the parsers lean on is tested directly at the end.
 */
#include "platform/linux/DesktopEntryPrograms.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using Programs = std::vector<std::string>;

TEST(DesktopEntryProgramsTest, ExecAndTryExecOfTheMainGroup) {
  const std::pair<const char *, Programs> cases[] = {
      {"[Desktop Entry]\nExec=/opt/game/game %U\n", {"/opt/game/game"}},
      {"[Desktop Entry]\nExec=game\nTryExec=/usr/bin/game\n", {"game", "/usr/bin/game"}},
      {"[Desktop Entry]\nExec=\"/opt/My Game/run\" --x\n", {"/opt/My Game/run"}},
      // "\s" is a space of the value; unquoted, it separates words.
      {"[Desktop Entry]\nExec=\"/opt/My\\sGame/run\"\n", {"/opt/My Game/run"}},
      {"[Desktop Entry]\nExec=/opt/My\\sGame/run\n", {"/opt/My"}},
      {"[Desktop Entry]\nExec=env GDK_BACKEND=x11 LANG=C /opt/game/game\n", {"/opt/game/game"}},
      {"[Desktop Entry]\nExec=python3 -u /usr/share/tool/tool.py\n", {"/usr/share/tool/tool.py"}},
      {"[Desktop Entry]\nExec=python3 -X dev /usr/share/tool/tool.py\n",
       {"/usr/share/tool/tool.py"}},
      {"[Desktop Entry]\nExec=bash -O extglob /usr/share/tool/tool.sh\n",
       {"/usr/share/tool/tool.sh"}},
      {"[Desktop Entry]\nExec=sh -c \"echo hi\"\n", {}},
      // Only the main group counts: actions run other things.
      {"[Desktop Action new]\nExec=/usr/bin/other\n[Desktop Entry]\nExec=/usr/bin/main\n",
       {"/usr/bin/main"}},
      {"[Desktop Entry]\r\nExec = /usr/bin/crlf\r\n", {"/usr/bin/crlf"}},
      {"", {}},
  };
  // The entry is printed on failure, since the rows have no names.
  for (const auto &[entry, expected] : cases) {
    EXPECT_EQ(desktopEntryPrograms(entry), expected) << entry;
  }
}

TEST(DesktopEntryProgramsTest, LauncherScriptsNameWhatTheyExec) {
  const std::pair<const char *, Programs> cases[] = {
      {"#!/bin/sh\nexec /opt/game/bin/game \"$@\"\n", {"/opt/game/bin/game"}},
      {"#!/bin/bash\nHERE=$(dirname \"$(readlink -f \"$0\")\")\nexec -a \"$0\" \"$HERE/chrome\" "
       "\"$@\"\n",
       {"/opt/app/chrome"}},
      {"#!/bin/sh\n  exec ${APPDIR}/run\n", {"/opt/app/run"}},
      {"#!/bin/sh\nexec env A=1 game-bin --flag\n", {"game-bin"}},
      {"#!/bin/sh\nexec $(which game)\n", {}},
      {"#!/bin/sh\n# exec /not/this\necho exec /nor/this\n", {}},
      {"not a script\nexec /opt/x\n", {}},
  };
  // The folder is "/opt/app" for all rows, so "$HERE/chrome" is expected as "/opt/app/chrome": the
  // script's own assignment to HERE is not evaluated.
  for (const auto &[script, expected] : cases) {
    EXPECT_EQ(launcherScriptTargets(script, "/opt/app"), expected) << script;
  }
  // Reading stops at the targets asked for.
  EXPECT_EQ(launcherScriptTargets("#!/bin/sh\nexec /a\nexec /b\nexec /c\n", "/opt/app", 2),
            (Programs{"/a", "/b"}));
}

TEST(DesktopEntryProgramsTest, InterpretersByName) {
  for (const char *name : {"sh", "bash", "python3", "python3.11", "perl5.36", "node"}) {
    EXPECT_TRUE(process::isScriptInterpreter(name)) << name;
  }
  // A known name followed by more letters does not count, nor do version digits with a letter
  // after them, as in "bash2x".
  for (const char *name : {"pythonista", "shell", "game", "bash2x", ""}) {
    EXPECT_FALSE(process::isScriptInterpreter(name)) << name;
  }
}

} // namespace
} // namespace qm::platform
