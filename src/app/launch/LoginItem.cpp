/*
 * Puts the app among the programs the desktop starts at sign-in, and tells whether the user has
 * switched that off. state() reads the file at path() and lets stateOf() judge its text;
 * registerItem() makes the folder and writes what entryText() builds. The file is their one link:
 * registerItem() does not look at the present entry, so a caller that respects the user's choice
 * asks state() first.
 */
#include "app/launch/LoginItem.h"

#include "base/files/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

namespace qm {

namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// A carriage return counts as blank, so a file with CRLF line ends reads the same; getline has
// already removed the newline.
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Exec quoting of the desktop-entry format: the path in double quotes with
// the four reserved characters escaped, so a path with spaces starts the
// same program.
std::string quotedExec(const std::string &program) {
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// Tries each prefix in turn: /home/u/.config gives /home, /home/u, then /home/u/.config. Every
// part gets a leading slash, so the path has to be absolute.
Status makeFolders(const std::string &path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) {
      continue;
    }
    partial += "/" + part;
    // Most prefixes exist already, so EEXIST is the normal case and leaves the folder's mode as it
    // was.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::error("cannot create " + partial + ": " + std::strerror(errno));
    }
  }
  return Status::ok();
}

} // namespace

LoginItem::LoginItem(std::string autostartFolder, std::string program)
    : folder_(std::move(autostartFolder)), program_(std::move(program)) {}

LoginItem::State LoginItem::stateOf(std::string_view entryText) {
  std::stringstream lines{std::string(entryText)};
  std::string line;
  bool inEntry = false;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (!line.empty() && line.front() == '[') {
      // Another group's header turns this off again, so a Hidden key under an action group does
      // not count.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inEntry || equals == std::string::npos) {
      continue;
    }
    const std::string key = trimmed(line.substr(0, equals));
    const std::string value = trimmed(line.substr(equals + 1));
    // Either key alone switches the entry off, and the first match decides. An entry with neither
    // counts as enabled.
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return State::switchedOff;
    }
  }
  return State::enabled;
}

std::string LoginItem::entryText(const std::string &program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvanta\n"
         "Exec=" +
         quotedExec(program) +
         "\n"
         "Icon=com.corvanta.QuillmarchMac\n"
         "X-GNOME-Autostart-enabled=true\n";
}

LoginItem::State LoginItem::state() const {
  int error = 0;
  const auto text = files::readFile(path(), kMaxEntryBytes, files::Links::follow, &error);
  if (!text) {
    // An entry we cannot read is not ours to replace.
    return error == ENOENT ? State::notRegistered : State::switchedOff;
  }
  return stateOf(*text);
}

Status LoginItem::registerItem() const {
  if (auto made = makeFolders(folder_); !made.isOk()) {
    return made;
  }
  return files::atomicWrite(path(), entryText(program_), 0644);
}

} // namespace qm
