/*
 * Checks which word of a command line is taken as the script, through tables of interpreter,
 * arguments and expected result. Each test hands its table to one helper, which calls
 * scriptArgument row by row. An expected nullopt says just that no script file was found; it does
 * not tell program text, a module and standard input apart. The option tables in the
 * implementation and these rows need to change together.
 */
#include "base/process/ScriptInterpreter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::process {
namespace {

struct Case {
  std::string_view interpreter;
  std::vector<std::string_view> arguments;
  // nullopt: no script file runs.
  std::optional<std::string_view> script;
};

// A mismatch does not stop the loop, so one run reports every wrong row. The brackets keep word
// boundaries visible: bash with "-o" and "posix" is shown as "bash [-o] [posix]".
void expectScripts(const std::vector<Case> &cases) {
  for (const auto &item : cases) {
    std::string shown(item.interpreter);
    for (const auto word : item.arguments) {
      shown += " [" + std::string(word) + "]";
    }
    EXPECT_EQ(scriptArgument(item.interpreter, item.arguments), item.script) << shown;
  }
}

// In "-BW ignore app.py", B is a plain flag and W ends its word, so it takes "ignore" and the next
// word is the script; in "-BWignore" the rest of the word is the argument. "-Esc" passes two flags
// before c stops the search. "-X dev" alone uses up both words, which leaves no script.
TEST(ScriptInterpreterTest, PythonOptionsWithArgumentsNeverHideTheScript) {
  expectScripts({
      {"python3", {"-X", "dev", "app.py"}, "app.py"},
      {"python3", {"-W", "ignore", "app.py"}, "app.py"},
      {"python3", {"-Xdev", "-Wignore", "app.py"}, "app.py"},
      {"python3.11", {"-BW", "ignore", "app.py"}, "app.py"},
      {"python3", {"-BWignore", "app.py"}, "app.py"},
      {"python3", {"-OO", "-u", "app.py", "-X", "dev"}, "app.py"},
      {"python", {"--check-hash-based-pycs", "default", "app.py"}, "app.py"},
      {"python3", {"--", "-app.py"}, "-app.py"},
      {"python3", {"-X", "dev", "-c", "print(1)", "app.py"}, std::nullopt},
      {"python3", {"-Esc", "print(1)", "app.py"}, std::nullopt},
      {"python3", {"-m", "http.server"}, std::nullopt},
      {"python3", {"-mhttp.server"}, std::nullopt},
      {"python3", {"-", "app.py"}, std::nullopt},
      {"python3", {"-X", "dev"}, std::nullopt},
  });
}

// Letters such as o and O take whole following words, counted across the cluster: "-oO posix
// extglob app.sh" counts two, skips indexes 1 and 2, and finds the script at 3. An unlisted long
// option such as "--norc" takes no argument. Reading stops at the script, so the "-o" after
// "app.sh" is not examined. The fish rows use a separate syntax, where "-C" takes one argument.
TEST(ScriptInterpreterTest, ShellOptionsWithArgumentsNeverHideTheScript) {
  expectScripts({
      {"bash", {"-O", "extglob", "app.sh"}, "app.sh"},
      {"bash", {"-o", "posix", "app.sh"}, "app.sh"},
      {"bash", {"+O", "extglob", "app.sh"}, "app.sh"},
      {"bash", {"+o", "posix", "app.sh"}, "app.sh"},
      {"bash", {"-euo", "pipefail", "app.sh"}, "app.sh"},
      {"bash", {"-oO", "posix", "extglob", "app.sh"}, "app.sh"},
      {"bash", {"--rcfile", "/dev/null", "app.sh"}, "app.sh"},
      {"bash", {"--norc", "-x", "app.sh", "-o"}, "app.sh"},
      {"sh", {"-e", "app.sh"}, "app.sh"},
      {"dash", {"-eo", "noglob", "app.sh"}, "app.sh"},
      {"zsh", {"-o", "extendedglob", "app.sh"}, "app.sh"},
      {"zsh", {"--emulate", "sh", "app.sh"}, "app.sh"},
      {"bash", {"--", "app.sh"}, "app.sh"},
      {"bash", {"-", "app.sh"}, "app.sh"},
      {"bash", {"-c", "exec app.sh"}, std::nullopt},
      {"bash", {"-xc", "exec app.sh"}, std::nullopt},
      {"bash", {"-s", "app.sh"}, std::nullopt},
      {"bash", {"-o", "posix"}, std::nullopt},
      {"fish", {"-C", "set x 1", "app.fish"}, "app.fish"},
      {"fish", {"--init-command=set x 1", "app.fish"}, "app.fish"},
      {"fish", {"-c", "app.fish"}, std::nullopt},
  });
}

// The same letter differs between interpreters: "-c" takes an ini file in php but program text in
// a shell, and "-e" ends the search in perl yet takes an argument in lua, whose script still
// follows. Perl's "-l" does not take the next word, so "-0777" is read as an option of its own.
// For wish, "-sync" is one whole option, not four letters.
TEST(ScriptInterpreterTest, OtherInterpretersReadTheirOwnOptions) {
  expectScripts({
      {"perl", {"-I", "lib", "app.pl"}, "app.pl"},
      {"perl", {"-Ilib", "-Mstrict", "-w", "app.pl"}, "app.pl"},
      {"perl5.36", {"-l", "-0777", "app.pl"}, "app.pl"},
      {"perl", {"-e", "print 1", "app.pl"}, std::nullopt},
      {"ruby", {"-r", "json", "-I", "lib", "app.rb"}, "app.rb"},
      {"ruby", {"--enable", "frozen-string-literal", "app.rb"}, "app.rb"},
      {"ruby", {"-W0", "app.rb"}, "app.rb"},
      {"ruby", {"-e", "puts 1"}, std::nullopt},
      {"node", {"-r", "ts-node/register", "app.js"}, "app.js"},
      {"node", {"--require", "x", "--title=t", "app.js"}, "app.js"},
      {"node", {"--inspect", "app.js"}, "app.js"},
      {"node", {"-pe", "1"}, std::nullopt},
      {"nodejs", {"--eval", "1", "app.js"}, std::nullopt},
      {"lua5.4", {"-e", "x=1", "-l", "mod", "app.lua"}, "app.lua"},
      {"lua", {"-", "app.lua"}, std::nullopt},
      {"php", {"-d", "memory_limit=1G", "app.php"}, "app.php"},
      {"php8.2", {"-c", "php.ini", "-f", "app.php"}, "app.php"},
      {"php", {"-fapp.php"}, "app.php"},
      {"php", {"-r", "echo 1;"}, std::nullopt},
      {"tclsh", {"-encoding", "utf-8", "app.tcl"}, "app.tcl"},
      {"wish", {"-name", "x", "-sync", "app.tcl"}, "app.tcl"},
  });
}

// A version suffix may hold digits and dots alone, so the "ista" of "pythonista" and the "3x" of
// "python3x" both fail to match, and "app.py" is not reported.
TEST(ScriptInterpreterTest, OnlyInterpretersRunScripts) {
  expectScripts({
      {"sleep", {"600"}, std::nullopt},
      {"pythonista", {"app.py"}, std::nullopt},
      {"python3x", {"app.py"}, std::nullopt},
  });
}

} // namespace
} // namespace qm::process
