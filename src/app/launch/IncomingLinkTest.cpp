#include "app/launch/IncomingLink.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(IncomingLinkTest, RecognisesTheDeviceSetupLinkAndNamesTheOthersForTheLog) {
  struct Case {
    const char *url;
    bool deviceSetup;
    const char *scheme; // as the log of an ignored link names them
    const char *host;
  };
  const Case cases[] = {
      {"corvanta://open/device-setup", true, "corvanta", "open"},
      {"CORVANTA://OPEN/device-setup", true, "corvanta", "OPEN"},
      {"corvanta://open/device-setup/", true, "corvanta", "open"},
      {"corvanta://open/device-setup?from=mail#top", true, "corvanta", "open"},
      {"corvanta://open/device-setup//", false, "corvanta", "open"},
      {"corvanta://open/DEVICE-SETUP", false, "corvanta", "open"},
      {"corvanta://user@open/device-setup", false, "corvanta", "open"},
      {"corvanta://user:secret@open/device-setup", false, "corvanta", "open"},
      {"corvanta://open:8080/device-setup", false, "corvanta", "open"},
      {"corvanta://other/device-setup", false, "corvanta", "other"},
      {"corvanta://settings/x", false, "corvanta", "settings"},
      {"corvanta:open/device-setup", false, "corvanta", "nil"},
      {"https://open/device-setup", false, "https", "open"},
      {"corvanta://open", false, "corvanta", "open"},
      {"mailto:someone", false, "mailto", "nil"},
      {"", false, "nil", "nil"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    const auto link = IncomingLink::classify(c.url);
    EXPECT_EQ(link.isDeviceSetup, c.deviceSetup);
    if (!link.isDeviceSetup) {
      EXPECT_EQ(link.ignoredLogLine(),
                std::string("[URLScheme] ignoring an unknown link (scheme=") + c.scheme +
                    ", host=" + c.host + ")");
    }
  }
}

} // namespace
} // namespace qm
