#include "app/window/DesktopAppPicker.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(DesktopAppPicker, AppIdentityIsTheDesktopFileId) {
  const std::pair<const char *, const char *> cases[] = {
      {"org.gnome.Maps.desktop", "org.gnome.Maps"},
      {"spotify_spotify.desktop", "spotify"},     // a Snap
      {"code_code-url.desktop", "code_code-url"}, // a Snap's second entry keeps its name
      {"firefox-esr.desktop", "firefox-esr"},
      {"plain", "plain"},
  };
  for (const auto &[id, identity] : cases) {
    EXPECT_EQ(DesktopAppPicker::appIdentity(id), identity) << id;
  }
}

} // namespace
} // namespace qm
