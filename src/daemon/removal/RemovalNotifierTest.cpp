/*
 * Checks the notice functions by what they return; no notification is posted. Duration, text and
 * command tests use literal input, a fake user database answers the console and password lookups,
 * and the tests that need files write them to a temporary home owned by the user running the test.
 * Expected texts are spelled out, so a change of wording has to be made here too.
 */
#include "daemon/removal/RemovalNotifier.h"

#include "daemon/removal/RemovalTestDir.h"
#include "platform/fakes/FakeUsers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using DaemonStrings::Locale;
using RemovalNotifier::Kind;
using RemovalNotifier::Origin;

// The borders matter most: 60 s is still one minute, 3600 s is 60 minutes and 86400 s is 24 hours,
// while one second more moves each to the next step. 86401 * 3 s is just over 3 days and rounds up
// to 4.
TEST(RemovalNotifierTest, DurationsRoundUpThroughMinutesHoursAndDays) {
  const struct {
    double seconds;
    Locale locale;
    const char *text;
  } cases[] = {
      {0, Locale::en, "1 minute"},
      {-5, Locale::en, "1 minute"},
      {std::numeric_limits<double>::quiet_NaN(), Locale::en, "1 minute"},
      {std::numeric_limits<double>::infinity(), Locale::en, "1 minute"},
      {59, Locale::en, "1 minute"},
      {60, Locale::en, "1 minute"},
      {61, Locale::en, "2 minutes"},
      {3600, Locale::en, "60 minutes"},
      {3601, Locale::en, "2 hours"},
      {86400, Locale::en, "24 hours"},
      {86401, Locale::en, "2 days"},
      {90000, Locale::en, "2 days"},
      {3600, Locale::zhHans, "60 分钟"},
      {7200, Locale::es, "2 horas"},
      {86401 * 3, Locale::es, "4 días"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(RemovalNotifier::formatDuration(c.seconds, c.locale), c.text) << c.seconds;
  }
}

// The queued notice appears with both origins, since its body depends on the origin; the other
// kinds ignore it.
TEST(RemovalNotifierTest, RendersEveryKind) {
  const auto queuedZh =
      RemovalNotifier::render(Kind::queuedNotice(Origin::inApp, 3600), Locale::zhHans);
  EXPECT_EQ(queuedZh.title, "柯梵已被移除");
  EXPECT_EQ(queuedZh.subtitle, "你的拦截暂时保持生效");
  EXPECT_EQ(queuedZh.body, "你已安排卸载。在冷却期结束前（约 60 分钟），此电脑"
                           "上已拦截的应用和网站会继续被拦截。如果你使用其浏览器"
                           "扩展，也请将其移除。");

  const auto missing =
      RemovalNotifier::render(Kind::queuedNotice(Origin::appMissing, 90000), Locale::en);
  // 90000 s is 25 hours, beyond the limit of 24, so the duration reads 2 days.
  EXPECT_NE(missing.body.find("(about 2 days). Reinstall Corvanta"), std::string::npos);

  EXPECT_EQ(
      RemovalNotifier::render({Kind::blockingOff}, Locale::es),
      (RemovalNotifier::Rendered{
          "Se eliminó Corvanta", "El bloqueo está desactivado",
          "Corvanta dejó de bloquear en este equipo. Si usas su extensión del navegador, quítala "
          "del navegador."}));
  EXPECT_EQ(RemovalNotifier::render({Kind::cannotQueue}, Locale::en),
            (RemovalNotifier::Rendered{
                "Blocking is still on", "",
                "To stop blocking on this computer, reinstall Corvanta and sign in."}));
  EXPECT_EQ(RemovalNotifier::render({Kind::completion}, Locale::en).title,
            "Corvanta's blocking service was removed");
  EXPECT_EQ(DaemonStrings::rawValue(DaemonStrings::Key::queuedTitle),
            "macUninstall.notice.queuedTitle");
  // An argument that the text has no placeholder for is ignored, and a placeholder without an
  // argument stays visible.
  EXPECT_EQ(DaemonStrings::text(DaemonStrings::Key::durationDays, Locale::en, {{"other", "x"}}),
            "{{count}} days");
}

TEST(RemovalNotifierTest, PostingCommandCarriesTextsOnlyAsArguments) {
  const RemovalNotifier::ConsoleUser user{"ana", 1000, "/home/ana"};
  const std::vector<std::string> head = {"/usr/sbin/runuser",
                                         "-u",
                                         "ana",
                                         "--",
                                         "/usr/bin/env",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                         "XDG_RUNTIME_DIR=/run/user/1000",
                                         "/usr/bin/notify-send",
                                         "--app-name=Corvanta"};
  auto expected = head;
  // The body starts with a dash and holds shell syntax; it has to arrive unchanged as one element
  // after "--".
  expected.insert(expected.end(), {"--", "Title", "-body; $(rm -rf /)"});
  EXPECT_EQ(RemovalNotifier::argv({"Title", "", "-body; $(rm -rf /)"}, user, false), expected);

  // The sound hint must stand before "--", since notify-send would take it for text after that,
  // and the subtitle becomes the first line of the body.
  expected = head;
  expected.insert(expected.end(),
                  {"--hint=string:sound-file:/home/ana/.local/share/sounds/corvanta-signature.oga",
                   "--", "Title", "Sub\nBody"});
  EXPECT_EQ(RemovalNotifier::argv({"Title", "Sub", "Body"}, user, true), expected);
}

// The first entry that fits a notice language wins: pt-BR is passed over for es-MX. Script and
// region need not match, so zh-Hant-TW gives zhHans; outer whitespace and an underscore are
// tolerated, and a list without a match ends in English.
TEST(RemovalNotifierTest, ResolvesTheNoticeLanguageFromPreferenceLists) {
  const struct {
    std::vector<std::string> prefs;
    Locale expected;
  } cases[] = {
      {{"zh-Hant-TW", "en"}, Locale::zhHans},
      {{"pt-BR", "es-MX"}, Locale::es},
      {{" en_US\t"}, Locale::en},
      {{"é", "es"}, Locale::es},
      {{"fr", "de"}, Locale::en},
      {{}, Locale::en},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(RemovalNotifier::locale(c.prefs), c.expected) << ::testing::PrintToString(c.prefs);
  }
}

TEST(RemovalNotifierTest, NoticeLanguageOfAUserPrefersTheAppChoiceTheUserOwns) {
  // Files written by the test belong to the effective user, so this uid passes the owner check and
  // me + 1 plays the foreign owner.
  const auto me = static_cast<std::uint32_t>(::geteuid());
  const struct {
    const char *name;
    const char *appDefaults; // nullptr: no file
    std::optional<std::uint32_t> uid;
    const char *userLocale;
    Locale expected;
  } cases[] = {
      {"app choice wins", R"({"corvantaAppLanguage":"es"})", me, "LANGUAGE=zh_CN\nLANG=zh_CN.UTF-8",
       Locale::es},
      {"unknown choice ignored", R"({"corvantaAppLanguage":"fr"})", me, "LANG=zh_TW.UTF-8",
       Locale::zhHans},
      {"foreign owner ignored", R"({"corvantaAppLanguage":"es"})", me + 1, "LANG=\"en_GB.UTF-8\"",
       Locale::en},
      {"no uid skips the app", R"({"corvantaAppLanguage":"es"})", std::nullopt, "LANG=zh_CN",
       Locale::zhHans},
      {"malformed defaults", "{not json", me, "LANG=es_MX.UTF-8@x", Locale::es},
      {"system settings when the user has none", nullptr, me, "", Locale::es},
      {"user settings without a language", nullptr, me, "LANG=C.UTF-8", Locale::en},
  };
  for (const auto &c : cases) {
    RemovalTestDir home;
    if (c.appDefaults) {
      home.write(".config/com.corvanta.QuillmarchMac/defaults.json", c.appDefaults);
    }
    // An empty text still creates the file, but without settings, which sends the search on to the
    // system's files.
    home.write(".config/locale.conf", c.userLocale);
    // Spanish here reveals when the system file is used: the C.UTF-8 case expects English, so
    // there the user's file alone has decided.
    const std::string system = home.write("system-locale", "LANG=es_ES.UTF-8");
    // The absent file stands first to show that a missing one is passed over and the next is read.
    const auto chosen = RemovalNotifier::locale(home.path(), c.uid, "com.corvanta.QuillmarchMac",
                                                {home.path() + "/absent", system});
    EXPECT_EQ(chosen, c.expected) << c.name;
  }
}

TEST(RemovalNotifierTest, BoundedReaderRefusesLinksFoldersForeignOwnersAndOversizedFiles) {
  RemovalTestDir dir;
  const auto me = static_cast<uid_t>(::geteuid());
  const std::string exact = dir.write("exact", std::string(16, 'x'));
  const std::string empty = dir.write("empty", "");
  // The link's target is readable by its own path, so only the link can cause the refusal.
  fs::create_symlink(exact, dir.path() + "/link");
  fs::create_directory(dir.path() + "/folder");
  const struct {
    std::string path;
    std::optional<uid_t> owner;
    std::optional<std::string> expected;
  } cases[] = {
      {exact, std::nullopt, std::string(16, 'x')},
      {exact, me, std::string(16, 'x')},
      {exact, me + 1, std::nullopt},
      {empty, std::nullopt, std::string()},
      {dir.path() + "/link", std::nullopt, std::nullopt},
      {dir.path() + "/folder", std::nullopt, std::nullopt},
      {dir.path() + "/absent", std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(RemovalNotifier::readBoundedRegularFile(c.path, 16, c.owner), c.expected) << c.path;
  }
  // One byte below the file's size: the content is refused, not cut to 15 bytes.
  EXPECT_EQ(RemovalNotifier::readBoundedRegularFile(exact, 15, std::nullopt), std::nullopt);
}

TEST(RemovalNotifierTest, ConsoleUserIsAPersonTheDatabaseKnows) {
  platform::FakeUsers users;
  // Uid 1001 is known but has no name, 1002 is absent and 0 is root; the cases below refuse each
  // for a different reason.
  users.database = {{"root", 0, "/root"}, {"ana", 1000, "/home/ana"}, {"", 1001, "/home/x"}};
  const struct {
    std::optional<std::uint32_t> console;
    std::optional<RemovalNotifier::ConsoleUser> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {1001, std::nullopt},
      {1002, std::nullopt},
      {1000, RemovalNotifier::ConsoleUser{"ana", 1000, "/home/ana"}},
  };
  for (const auto &c : cases) {
    users.console = c.console;
    EXPECT_EQ(RemovalNotifier::consoleUser(users), c.expected);
  }
}

TEST(RemovalNotifierTest, SoundIsPresentOnlyWithItsFile) {
  RemovalTestDir home;
  EXPECT_FALSE(RemovalNotifier::hasSound(home.path()));
  // Four bytes are enough: only the file's presence is looked at, not whether it holds playable
  // sound.
  home.write(".local/share/sounds/corvanta-signature.oga", "OggS");
  EXPECT_TRUE(RemovalNotifier::hasSound(home.path()));
}

} // namespace
} // namespace qm
