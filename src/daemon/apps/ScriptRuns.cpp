#include "daemon/apps/ScriptRuns.h"

#include "base/process/ScriptInterpreter.h"
#include "daemon/apps/AppKillEnforcerNaming.h"

#include <algorithm>
#include <map>

namespace qm::AppKillEnforcer {

std::optional<ScriptsAsked> scriptsAskedOf(std::string_view programName,
                                           const std::optional<std::string> &installedAs,
                                           const std::optional<std::uint32_t> &user) {
  if (!installedAs && !process::isScriptInterpreter(programName)) {
    return std::nullopt;
  }
  return ScriptsAsked{
      installedAs.value_or(std::string()),
      user.has_value() && detail::isPersonsAccount(*user),
  };
}

std::vector<std::string> scriptsRun(const platform::ProcessTable &processes, std::int32_t pid,
                                    const ScriptsAsked &asked) {
  std::vector<std::string> scripts;
  const auto facts = processes.interpreterFacts(pid);
  if (!facts) {
    return scripts;
  }
  // Read as the interpreter that runs reads them: its own program's name,
  // not the first argument, which the process's parent chose; or the
  // installed interpreter it loads.
  const std::string_view program = facts->program;
  const std::string_view interpreter =
      asked.interpreter.empty() ? program.substr(program.rfind('/') + 1) : asked.interpreter;
  if (!process::isScriptInterpreter(interpreter)) {
    return scripts;
  }
  const std::vector<std::string_view> words(facts->words.begin(), facts->words.end());
  // The environment is the process's own, read once and only when a name
  // is looked up in it.
  std::optional<platform::ProcessTable::Variables> environ;
  const process::EnvironmentValue environment =
      [&](std::string_view name) -> std::optional<std::string_view> {
    if (!environ) {
      environ = processes.fileNamingVariables(pid);
    }
    const auto found = environ->find(name);
    return found == environ->end() ? std::nullopt : std::optional<std::string_view>(found->second);
  };
  using Input = platform::InterpreterFacts::Input;
  auto named = process::programsNamed(interpreter, facts->invokedAs, words, environment,
                                      facts->standardInput == Input::characterDevice);
  // Its standard input is its program only when that is a regular file: a
  // terminal, a pipe or a socket it reads runs nothing that can be named.
  if (facts->standardInput != Input::regularFile) {
    std::erase_if(named, [](const process::ProgramName &one) {
      return one.source == process::ProgramName::Source::standardInput;
    });
  }
  // Each file its own arguments name, after what it runs, as it names them.
  if (asked.arguments) {
    for (const auto word : process::argumentWords(words)) {
      named.push_back({process::ProgramName::Source::argument, {std::string(word)}});
    }
  }
  // A folder several names are tried in is looked up once: most such
  // folders (a user's site folder, PYTHONPATH's) hold none of the files.
  std::map<std::string_view, int> inFolder;
  for (const auto &one : named) {
    for (const auto &tried : one.tried) {
      if (const auto slash = tried.rfind('/'); slash != std::string::npos && slash > 0) {
        ++inFolder[std::string_view(tried).substr(0, slash)];
      }
    }
  }
  std::map<std::string_view, bool> folderThere;
  const auto mayBeThere = [&](std::string_view tried) {
    const auto slash = tried.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
      return true;
    }
    const auto folder = tried.substr(0, slash);
    if (inFolder[folder] < 2) {
      return true;
    }
    const auto known = folderThere.find(folder);
    if (known != folderThere.end()) {
      return known->second;
    }
    return folderThere.emplace(folder, processes.folderInProcess(pid, folder)).first->second;
  };
  // Whose links speak for the process: its user's and root's.
  std::optional<std::uint32_t> owner;
  for (const auto &one : named) {
    const bool argument = one.source == process::ProgramName::Source::argument;
    // Looked up as the process looks it up, never as this one would: the
    // first name that leads to a regular file is the one it runs.
    for (const auto &tried : one.tried) {
      if (!mayBeThere(tried)) {
        continue;
      }
      const auto file = processes.fileInProcess(pid, tried, argument);
      if (!file || !file->regular) {
        continue;
      }
      // The process runs this one; it is what the process names only where
      // no link another account made leads to it (a link in /tmp to a listed
      // script where root's Python looks): that account cannot have root's or
      // a third account's process judged by what it planted. Whose content
      // speaks for whom is judged later, by the file's owner.
      if (!owner) {
        owner = processes.userOf(pid).value_or(0);
      }
      if (std::any_of(file->linkOwners.begin(), file->linkOwners.end(),
                      [&](std::uint32_t linkOwner) { return linkOwner != 0 && linkOwner != *owner; })) {
        break;
      }
      // A program the kernel loads (ELF) that an interpreter is handed is
      // no script it runs: it runs only in a process that execs it.
      if (argument && file->elf) {
        break;
      }
      if (file->path && std::find(scripts.begin(), scripts.end(), *file->path) == scripts.end()) {
        scripts.push_back(*file->path);
      }
      break;
    }
  }
  return scripts;
}

} // namespace qm::AppKillEnforcer
