#include "base/process/ScriptInterpreter.h"

#include <algorithm>
#include <array>

namespace qm::process {

namespace {

// How one interpreter reads the options before its script.
struct OptionSyntax {
  // Letters whose argument is the rest of the word, or else the next word.
  std::string_view argument{};
  // Letters whose argument is the next word, the rest of the word holding
  // more letters (the shells: "-euo pipefail").
  std::string_view nextWord{};
  // Letters whose optional argument is the rest of the word, never the next
  // word (perl's "-l", "-0777").
  std::string_view restOfWord{};
  // Letters after which no script file runs: program text, a module, input.
  std::string_view noScript{};
  // Letters whose argument is the script file (php's "-f").
  std::string_view script{};
  // Whole-word options taking an argument, as the next word or after "=".
  std::vector<std::string_view> wordArgument{};
  std::vector<std::string_view> wordNoScript{};
  std::vector<std::string_view> wordScript{};
  // Whether letters combine after one dash; when not, a word is one option.
  bool clusters = true;
  // A shell's "+o name": the same letters after a plus.
  bool plusOptions = false;
  // "-" alone ends the options as "--" does (shells); elsewhere it names
  // standard input.
  bool dashEndsOptions = false;
};

const OptionSyntax &shellSyntax() {
  static const OptionSyntax syntax{
      .nextWord = "oO",
      .noScript = "cs",
      .wordArgument = {"--rcfile", "--init-file", "--emulate"},
      .plusOptions = true,
      .dashEndsOptions = true,
  };
  return syntax;
}

const OptionSyntax &fishSyntax() {
  static const OptionSyntax syntax{
      .argument = "Cpdof",
      .noScript = "c",
      .wordArgument = {"--init-command", "--profile", "--debug", "--debug-output", "--features"},
      .wordNoScript = {"--command"},
  };
  return syntax;
}

const OptionSyntax &pythonSyntax() {
  static const OptionSyntax syntax{
      .argument = "XWQ",
      .noScript = "cm",
      .wordArgument = {"--check-hash-based-pycs"},
  };
  return syntax;
}

const OptionSyntax &perlSyntax() {
  static const OptionSyntax syntax{
      .argument = "I",
      .restOfWord = "MmxlC0iDdFV",
      .noScript = "eE",
  };
  return syntax;
}

const OptionSyntax &rubySyntax() {
  static const OptionSyntax syntax{
      .argument = "IrCXE",
      .restOfWord = "TWx0FK",
      .noScript = "e",
      .wordArgument = {"--enable", "--disable", "--encoding", "--external-encoding",
                       "--internal-encoding", "--dump", "--backtrace-limit"},
  };
  return syntax;
}

const OptionSyntax &nodeSyntax() {
  static const OptionSyntax syntax{
      .argument = "rC",
      .noScript = "ep",
      .wordArgument = {"--require",
                       "--import",
                       "--loader",
                       "--experimental-loader",
                       "--conditions",
                       "--input-type",
                       "--title",
                       "--env-file",
                       "--inspect-port",
                       "--debug-port",
                       "--redirect-warnings",
                       "--report-directory",
                       "--report-filename",
                       "--icu-data-dir",
                       "--openssl-config",
                       "--tls-cipher-list",
                       "--secure-heap",
                       "--secure-heap-min",
                       "--max-http-header-size",
                       "--unhandled-rejections",
                       "--dns-result-order",
                       "--diagnostic-dir",
                       "--heapsnapshot-signal",
                       "--disable-proto",
                       "--experimental-policy",
                       "--policy-integrity",
                       "--watch-path"},
      .wordNoScript = {"--eval", "--print", "--interactive"},
  };
  return syntax;
}

const OptionSyntax &luaSyntax() {
  // "-e stat" runs the statement and then the script.
  static const OptionSyntax syntax{.argument = "el"};
  return syntax;
}

const OptionSyntax &phpSyntax() {
  static const OptionSyntax syntax{
      .argument = "cdztBE",
      .noScript = "rRaS",
      .script = "fF",
      .wordArgument = {"--php-ini", "--define", "--zend-extension", "--process-begin",
                       "--process-end", "--docroot"},
      .wordNoScript = {"--run", "--process-code", "--interactive", "--server"},
      .wordScript = {"--file", "--process-file"},
  };
  return syntax;
}

const OptionSyntax &tclSyntax() {
  static const OptionSyntax syntax{
      .wordArgument = {"-encoding", "-display", "-geometry", "-name", "-colormap", "-visual",
                       "-use"},
      .clusters = false,
  };
  return syntax;
}

// The family's name with a version after it: python3, python3.11, lua5.4.
bool versionOf(std::string_view name, std::string_view family) {
  return name == family ||
         (name.starts_with(family) && name.size() > family.size() &&
          std::all_of(name.begin() + static_cast<std::ptrdiff_t>(family.size()), name.end(),
                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; }));
}

const OptionSyntax *syntaxOf(std::string_view name) {
  static constexpr std::array<std::string_view, 6> shells = {"sh",  "bash", "dash",
                                                             "zsh", "ksh",  "mksh"};
  if (std::find(shells.begin(), shells.end(), name) != shells.end()) {
    return &shellSyntax();
  }
  if (name == "fish") {
    return &fishSyntax();
  }
  if (name == "node" || name == "nodejs") {
    return &nodeSyntax();
  }
  if (name == "tclsh" || name == "wish") {
    return &tclSyntax();
  }
  if (versionOf(name, "python")) {
    return &pythonSyntax();
  }
  if (versionOf(name, "perl")) {
    return &perlSyntax();
  }
  if (versionOf(name, "ruby")) {
    return &rubySyntax();
  }
  if (versionOf(name, "lua")) {
    return &luaSyntax();
  }
  if (versionOf(name, "php")) {
    return &phpSyntax();
  }
  return nullptr;
}

bool listed(const std::vector<std::string_view> &words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool has(std::string_view letters, char letter) {
  return letters.find(letter) != std::string_view::npos;
}

} // namespace

bool isScriptInterpreter(std::string_view name) { return syntaxOf(name) != nullptr; }

Invocation readInvocation(std::string_view programName,
                          const std::vector<std::string_view> &arguments) {
  Invocation found;
  const OptionSyntax *syntax = syntaxOf(programName);
  if (syntax == nullptr) {
    return found;
  }
  const auto next = [&](std::size_t &at) -> std::optional<std::string_view> {
    return ++at < arguments.size() ? std::optional(arguments[at]) : std::nullopt;
  };
  // The program ends the options: what follows is its own arguments.
  const auto operand = [&](std::optional<std::string_view> word) {
    if (word) {
      found.script = word;
    } else {
      found.standardInput = true;
    }
    return found;
  };
  const bool python = syntax == &pythonSyntax();
  const bool shell = syntax == &shellSyntax();
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view word = arguments[at];
    if (word == "--" || (word == "-" && syntax->dashEndsOptions)) {
      return operand(next(at));
    }
    if (word == "-") {
      found.standardInput = true;
      return found;
    }
    if (word.empty()) {
      return found;
    }
    const bool plus = word.front() == '+' && syntax->plusOptions && word.size() > 1;
    if (word.front() != '-' && !plus) {
      return operand(word);
    }
    // A whole-word option, its argument after "=" or as the next word.
    const std::string_view name = word.substr(0, word.find('='));
    if (listed(syntax->wordNoScript, name)) {
      found.text = true;
      return found;
    }
    if (listed(syntax->wordScript, name)) {
      return operand(name.size() < word.size() ? std::optional(word.substr(name.size() + 1))
                                               : next(at));
    }
    if (listed(syntax->wordArgument, name)) {
      const auto value =
          name.size() == word.size() ? next(at) : std::optional(word.substr(name.size() + 1));
      if (shell && value) {
        (name == "--emulate" ? found.emulation : found.rcfile) = value;
      }
      continue;
    }
    if (shell && word == "--posix") {
      found.posix = true;
    }
    if (word.starts_with("--") || !syntax->clusters) {
      continue;
    }
    // Letters after one dash (or a shell's plus), each a flag unless it
    // takes an argument.
    std::size_t nextWords = 0;
    for (std::size_t letter = 1; letter < word.size(); ++letter) {
      const char c = word[letter];
      const std::string_view rest = word.substr(letter + 1);
      if (has(syntax->noScript, c)) {
        if (shell && c == 's') {
          found.standardInput = true;
        } else if (python && c == 'm') {
          found.module = rest.empty() ? next(at) : std::optional(rest);
          // runpy run as a module runs the module it is given.
          if (found.module == "runpy" && at + 1 < arguments.size() &&
              !arguments[at + 1].starts_with('-')) {
            found.module = arguments[at + 1];
          }
        } else {
          found.text = true;
        }
        return found;
      }
      if (has(syntax->script, c)) {
        return operand(rest.empty() ? next(at) : std::optional(rest));
      }
      if (has(syntax->argument, c)) {
        if (rest.empty()) {
          next(at);
        }
        break;
      }
      if (has(syntax->restOfWord, c)) {
        break;
      }
      if (has(syntax->nextWord, c)) {
        // Each such letter takes a word of its own; the shell reads them in
        // turn after the cluster.
        ++nextWords;
        if (c == 'o' && !plus && at + nextWords < arguments.size() &&
            arguments[at + nextWords] == "posix") {
          found.posix = true;
        }
        continue;
      }
      if (!plus) {
        found.flags.push_back(c);
      }
    }
    at = std::min(at + nextWords, arguments.size());
  }
  found.standardInput = true;
  return found;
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

std::optional<std::string_view> scriptArgument(std::string_view programName,
                                               const std::vector<std::string_view> &arguments) {
  return readInvocation(programName, arguments).script;
}

namespace {

bool isShell(std::string_view name) { return syntaxOf(name) == &shellSyntax(); }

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
bool zshEmulatesSh(std::string_view invokedAs, const Invocation &invocation,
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

bool pythonIgnoresEnvironment(const Invocation &invocation) {
  return invocation.flags.find_first_of("EI") != std::string::npos;
}

// PYTHONPATH's folders, as many as are looked in.
std::vector<std::string_view> pythonPathFolders(const Invocation &invocation,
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
void moduleNames(std::string_view module, const Invocation &invocation,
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
void customizeNames(std::string_view programName, const Invocation &invocation,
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
  if (!isScriptInterpreter(programName)) {
    return named;
  }
  const Invocation invocation = readInvocation(programName, arguments);
  const bool python = versionOf(programName, "python");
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
  if (!isShell(programName)) {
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

} // namespace qm::process
