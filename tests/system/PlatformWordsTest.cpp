// Every text the programs ship, in every language, names this platform's
// things: no "Mac", "macOS", "Finder", "System Settings", "Login Items", disk
// image, keychain, launchd and its plists, code signatures and their status
// numbers, the settings app's links or "the Applications folder". Menus,
// alerts, notices and log lines are all quoted texts of the sources. Keys,
// file names and wire values are not texts a person reads and keep their
// names ("QuillmarchMac", "Contents/MacOS", "macos", "/Applications").

#include "app/notifications/MacAppStrings.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;

const std::regex &platformWords() {
  static const std::regex words(
      R"(\bMac\b|macOS|Finder|System Settings|Login Items|disk image|Systemeinstellungen|)"
      R"([Kk]eychain|launchd|launchctl|LaunchDaemon|LaunchAgent|(^|[ "(])plists?\b|[Cc]ode.signature|)"
      R"(\bSec[A-Z][A-Za-z]+|\(-670\d\d\)|x-apple|systempreferences|booted out|\bbootout\b|)"
      R"(Applications folder|Show Applications|\b(in|to|into) Applications\b)");
  return words;
}

// Names of other systems' apps and hardware, matched against what a machine
// reports, not shown as the app's own words.
const std::set<std::string> kIdentityTables = {
    "src/daemon/apps/AppKillEnforcer.cpp",    // system apps never killed, by name
    "src/app/device-setup/DeviceIdentity.cpp" // hardware model names, as the firmware reports
};

bool isShippedSource(const fs::path &path) {
  const std::string name = path.filename().string();
  const std::string text = path.string();
  return (name.ends_with(".cpp") || name.ends_with(".h") || name.ends_with(".desktop") ||
          name.ends_with(".policy")) &&
         !name.ends_with("Test.cpp") && !name.ends_with("Fuzz.cpp") &&
         text.find("/fakes/") == std::string::npos && text.find("TestFixture") == std::string::npos;
}

// The quoted texts of one source file, with the line each starts on; with
// `unquotedTexts`, also the lines of a desktop entry or policy file.
std::vector<std::pair<int, std::string>> quotedTexts(const std::string &source,
                                                     bool unquotedTexts) {
  std::vector<std::pair<int, std::string>> texts;
  static const std::regex quoted(R"re("(?:[^"\\\n]|\\.)*")re");
  std::istringstream lines(source);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // A comment is the developer's, not a text the program shows.
    const auto trimmed = line.find_first_not_of(" \t");
    if (trimmed != std::string::npos &&
        (line.compare(trimmed, 2, "//") == 0 || line.compare(trimmed, 1, "#") == 0 ||
         line.compare(trimmed, 1, "*") == 0)) {
      continue;
    }
    for (auto it = std::sregex_iterator(line.begin(), line.end(), quoted);
         it != std::sregex_iterator(); ++it) {
      texts.emplace_back(number, it->str());
    }
    // Desktop entries and policy files hold their texts unquoted.
    if (unquotedTexts &&
        (line.find('=') != std::string::npos || line.find("<message") != std::string::npos ||
         line.find("<description") != std::string::npos)) {
      if (line.find('"') == std::string::npos) {
        texts.emplace_back(number, line);
      }
    }
  }
  return texts;
}

// The words caught, and the names that stay.
TEST(PlatformWordsTest, TheWordsAreCaughtAndKeysAreNot) {
  for (const char *text :
       {"Install Corvanta in Applications", "this computer's Applications folder",
        "Show Applications", "[LockIn] keychain read failed", "exiting for launchd restart",
        "verify: plist present", "R4: the LaunchDaemon plist could not be removed",
        "failed code-signature check (-67050)",
        "x-apple.systempreferences:com.apple.Notifications-Settings.extension",
        "SecCodeCopyGuestWithAttributes failed", "R1: unit booted out"}) {
    EXPECT_TRUE(std::regex_search(std::string(text), platformWords())) << text;
  }
  for (const char *text :
       {"com.corvanta.QuillmarchMac", "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app",
        "Install Corvanta in /Applications", "Info.plist", "[LockIn] keyring read failed",
        "a program that is not the installed one", "macos"}) {
    EXPECT_FALSE(std::regex_search(std::string(text), platformWords())) << text;
  }
}

TEST(PlatformWordsTest, NoShippedTextNamesTheMacPlatform) {
  const fs::path root = QM_SOURCE_DIR;
  std::size_t files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(root / "src")) {
    if (!entry.is_regular_file() || !isShippedSource(entry.path())) {
      continue;
    }
    const std::string relative = fs::relative(entry.path(), root).string();
    if (kIdentityTables.contains(relative)) {
      continue;
    }
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), {});
    const std::string name = entry.path().filename().string();
    const bool unquoted = name.ends_with(".desktop") || name.ends_with(".policy");
    for (const auto &[line, text] : quotedTexts(source, unquoted)) {
      EXPECT_FALSE(std::regex_search(text, platformWords()))
          << relative << ":" << line << ": " << text;
    }
  }
  EXPECT_GT(files, 100U);
}

TEST(PlatformWordsTest, NoNoticeInAnyLanguageNamesTheMacPlatform) {
  using Key = MacAppStrings::Key;
  for (std::size_t key = 0; key < MacAppStrings::kKeyCount; ++key) {
    for (const auto locale :
         {MacAppStrings::Locale::en, MacAppStrings::Locale::zhHans, MacAppStrings::Locale::es}) {
      const std::string text = MacAppStrings::text(static_cast<Key>(key), locale);
      EXPECT_FALSE(std::regex_search(text, platformWords())) << text;
      EXPECT_EQ(text.find("Chrome"), std::string::npos) << text;
    }
  }
}

} // namespace
} // namespace qm
