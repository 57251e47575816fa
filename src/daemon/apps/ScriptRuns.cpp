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

std::vector<std::string_view> argumentWords(const std::vector<std::string_view> &arguments) {
  std::vector<std::string_view> words;
  for (const std::string_view word : arguments) {
    if (words.size() >= maxArgumentWords) {
      break;
    }
    if (word.empty()) {
      continue;
    }
    words.push_back(word);
    if (const auto equals = word.find('=');
        word.starts_with('-') && equals != std::string_view::npos && equals + 1 < word.size() &&
        words.size() < maxArgumentWords) {
      words.push_back(word.substr(equals + 1));
    }
  }
  return words;
}

namespace {

// The name bash goes by: its first argument after the last "/", past the
// "-" that makes a login shell ("-sh", "-/bin/sh"; not "/x/-sh").
std::string_view bashName(std::string_view invokedAs) {
  std::string_view name = invokedAs.substr(invokedAs.rfind('/') + 1);
  if (invokedAs.starts_with('-') && name.starts_with('-')) {
    name.remove_prefix(1);
  }
  return name;
}

// Whether zsh emulates sh or ksh, which its name or "--emulate" decides by
// the first letter (past an "r" for restricted): s, b or k. The name is its
// first argument after the last "/" and a leading "-"; named "su", as su
// may start it, it takes SHELL's name instead.
bool zshEmulatesSh(std::string_view invokedAs, const process::Invocation &invocation,
                   const EnvironmentValue &environment) {
  const auto nameOf = [](std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.starts_with('-')) {
      name.remove_prefix(1);
    }
    return name;
  };
  std::string_view name = nameOf(invokedAs);
  if (name == "su") {
    if (const auto shell = environment("SHELL"); shell && !shell->empty()) {
      name = nameOf(*shell);
    }
  }
  if (invocation.emulation) {
    name = *invocation.emulation;
  }
  if (name.starts_with('r')) {
    name.remove_prefix(1);
  }
  return name.starts_with('s') || name.starts_with('b') || name.starts_with('k');
}

bool pythonIgnoresEnvironment(const process::Invocation &invocation) {
  return invocation.flags.find_first_of("EI") != std::string::npos;
}

// PYTHONPATH's folders, as many as are looked in.
std::vector<std::string_view> pythonPathFolders(const process::Invocation &invocation,
                                                const EnvironmentValue &environment) {
  std::vector<std::string_view> folders;
  if (pythonIgnoresEnvironment(invocation)) {
    return folders;
  }
  std::string_view path = environment("PYTHONPATH").value_or("");
  while (!path.empty() && folders.size() < maxModuleFolders) {
    const auto end = path.find(':');
    folders.push_back(path.substr(0, end));
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
  }
  return folders;
}

std::string inFolder(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

// Python's module search before its own library: the folder it started in
// (unless told not to) and PYTHONPATH's folders, each tried as a package
// with a main script and then as a file. The folder it started in is its
// working folder, or the one its shell started it in (the shell's PWD) where
// it has moved since: PWD is only the parent's word, so each is a search of
// its own, and what either finds counts.
void moduleNames(std::string_view module, const process::Invocation &invocation,
                 const EnvironmentValue &environment,
                 std::vector<std::vector<std::string>> &searches) {
  std::string relative(module);
  std::replace(relative.begin(), relative.end(), '.', '/');
  const bool ignoresEnvironment = pythonIgnoresEnvironment(invocation);
  const bool safePath = invocation.flags.find_first_of("IP") != std::string::npos ||
                        (!ignoresEnvironment && environment("PYTHONSAFEPATH").value_or("") != "");
  // A package's main script and a module's file are searches of their
  // own: which of them Python takes depends on files neither names (a
  // package's __init__.py, a namespace package left for a module found
  // later), so what either finds counts.
  const auto search = [&](std::optional<std::string_view> started) {
    for (const std::string_view ending : {"/__main__.py", ".py"}) {
      std::vector<std::string> tried;
      const auto look = [&](std::string_view folder) {
        tried.push_back(inFolder(folder, relative + std::string(ending)));
      };
      if (started) {
        look(*started);
      }
      for (const auto folder : pythonPathFolders(invocation, environment)) {
        look(folder);
      }
      if (!tried.empty()) {
        searches.push_back(std::move(tried));
      }
    }
  };
  if (safePath) {
    search(std::nullopt);
    return;
  }
  search("");
  if (const auto started = environment("PWD"); started && started->starts_with('/')) {
    search(*started);
  }
}

// The files Python's site module runs at every start, before the program:
// sitecustomize and usercustomize, each the first found in PYTHONPATH's
// folders or the user's own site folder. Its own library's are root's.
void customizeNames(std::string_view programName, const process::Invocation &invocation,
                    const EnvironmentValue &environment, std::vector<ProgramName> &named) {
  if (invocation.flags.find('S') != std::string::npos) {
    return;
  }
  const auto folders = pythonPathFolders(invocation, environment);
  std::optional<std::string> userSite;
  const std::string_view version = programName.substr(std::string_view("python").size());
  const bool noUserSite =
      invocation.flags.find_first_of("sI") != std::string::npos ||
      (!pythonIgnoresEnvironment(invocation) && environment("PYTHONNOUSERSITE").value_or("") != "");
  if (!noUserSite && version.find('.') != std::string_view::npos) {
    const std::string base = pythonIgnoresEnvironment(invocation)
                                 ? std::string()
                                 : std::string(environment("PYTHONUSERBASE").value_or(""));
    const std::string home(environment("HOME").value_or(""));
    if (!base.empty() || !home.empty()) {
      userSite = (!base.empty() ? base : home + "/.local") + "/lib/python" + std::string(version) +
                 "/site-packages";
    }
  }
  for (const std::string_view file : {"sitecustomize.py", "usercustomize.py"}) {
    std::vector<std::string> tried;
    for (const auto folder : folders) {
      tried.push_back(inFolder(folder, file));
    }
    if (userSite) {
      tried.push_back(inFolder(*userSite, file));
    }
    if (!tried.empty()) {
      named.push_back({ProgramName::Source::startupFile, std::move(tried)});
    }
  }
}

} // namespace

