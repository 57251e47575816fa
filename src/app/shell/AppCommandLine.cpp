/*
 * Sorts the command line into an answer to give here or nothing, which lets the start go on.
 * cli::standardAnswer is asked first; after that each argument up to "--" must be one of the app's
 * links, a listed flag, or a listed value option with its value. The first argument that fits none
 * of these becomes a usage error, so a toolkit option has to be in the tables below to get
 * through.
 */
#include "app/shell/AppCommandLine.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qm::AppCommandLine {

namespace {

// The toolkit's own options, which it still reads: GTK's and GApplication's.
constexpr std::array<std::string_view, 4> toolkitValueOptions = {"--class", "--name", "--display",
                                                                 "--gtk-module"};
constexpr std::array<std::string_view, 5> toolkitFlags = {"--g-fatal-warnings",
                                                          "--gapplication-service", "--help-all",
                                                          "--help-gtk", "--help-gapplication"};

bool isOneOf(std::string_view argument, const auto &names) {
  return std::find(names.begin(), names.end(), argument) != names.end();
}

bool isValueOptionWithValue(std::string_view argument) {
  const auto equals = argument.find('=');
  // The whole name before the '=' must match: "--display=:1" yields "--display" and passes,
  // "--displays=:1" yields "--displays" and does not.
  return equals != std::string_view::npos &&
         isOneOf(argument.substr(0, equals), toolkitValueOptions);
}

// A link of the app's own scheme; an unknown one of them is still taken (and
// logged as ignored), but a file or another scheme's link is not the app's.
bool isOwnLink(std::string_view argument) {
  constexpr std::string_view scheme = "corvanta:";
  // The length is tested first because std::equal reads as many characters of the argument as the
  // scheme has.
  return argument.size() >= scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), argument.begin(), [](char a, char b) {
           // Only the argument is lowered, so the scheme above must stay in lower case. The cast
           // is needed because std::tolower is undefined for negative char values.
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

} // namespace

const cli::Program program{
    "quillmarch-app",
    "Corvanta, Quillmarch's desktop app: its status-area (tray) item shows the blocking state "
    "and balance, its window the web app, and it sets up the device.",
    "[GTK options] [corvanta://open/device-setup]",
    "Start it from the applications menu, at login, or as\n"
    "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app (linked as\n"
    "/usr/local/bin/quillmarch-app); it runs only from /Applications. One instance runs\n"
    "per user: a second start, or a corvanta:// link, goes to the running one.\n"
    "GTK's options (--display=DISPLAY and the others --help-gtk lists) are taken.",
    "  /Applications/Corvanta.app/     the app\n"
    "  /usr/share/applications/com.corvanta.QuillmarchMac.desktop  its desktop entry\n"
    "  ~/.config/autostart/           its login item, when it starts at login\n"
    "  /var/run/com.corvanta.daemon.sock  the blocking service it talks to",
    "  0   quit\n"
    "  64  started wrongly"};

std::optional<cli::Answer> parse(const std::vector<std::string> &arguments) {
  // Cut here so that {"--", "--version"} is not answered as a version request.
  const auto end = std::find(arguments.begin(), arguments.end(), "--");
  if (auto answer = cli::standardAnswer(program, {arguments.begin(), end})) {
    return answer;
  }
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string &argument = arguments[index];
    if (argument == "--") {
      break;
    }
    // A lone "-" is not an option, nor is it a link, so it ends as a usage error.
    const bool option = argument.size() > 1 && argument[0] == '-';
    if (!option && isOwnLink(argument)) {
      continue;
    }
    if (option && (isOneOf(argument, toolkitFlags) || isValueOptionWithValue(argument))) {
      continue;
    }
    // The next argument is taken as the value without being examined. "--display" in last place
    // has none and falls through to the usage error.
    if (isOneOf(argument, toolkitValueOptions) && index + 1 < arguments.size()) {
      ++index;
      continue;
    }
    return cli::usageError(program, argument);
  }
  return std::nullopt;
}

} // namespace qm::AppCommandLine
