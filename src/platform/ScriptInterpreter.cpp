#include "platform/ScriptInterpreter.h"

#include <algorithm>
#include <array>

namespace qm::platform {

namespace {

// How one interpreter reads the options before its script.
struct OptionSyntax {
  // Letters whose argument is the rest of the word, or else the next word.
  std::string_view argument;
  // Letters whose argument is the next word, the rest of the word holding
  // more letters (the shells: "-euo pipefail").
  std::string_view nextWord;
  // Letters whose optional argument is the rest of the word, never the next
  // word (perl's "-l", "-0777").
  std::string_view restOfWord;
  // Letters after which no script file runs: program text, a module, input.
  std::string_view noScript;
  // Letters whose argument is the script file (php's "-f").
  std::string_view script;
  // Whole-word options taking an argument, as the next word or after "=".
  std::vector<std::string_view> wordArgument;
  std::vector<std::string_view> wordNoScript;
  std::vector<std::string_view> wordScript;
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
      .wordArgument = {"--rcfile", "--init-file"},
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
      .wordArgument = {"--require", "--import", "--loader", "--experimental-loader",
                       "--conditions", "--input-type", "--title", "--env-file", "--inspect-port",
                       "--debug-port", "--redirect-warnings", "--report-directory",
                       "--report-filename", "--icu-data-dir", "--openssl-config",
                       "--tls-cipher-list", "--secure-heap", "--secure-heap-min",
                       "--max-http-header-size", "--unhandled-rejections", "--dns-result-order",
                       "--diagnostic-dir", "--heapsnapshot-signal", "--disable-proto",
                       "--experimental-policy", "--policy-integrity", "--watch-path"},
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

std::optional<std::string_view> scriptArgument(std::string_view programName,
                                               const std::vector<std::string_view> &arguments) {
  const OptionSyntax *syntax = syntaxOf(programName);
  if (syntax == nullptr) {
    return std::nullopt;
  }
  const auto next = [&](std::size_t &at) -> std::optional<std::string_view> {
    return ++at < arguments.size() ? std::optional(arguments[at]) : std::nullopt;
  };
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view word = arguments[at];
    if (word == "--" || (word == "-" && syntax->dashEndsOptions)) {
      return next(at);
    }
    if (word == "-" || word.empty()) {
      return std::nullopt;
    }
    const bool plus = word.front() == '+' && syntax->plusOptions && word.size() > 1;
    if (word.front() != '-' && !plus) {
      return word;
    }
    // A whole-word option, its argument after "=" or as the next word.
    const std::string_view name = word.substr(0, word.find('='));
    if (listed(syntax->wordNoScript, name)) {
      return std::nullopt;
    }
    if (listed(syntax->wordScript, name)) {
      return name.size() < word.size() ? std::optional(word.substr(name.size() + 1)) : next(at);
    }
    if (listed(syntax->wordArgument, name)) {
      if (name.size() == word.size()) {
        next(at);
      }
      continue;
    }
    if (word.starts_with("--") || !syntax->clusters) {
      continue;
    }
    // Letters after one dash (or a shell's plus), each a flag unless it
    // takes an argument.
    bool nextWordTaken = false;
    for (std::size_t letter = 1; letter < word.size(); ++letter) {
      const char c = word[letter];
      const std::string_view rest = word.substr(letter + 1);
      if (has(syntax->noScript, c)) {
        return std::nullopt;
      }
      if (has(syntax->script, c)) {
        return rest.empty() ? next(at) : std::optional(rest);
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
      if (has(syntax->nextWord, c) && !nextWordTaken) {
        // Each such letter takes a word of its own; the shell reads them in
        // turn after the cluster.
        nextWordTaken = true;
        const std::size_t more =
            static_cast<std::size_t>(std::count_if(word.begin() + static_cast<std::ptrdiff_t>(letter),
                                                   word.end(), [&](char other) {
                                                     return has(syntax->nextWord, other);
                                                   }));
        at = std::min(at + more, arguments.size());
      }
    }
  }
  return std::nullopt;
}

} // namespace qm::platform
