/*
 * Pins the exact paths a removal works on, for both flavours, and which accounts count as people.
 * The paths are spelled out as literals, so a change to a suffix, a folder or the order of a list
 * fails here. The account test runs on a fake user database and a fake list of directories, so the
 * machine's own users don't matter.
 */
#include "daemon/removal/RemovalManifest.h"

#include "daemon/removal/RemovalUser.h"
#include "platform/fakes/FakeUsers.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(RemovalManifestTest, PathsOfEachFlavour) {
  const RemovalManifest prod{DaemonMode::prod};
  const RemovalManifest dev{DaemonMode::dev};
  EXPECT_EQ(prod.lockPath(), "/Library/Application Support/Quillmarch.removal.lock");
  EXPECT_EQ(dev.markerPath(), "/Library/Application Support/Quillmarch.dev.removing");
  EXPECT_EQ(prod.socketPath(), "/var/run/com.corvanta.daemon.sock");
  EXPECT_EQ(dev.rotatedLogPath(), "/var/log/quillmarch-daemon.dev.log.1");
  EXPECT_EQ(dev.programPath(), "/Library/PrivilegedHelperTools/com.corvanta.daemon.dev");
  EXPECT_EQ(prod.unitFilePath(), "/etc/systemd/system/com.corvanta.daemon.service");
  EXPECT_EQ(prod.otherUnitFilePath(), "/etc/systemd/system/com.corvanta.daemon.dev.service");
  // Compared with prod's own answer instead of a literal: what dev calls the other unit must be
  // the very file prod calls its own.
  EXPECT_EQ(dev.otherUnitFilePath(), prod.unitFilePath());
}

TEST(RemovalManifestTest, PerUserItemsKeepSharedOnesWhenTheOtherFlavourIsInstalled) {
  const RemovalManifest dev{DaemonMode::dev};
  using Items = std::vector<RemovalManifest::Item>;
  const std::string sounds = "/home/ana/.local/share/sounds/";
  const RemovalManifest::Item login{
      "login-item", "/home/ana/.config/autostart/com.corvanta.QuillmarchMac.dev.desktop"};
  // With sharing refused only the login item is left, since its file name carries the flavour's
  // suffix and the sound names don't.
  EXPECT_EQ(dev.perUserFiles("/home/ana", false), Items{login});
  EXPECT_EQ(dev.perUserFiles("/home/ana", true),
            (Items{{"sounds", sounds + "corvanta-gain.oga"},
                   {"sounds", sounds + "corvanta-loss.oga"},
                   {"sounds", sounds + "corvanta-reblock.oga"},
                   {"sounds", sounds + "corvanta-signature.oga"},
                   login}));
  const Items own = {{"data", "/home/ana/.local/share/com.corvanta.QuillmarchMac.dev"},
                     {"caches", "/home/ana/.cache/com.corvanta.QuillmarchMac.dev"},
                     {"settings", "/home/ana/.config/com.corvanta.QuillmarchMac.dev"}};
  EXPECT_EQ(dev.perUserDirs("/home/ana", false), own);
  // Vector equality checks order too, so the shared folders must follow the flavour's own three.
  auto all = own;
  all.push_back(
      {"group-container", "/home/ana/Library/Group Containers/group.com.corvanta.shared"});
  // The web view's storage, named after the program both flavours share.
  all.push_back({"web-view-data", "/home/ana/.local/share/quillmarch-app"});
  all.push_back({"web-view-cache", "/home/ana/.cache/quillmarch-app"});
  EXPECT_EQ(dev.perUserDirs("/home/ana", true), all);
}

TEST(RemovalUserTest, PeopleAreUsersWithAHomeUnderHome) {
  platform::FakeUsers users;
  // Most rows break one condition: root and outside live outside /home, system has a uid just
  // below 1000, _hidden starts with an underscore, again repeats ana's uid, and nobody has uid
  // 65534. Only ana and bo are expected back.
  users.database = {
      {"root", 0, "/root"},
      {"ana", 1000, "/home/ana"},
      {"system", 999, "/home/system"},
      {"outside", 1001, "/srv/outside"},
      {"_hidden", 1002, "/home/_hidden"},
      {"gone", 1003, "/home/gone"},
      {"again", 1000, "/home/again"},
      {"nobody", 65534, "/home/nobody"},
      {"bo", 1004, "/home/bo"},
  };
  // The home of gone is left out on purpose, which makes it an account whose folder doesn't exist.
  users.directories = {"/root",         "/home/ana",   "/home/system", "/srv/outside",
                       "/home/_hidden", "/home/again", "/home/nobody", "/home/bo"};
  EXPECT_EQ(RemovalUser::all(users),
            (std::vector<RemovalUser>{{"ana", 1000, "/home/ana"}, {"bo", 1004, "/home/bo"}}));
}

} // namespace
} // namespace qm