std::vector<ProgramName> programsNamed(std::string_view programName, std::string_view invokedAs,
                                       const std::vector<std::string_view> &arguments,
                                       const EnvironmentValue &environment,
                                       bool standardInputIsTerminal) {
  std::vector<ProgramName> named;
  if (!process::isScriptInterpreter(programName)) {
    return named;
  }
  const process::Invocation invocation = process::readInvocation(programName, arguments);
  const bool python = process::isPython(programName);
  const auto add = [&](ProgramName::Source source, std::vector<std::string> tried) {
    named.push_back({source, std::move(tried)});
  };
  const auto startupFile = [&](std::string_view variable) {
    if (const auto file = environment(variable); file && !file->empty()) {
      add(ProgramName::Source::startupFile, {std::string(*file)});
    }
  };
  const bool interactiveFlag = invocation.flags.find('i') != std::string::npos;
  // Where no program is given, a terminal makes it interactive.
  const bool interactive = interactiveFlag || (invocation.standardInput && !invocation.script &&
                                               standardInputIsTerminal);
  if (invocation.script) {
    const auto look = [&](std::string_view folder) {
      std::vector<std::string> tried;
      // bash holds the script it runs open as descriptor 255, whatever its
      // path comes to lead to.
      if (programName == "bash") {
        tried.emplace_back(bashScriptDescriptor);
      }
      // Python given a folder runs the folder's main script.
      if (python) {
        tried.push_back(inFolder(folder, std::string(*invocation.script) + "/__main__.py"));
      }
      tried.push_back(inFolder(folder, *invocation.script));
      add(ProgramName::Source::script, std::move(tried));
    };
    look("");
    // A script named from the folder it started in, which it has left since:
    // a search of its own, as PWD is only its parent's word.
    if (const auto started = environment("PWD");
        !invocation.script->starts_with('/') && started && started->starts_with('/')) {
      look(*started);
    }
  }
  if (invocation.module && python) {
    std::vector<std::vector<std::string>> searches;
    moduleNames(*invocation.module, invocation, environment, searches);
    for (auto &tried : searches) {
      add(ProgramName::Source::module, std::move(tried));
    }
  }
  if (invocation.standardInput && !invocation.script) {
    add(ProgramName::Source::standardInput, {std::string(standardInputName)});
  }
  if (python) {
    customizeNames(programName, invocation, environment, named);
    // Read before the first prompt, when nothing else is given to run.
    if (interactive && !invocation.script && !invocation.module && !invocation.text &&
        !pythonIgnoresEnvironment(invocation)) {
      startupFile("PYTHONSTARTUP");
    }
    return named;
  }
  if (!process::isShell(programName)) {
    return named;
  }
  // zsh reads ENV only as sh or ksh; as itself, its own dot files.
  if (programName == "zsh") {
    if (interactive && zshEmulatesSh(invokedAs, invocation, environment)) {
      startupFile("ENV");
    }
    return named;
  }
  // bash run as sh, or told to, starts as a POSIX shell: only an
  // interactive one reads a file at start, the one ENV names. So do the
  // other shells of the family.
  const bool bash = programName == "bash" && bashName(invokedAs) != "sh" && !invocation.posix &&
                    !environment("POSIXLY_CORRECT");
  if (!bash) {
    if (interactive) {
      startupFile("ENV");
    }
    return named;
  }
  if (!interactive) {
    startupFile("BASH_ENV");
  } else if (invocation.rcfile) {
    add(ProgramName::Source::startupFile, {std::string(*invocation.rcfile)});
  }
  return named;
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
  const EnvironmentValue environment =
      [&](std::string_view name) -> std::optional<std::string_view> {
    if (!environ) {
      environ = processes.fileNamingVariables(pid);
    }
    const auto found = environ->find(name);
    return found == environ->end() ? std::nullopt : std::optional<std::string_view>(found->second);
  };
  using Input = platform::InterpreterFacts::Input;
  auto named = programsNamed(interpreter, facts->invokedAs, words, environment,
                             facts->standardInput == Input::characterDevice);
  // Its standard input is its program only when that is a regular file: a
  // terminal, a pipe or a socket it reads runs nothing that can be named.
  if (facts->standardInput != Input::regularFile) {
    std::erase_if(named, [](const ProgramName &one) {
      return one.source == ProgramName::Source::standardInput;
    });
  }
  // Each file its own arguments name, after what it runs, as it names them.
  if (asked.arguments) {
    for (const auto word : argumentWords(words)) {
      named.push_back({ProgramName::Source::argument, {std::string(word)}});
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
    const bool argument = one.source == ProgramName::Source::argument;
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
      if (std::any_of(
              file->linkOwners.begin(), file->linkOwners.end(),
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
