#include "app/shell/AppCommandLine.h"

#include <algorithm>
#include <array>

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
  return equals != std::string_view::npos &&
         isOneOf(argument.substr(0, equals), toolkitValueOptions);
}

} // namespace

const cli::Program program{
    "quillmarch-app",
    "Corvanta, Quillmarch's menu-bar app: the blocking state and balance in the status area, "
    "the web app in its window, and the device's setup.",
    "[GTK options] [corvanta://open/device-setup]",
    "Start it from the applications menu, at login, or as\n"
    "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app (linked as\n"
    "/usr/local/bin/quillmarch-app); it runs only from /Applications. One instance runs\n"
    "per user: a second start, or a corvanta:// link, goes to the running one.\n"
    "GTK's options (--display=DISPLAY and the others --help-gtk lists) are taken."};

std::optional<cli::Answer> parse(const std::vector<std::string> &arguments) {
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string &argument = arguments[index];
    if (argument == "--") {
      break;
    }
    if (argument == "--help" || argument == "-h") {
      return cli::help(program);
    }
    if (argument == "--version") {
      return cli::version(program);
    }
    const bool option = argument.size() > 1 && argument[0] == '-';
    if (!option || isOneOf(argument, toolkitFlags) || isValueOptionWithValue(argument)) {
      continue;
    }
    if (isOneOf(argument, toolkitValueOptions) && index + 1 < arguments.size()) {
      ++index;
      continue;
    }
    return cli::usageError(program, argument);
  }
  return std::nullopt;
}

} // namespace qm::AppCommandLine
