/*
 * Checks how app identity is read, partly by feeding bytes and text straight to the static parsers
 * and partly through files in temporary folders. The property-list tests cover both formats, the
 * size limit and paths that aren't regular files. The desktop-entry tests cover the choice of name
 * and language and then the search through data folders, where order decides. A last test picks
 * the homes of ordinary users out of password-file text.
 */
#include "platform/linux/LinuxBundleInfo.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

std::string xmlPlist(const std::string &body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
         "\n</plist>\n";
}

// Builds the binary form with libplist itself, as a dictionary with a single string in it.
std::string binaryPlist(const std::string &key, const std::string &value) {
  plist_t dict = plist_new_dict();
  // The dictionary takes over the new string node, so freeing the dictionary below frees both.
  plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  char *bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  // Binary lists contain NUL bytes, so the copy goes by length.
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(dict);
  return out;
}

// The "-macos" key wins only while it holds a string: with the integer 7 there, the plain key is
// used. A root that is an array gives nothing, and neither do bytes that start like a binary list
// but break off after the header.
TEST(LinuxBundleInfoTest, ReadsTheIdentifierFromXmlAndBinaryLists) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example.a</string></dict>"),
       "com.example.a"},
      {xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example.a</string>"
                "<key>CFBundleIdentifier-macos</key><string>com.example.mac</string></dict>"),
       "com.example.mac"},
      {xmlPlist("<dict><key>CFBundleIdentifier-macos</key><integer>7</integer>"
                "<key>CFBundleIdentifier</key><string>com.example.a</string></dict>"),
       "com.example.a"},
      {xmlPlist("<dict><key>CFBundleIdentifier</key><integer>7</integer></dict>"), std::nullopt},
      {xmlPlist("<array><string>com.example.a</string></array>"), std::nullopt},
      {binaryPlist("CFBundleIdentifier", "com.example.bin"), "com.example.bin"},
      {"not a property list", std::nullopt},
      {"bplist00\xff\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &[bytes, expected] : cases) {
    EXPECT_EQ(LinuxBundleInfo::bundleIdentifierIn(bytes), expected) << bytes;
  }
}

class LinuxBundleInfoFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test runs side by side apart. Tests in one process share the name, so
    // each has to clear the folder when it ends.
    directory = fs::temp_directory_path() / ("qm-bundle-" + std::to_string(::getpid()));
    fs::create_directories(directory);
  }
  void TearDown() override { fs::remove_all(directory); }

  fs::path write(const std::string &name, const std::string &bytes) {
    const fs::path path = directory / name;
    // Binary mode and the immediate close leave exactly these bytes on disk when the path is
    // returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Built from the environment, which doesn't matter here: the tests of this fixture pass full
  // paths and never search the data folders.
  LinuxBundleInfo info;
  fs::path directory;
};

TEST_F(LinuxBundleInfoFileTest, ReadsRegularFilesUpToOneMebibyte) {
  const std::string list =
      xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example.a</string></dict>");
  const auto read = info.readBundleIdentifier(write("Info.plist", list));
  EXPECT_EQ(read.id, "com.example.a");
  ASSERT_TRUE(read.before);
  EXPECT_EQ(read.before, read.after);
  // The stamp taken by path must equal the one taken through the descriptor, or a caller comparing
  // the two would see a change where there was none.
  EXPECT_EQ(info.regularFileStamp((directory / "Info.plist").string()), read.before);

  // Padded with whitespace after the closing tag to the exact sizes.
  const std::size_t limit = LinuxBundleInfo::maxPlistBytes;
  // Whitespace after the closing tag keeps the list valid, so at exactly 1048576 bytes only the
  // limit could refuse it.
  const auto atLimit = write("limit.plist", list + std::string(limit - list.size(), ' '));
  EXPECT_EQ(info.readBundleIdentifier(atLimit).id, "com.example.a");
  // One byte more is refused before the first stamp is taken, which is why that stamp is missing
  // too.
  const auto over = write("over.plist", list + std::string(limit + 1 - list.size(), ' '));
  const auto overRead = info.readBundleIdentifier(over);
  EXPECT_FALSE(overRead.id);
  EXPECT_FALSE(overRead.before);
}

// The link leads to a valid list, so an id would show that it was followed. The FIFO has no
// writer: a blocking open would hang the test instead of failing it.
TEST_F(LinuxBundleInfoFileTest, RefusesLinksFifosAndDirectories) {
  const auto target = write("target.plist", xmlPlist("<dict><key>CFBundleIdentifier</key>"
                                                     "<string>com.example.a</string></dict>"));
  fs::create_symlink(target, directory / "link.plist");
  ASSERT_EQ(::mkfifo((directory / "fifo.plist").c_str(), 0600), 0);
  fs::create_directory(directory / "dir.plist");
  for (const char *name : {"link.plist", "fifo.plist", "dir.plist", "missing.plist"}) {
    const auto read = info.readBundleIdentifier((directory / name).string());
    EXPECT_FALSE(read.id) << name;
    EXPECT_FALSE(read.stampsTrustworthy) << name;
  }
  // Here stat alone sees that it is a FIFO; nothing is opened.
  EXPECT_FALSE(info.regularFileStamp((directory / "fifo.plist").string()));
  EXPECT_TRUE(info.isDirectory((directory / "dir.plist").string()));
  EXPECT_FALSE(info.isDirectory(target.string()));
}

} // namespace
} // namespace qm::platform

