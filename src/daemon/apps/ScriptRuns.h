#pragma once

#include "platform/ProcessTable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::AppKillEnforcer {

// How an interpreter's run is read, as decided from what its program is
// and whose process it is (scriptsAskedOf): `interpreter` is the installed
// interpreter whose syntax reads its arguments (a renamed copy of one reads
// as that one; empty: the program's own name), and `arguments` also counts
// every regular file any of its own arguments names (process::argumentWords),
// after the scripts it runs.
struct ScriptsAsked {
  std::string interpreter;
  bool arguments = false;

  bool operator==(const ScriptsAsked &) const = default;
};

// How an interpreter process's run is read, where its program is one: the
// interpreter whose syntax reads its arguments (the installed one it loads,
// or else its own name), and whether the files its own arguments name count
// as run, for a person's account only: root's and the system's accounts'
// interpreters (a package tool that compiles or checks a listed file) are
// judged only by the program they run. nullopt: no interpreter.
std::optional<ScriptsAsked> scriptsAskedOf(std::string_view programName,
                                           const std::optional<std::string> &installedAs,
                                           const std::optional<std::uint32_t> &user);

// The scripts an interpreter process runs as its own program, in the order
// it runs them (process::programsNamed), judged from what the port shows of
// it (ProcessTable::interpreterFacts, fileInProcess): its script operand,
// its standard input when it reads its program there and that is a regular
// file (whoever opened it), the module "-m" names, the startup files its
// environment or options name, and where `asked.arguments`, each listed
// file its own arguments name that the kernel does not load (no ELF). Each
// is looked up as the process looks it up, links resolved: the first name
// that leads to a regular file is the one it runs, and it is what the
// process names only where every link on the way is root's or the
// process's own user's. Empty for a process that is no interpreter or runs
// no file (program text given in its arguments). What a process only opens
// or reads is never among them: an open is no run.
std::vector<std::string> scriptsRun(const platform::ProcessTable &processes, std::int32_t pid,
                                    const ScriptsAsked &asked = {});

} // namespace qm::AppKillEnforcer
