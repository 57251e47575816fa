/*
 * Pins the exact text of generated event scripts and the limits of the page message readers, so
 * both PageEventScripts and PageMessageFields are covered here. Many cases sit on an edge: a value
 * just inside or just outside a limit, a JSON value of the wrong kind, or text that is not UTF-8.
 * The table-driven tests print the failing value, which tells the rows apart.
 */
#include "app/bridge/PageEventScripts.h"
#include "app/bridge/PageMessageFields.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm {
namespace {

using nlohmann::json;

TEST(PageEventScripts, EnergyLiterals) {
  struct Case {
    double value;
    const char *text;
  };
  const Case cases[] = {
      {12, "12.0"},
      {0, "0.0"},
      {-3, "-3.0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "0.0"},
      {std::numeric_limits<double>::infinity(), "0.0"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(PageEventScripts::energyLiteral(c.value), c.text) << c.value;
  }
}

TEST(PageEventScripts, BlockingStatusWithEmptyLists) {
  BlockingStatus status;
  status.energy = 2.5;
  // The whole layout is compared, spaces and line breaks included, so a change of indentation in
  // blockingStatus must be made here too.
  EXPECT_EQ(PageEventScripts::blockingStatus(status),
            "window.dispatchEvent(new CustomEvent('quillmarch_blocking_status', {\n"
            "    detail: {\n"
            "        blocking: false,\n"
            "        energy: 2.5,\n"
            "        blockedDomains: [],\n"
            "        blockedApps: []\n"
            "    }\n"
            "}));");
}

TEST(PageEventScripts, AppPickedAndIcons) {
  // The three bytes E2 80 A8 are U+2028 in UTF-8; the script must hold the six-character escape
  // instead.
  const auto script = PageEventScripts::appPicked("a\xE2\x80\xA8", "N", "data:x");
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("\"a\\u2028\""), std::string::npos);
  EXPECT_NE(script->find("\"icon\":\"data:x\""), std::string::npos);
  EXPECT_FALSE(PageEventScripts::appPicked("\xFF", "N", std::nullopt)); // not UTF-8

  // The three bytes 50 4E 47 encode to UE5H. The function looks at the length alone, so any bytes
  // will do as a PNG here.
  EXPECT_EQ(PageEventScripts::pngDataURL("PNG"), "data:image/png;base64,UE5H");
  EXPECT_TRUE(PageEventScripts::pngDataURL(std::string(PageEventScripts::maxIconPNGBytes, 'x')));
  EXPECT_FALSE(
      PageEventScripts::pngDataURL(std::string(PageEventScripts::maxIconPNGBytes + 1, 'x')));
  EXPECT_FALSE(PageEventScripts::pngDataURL(""));
}

TEST(PageMessageFields, AccountsAndActionIds) {
  // Accounts are text: "007" keeps its zeros, and the number 12 is refused although its digits
  // would pass.
  const std::pair<json, std::optional<std::string>> accounts[] = {
      {"007", "007"},
      {"12a", {}},
      {"", {}},
      {std::string(33, '1'), {}},
      {std::string(32, '1'), std::string(32, '1')},
      {12, {}},
      {"+1", {}},
      {"\xD9\xA1", {}}, // an Arabic-Indic digit
  };
  for (const auto &[value, expected] : accounts) {
    EXPECT_EQ(PageMessageFields::account({{"account", value}}), expected) << value.dump();
  }
  EXPECT_EQ(PageMessageFields::account(json::object()), std::nullopt);

  // Whole numbers pass whether JSON holds them as integers or as doubles, so 0 and 0.0 give the
  // same id.
  const std::pair<json, std::optional<std::uint64_t>> actionIds[] = {
      {0, 0u},    {0.0, 0u},     {42, 42u}, {9007199254740991.0, 9007199254740991u},
      {1.5, {}},  {true, {}},    {-1, {}},  {9007199254740992.0, {}},
      {"12", {}}, {nullptr, {}},
  };
  for (const auto &[value, expected] : actionIds) {
    EXPECT_EQ(PageMessageFields::actionId({{"actionId", value}}), expected) << value.dump();
  }
}

} // namespace
} // namespace qm