namespace qm::platform {
namespace {

// No languages are passed, so localised names are never chosen. The second case combines CRLF line
// ends, a localised name ahead of the plain one and spaces around the equals sign; in the third,
// an action group with its own name comes first.
TEST(LinuxBundleInfoDesktopEntry, NameOfTheMainGroupOnly) {
  struct Case {
    const char *entry;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nName=Firefox\nName[de]=Feuerfuchs\n", "Firefox"},
      {"[Desktop Entry]\r\nName[de]=Feuerfuchs\r\nName = Web Browser\r\n", "Web Browser"},
      {"[Desktop Action new]\nName=New Window\n[Desktop Entry]\nName=Mail\n", "Mail"},
      {"[Desktop Entry]\nNameX=No\nGenericName=Browser\n", std::nullopt},
      {"[Desktop Entry]\nName=\n", std::nullopt},
      {"Name=Outside\n", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LinuxBundleInfo::desktopEntryNameIn(c.entry), c.expected) << c.entry;
  }
}

// In the first case "de" stands fourth in the list and is still the best match, because the entry
// has none of the three before it. For French the empty name is skipped, and German, next in the
// list, is used.
TEST(LinuxBundleInfoDesktopEntry, NameInTheUsersFirstLanguageTheEntryHas) {
  const std::string entry = "[Desktop Entry]\nName=Maps\nName[de]=Karten\nName[pt_BR]=Mapas\n"
                            "Name[fr]=\n[Desktop Action x]\nName[nl]=Kaarten\n";
  struct Case {
    std::vector<std::string> languages;
    std::string expected;
  };
  const Case cases[] = {
      {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, "Karten"},
      {{"pt_BR", "pt", "de"}, "Mapas"},
      {{"fr_FR", "fr", "de"}, "Karten"}, // an empty name is none
      {{"nl_NL", "nl"}, "Maps"},         // only the main group counts
      {{}, "Maps"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LinuxBundleInfo::desktopEntryNameIn(entry, c.languages), c.expected)
        << c.languages.size();
  }
  // Even a match in the preferred language counts for nothing when the group has no plain name.
  EXPECT_EQ(LinuxBundleInfo::desktopEntryNameIn("[Desktop Entry]\nName[de]=Nur\n", {"de"}),
            std::nullopt)
      << "an entry needs its plain name";
}

TEST(LinuxBundleInfoDesktopEntry, FindsEntriesInDataFoldersAndAppFolders) {
  const fs::path root = fs::temp_directory_path() / ("qm-desktop-" + std::to_string(::getpid()));
  fs::create_directories(root / "home/applications");
  fs::create_directories(root / "share/applications");
  fs::create_directories(root / "Applications/Notes.app");
  fs::create_directories(root / "Applications/plain-folder");
  std::ofstream(root / "share/applications/org.gnome.Maps.desktop")
      << "[Desktop Entry]\nName=Maps\n";
  std::ofstream(root / "share/applications/spotify_spotify.desktop")
      << "[Desktop Entry]\nName=Spotify\n";
  std::ofstream(root / "home/applications/org.gnome.Maps.desktop")
      << "[Desktop Entry]\nName=My Maps\n";
  // Lies exactly where "../../secret" would lead from home/applications, so the id has to be
  // refused for the lookup below to find nothing.
  std::ofstream(root / "secret.desktop") << "[Desktop Entry]\nName=Secret\n";

  const LinuxBundleInfo info({(root / "home").string(), (root / "share").string()});
  // Both folders have this entry; home is listed first and wins.
  EXPECT_EQ(info.desktopEntryName("org.gnome.Maps"), "My Maps");
  // Found only in the second folder and only under the doubled Snap name.
  EXPECT_EQ(info.desktopEntryName("spotify"), "Spotify");
  EXPECT_EQ(info.desktopEntryName("missing"), std::nullopt);
  EXPECT_EQ(info.desktopEntryName("../../secret"), std::nullopt);
  EXPECT_EQ(info.desktopEntryName(".hidden"), std::nullopt);
  // The other folder lacks the ".app" ending and is left out.
  EXPECT_EQ(info.appFoldersIn((root / "Applications").string()),
            (std::vector<std::string>{(root / "Applications/Notes.app").string()}));
  fs::remove_all(root);
}

} // namespace
} // namespace qm::platform

namespace qm::platform {
namespace {

// Root and nobody fall outside the range of ordinary uids. The other lines left out have a uid
// that is no number, a home that isn't absolute, or too few fields. The homes come back in the
// order of the text.
TEST(LinuxBundleInfoTest, LocalUserHomesAreThoseOfOrdinaryUsers) {
  const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n"
                             "ann:x:1000:1000:Ann,,,:/home/ann:/bin/bash\n"
                             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                             "bob:x:1001:1001::/srv/bob:/bin/sh\n"
                             "broken:x:10x1:1:::\n"
                             "rel:x:1002:1002::relative:/bin/sh\n"
                             "short:x:1003";
  EXPECT_EQ(LinuxBundleInfo::localUserHomes(passwd),
            (std::vector<std::string>{"/home/ann", "/srv/bob"}));
}

} // namespace
} // namespace qm::platform
