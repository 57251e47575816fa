/*
 * Finds which programs a desktop entry or a launcher script would start, from their text alone: no
 * file is read and no command run. Both entry points cut the text into lines, pick those that
 * start a program, break them into words with splitWords and let programOf choose the word that
 * counts. A desktop entry's value is unescaped before it is split, while a script line is split as
 * it stands. Results keep the order they were found in, without repeats, and a command that names
 * no program adds nothing.
 */
#include "platform/linux/DesktopEntryPrograms.h"

#include <algorithm>
#include <array>

namespace qm::platform {

namespace {

// Splits a command line the way the desktop entry format and the shell quote
// it: spaces separate, double and single quotes group, a backslash escapes.
std::vector<std::string> splitWords(std::string_view line) {
  // inWord is kept apart from word so that a pair of quotes with nothing between them still counts
  // as one, empty, word. A quote left open runs to the end of the line, and its text is still
  // returned.
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) {
        words.push_back(std::move(word));
        word.clear();
        inWord = false;
      }
      continue;
    }
    // A comment starts only where a word would: "a #b" gives just "a", while "a#b" stays one word.
    if (c == '#' && !inWord) {
      break;
    }
    inWord = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (inWord) {
    words.push_back(std::move(word));
  }
  return words;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isSetting(std::string_view word) {
  const auto equals = word.find('=');
  // A slash before the "=" makes the word a path, so "/opt/a=b" is a program and "A=/x" a setting.
  // Without a slash find gives npos, which is greater than the index of the "=". A word starting
  // with "=" has no name and is no setting.
  return equals != std::string_view::npos && equals > 0 && word.find('/') > equals;
}

// The program of a command's words: settings and an "env" before it skipped,
// an interpreter replaced by its script. Empty for none.
std::string programOf(const std::vector<std::string> &words) {
  std::size_t at = 0;
  // For "env -i A=1 game" this passes "env", then "-i" because the word before it is env, then
  // "A=1", and stops at index 3.
  while (at < words.size() &&
         (isSetting(words[at]) || baseName(words[at]) == "env" ||
          (at > 0 && baseName(words[at - 1]) == "env" && words[at].starts_with('-')))) {
    ++at;
  }
  if (at == words.size()) {
    return {};
  }
  const std::string_view name = baseName(words[at]);
  if (!process::isScriptInterpreter(name)) {
    return words[at];
  }
  // Given text, a module or its input, the interpreter itself is all there is.
  const std::vector<std::string_view> arguments(words.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                                words.end());
  // No script argument, as in sh -c "echo hi", ends in an empty string, which desktopEntryPrograms
  // and launcherScriptTargets both drop.
  const auto script = process::scriptArgument(name, arguments);
  return script ? std::string(*script) : std::string();
}

// The desktop entry format's escapes of a value: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out.push_back(next == 's'   ? ' '
                    : next == 'n' ? '\n'
                    : next == 't' ? '\t'
                    : next == 'r' ? '\r'
                                  : next);
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

} // namespace

std::vector<std::string> desktopEntryPrograms(std::string_view entry) {
  std::vector<std::string> programs;
  const auto add = [&](std::string program) {
    if (!program.empty() &&
        std::find(programs.begin(), programs.end(), program) == programs.end()) {
      programs.push_back(std::move(program));
    }
  };
  bool inMainGroup = false;
  std::string exec;
  std::string tryExec;
  for (const auto line : lines(entry)) {
    if (line.starts_with('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) {
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    std::string_view key = line.substr(0, equals);
    while (key.ends_with(' ')) {
      key.remove_suffix(1);
    }
    std::string_view value = line.substr(equals + 1);
    while (value.starts_with(' ')) {
      value.remove_prefix(1);
    }
    if (key == "Exec") {
      // A later Exec in the main group replaces an earlier one, since programs are added only
      // after the loop.
      exec = unescapeValue(value);
    } else if (key == "TryExec") {
      tryExec = unescapeValue(value);
    }
  }
  add(programOf(splitWords(exec)));
  // Added whole, not split: TryExec is a single path, so its spaces belong to it.
  add(tryExec);
  return programs;
}

std::vector<std::string> launcherScriptTargets(std::string_view script,
                                               std::string_view scriptFolder,
                                               std::size_t maxTargets) {
  std::vector<std::string> targets;
  if (!script.starts_with("#!")) {
    return targets;
  }
  for (std::size_t start = 0; start < script.size() && targets.size() < maxTargets;) {
    auto end = script.find('\n', start);
    if (end == std::string_view::npos) {
      end = script.size();
    }
    std::string_view line = script.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    while (line.starts_with(' ') || line.starts_with('\t')) {
      line.remove_prefix(1);
    }
    if (!line.starts_with("exec ") && !line.starts_with("exec\t")) {
      continue;
    }
    auto words = splitWords(line.substr(5));
    // exec's own options: -a NAME, -c, -l.
    std::size_t at = 0;
    while (at < words.size() && words[at].starts_with('-')) {
      at += words[at] == "-a" ? 2 : 1;
    }
    // With a bare "exec -a", at is 2 but there is only one word, so the count is capped to keep
    // the iterator in range. The options have to go because programOf would take one for the
    // program.
    words.erase(words.begin(),
                words.begin() + static_cast<std::ptrdiff_t>(std::min(at, words.size())));
    std::string program = programOf(words);
    // The longer prefix comes first because "$" matches "${" too. For "${APPDIR}/run" the slash is
    // at 9 and name is "APPDIR}": its last character is left out of the letter check and must be
    // the brace, then "/run" is appended to the folder.
    for (const std::string_view prefix : {"${", "$"}) {
      if (!program.starts_with(prefix)) {
        continue;
      }
      const auto slash = program.find('/');
      const auto name = std::string_view(program).substr(prefix.size(), slash - prefix.size());
      const bool plainName = slash != std::string::npos && !name.empty() &&
                             std::all_of(name.begin(), name.end() - (prefix == "${" ? 1 : 0),
                                         [](char c) {
                                           return (c >= 'A' && c <= 'Z') ||
                                                  (c >= 'a' && c <= 'z') ||
                                                  (c >= '0' && c <= '9') || c == '_';
                                         }) &&
                             (prefix == "$" || name.ends_with('}'));
      program = plainName ? std::string(scriptFolder) + program.substr(slash) : std::string();
      break;
    }
    // A "$" further along is caught here: "$HERE/$NAME" has become the folder plus "/$NAME" and is
    // dropped.
    if (!program.empty() && program.find('$') == std::string::npos &&
        std::find(targets.begin(), targets.end(), program) == targets.end()) {
      targets.push_back(std::move(program));
    }
  }
  return targets;
}

} // namespace qm::platform
