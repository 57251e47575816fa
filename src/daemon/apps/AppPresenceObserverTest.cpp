/*
 * Checks how an executable path is cut down to its bundle and how that bundle's location is
 * judged. Both tests are tables of literal paths, so no file has to exist.
 */
#include "daemon/apps/AppPresenceObserver.h"

#include <gtest/gtest.h>

namespace qm::AppPresenceObserver {
namespace {

// The second row has an app nested in another and doubled slashes: the outer bundle must win, in
// normalised form. Corvanta.APP and the relative path yield nothing.
TEST(AppPresenceObserverTest, BundlePathIsTheOutermostAppFolder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/Applications/Corvanta.app/Contents/MacOS/Corvanta", "/Applications/Corvanta.app"},
      {"//Applications//Corvanta.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner",
       "/Applications/Corvanta.app"},
      {"/usr/bin/quillmarch-app", std::nullopt},
      {"/opt/Corvanta.APP/Contents/MacOS/Corvanta", std::nullopt},
      {"Applications/Corvanta.app/Contents/MacOS/Corvanta", std::nullopt},
  };
  for (const auto &[path, bundle] : cases) {
    EXPECT_EQ(bundlePath(path), bundle) << path;
  }
}

TEST(AppPresenceObserverTest, ReadingsByWhereThePeerRunsFrom) {
  const std::string exe = "/Contents/MacOS/Corvanta";
  // A reading without a path, which is not the same as nullopt: the first means the peer runs from
  // a place that does not count as installed, the second that its path says nothing usable.
  const std::optional<PeerReading> noPath = PeerReading{};
  const std::vector<std::pair<std::string, std::optional<PeerReading>>> cases = {
      {"/Applications/Corvanta.app" + exe, PeerReading{"/Applications/Corvanta.app"}},
      {"/home/ann/Applications/Corvanta.app" + exe,
       PeerReading{"/home/ann/Applications/Corvanta.app"}},
      // Removable media and Downloads: running, but not installed there.
      {"/media/Stick/Corvanta.app" + exe, noPath},
      {"/run/media/ann/Stick/Corvanta.app" + exe, noPath},
      {"/home/ann/Downloads/Corvanta.app" + exe, noPath},
      {"/media/Stick/.Trashes/Corvanta.app" + exe, std::nullopt},
      {"/media/Stick/.Trash-1000/files/Corvanta.app" + exe, std::nullopt},
      {"/home/ann/Downloads/.Trash/Corvanta.app" + exe, std::nullopt},
      {"/home/ann/.local/share/Trash/files/Corvanta.app" + exe, std::nullopt},
      {"/srv/../Applications/Corvanta.app" + exe, std::nullopt},
      {"/usr/bin/quillmarch-app", std::nullopt},
  };
  // The path is printed on failure to name the row.
  for (const auto &[path, reading] : cases) {
    EXPECT_EQ(AppPresenceObserver::reading(path), reading) << path;
  }
}

} // namespace
} // namespace qm::AppPresenceObserver
