// Outside text that reaches the real daemon through its control socket:
// credentials that carry nothing are refused by name and leave the stored ones
// as they were, and a verb name holding characters that end or reorder a line
// is written to the log escaped, whichever account sent it.

#include "base/json/Json.h"
#include "daemon/core/BlockingState.h"
#include "support/DevDaemon.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::ask;

// Absolute path, read directly by the test rather than through the daemon, so it is only consulted
// once enterSandbox has reported the inner run.
const fs::path statePath = "/Library/Application Support/Quillmarch.dev/state.json";
constexpr uid_t rootUid = 0;
constexpr uid_t consoleUid = 1000;

// Empty when the file cannot be read and equally when its text does not decode, so the caller's
// single check covers both.
std::optional<BlockingState> storedState() {
  const auto text = testing::readText(statePath);
  return text ? BlockingState::decode(*text) : std::nullopt;
}

TEST(ControlSocketOutsideTextTest, CredentialsThatCarryNothingAreRefusedAndChangeNothing) {
  // enterSandbox sets this through a reference. The run that finds it still false returns without
  // touching the daemon; the assertions below belong to the inner run.
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_CREDENTIAL_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  // The client has to be in place first, because every request in this test is sent through the
  // installed path.
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, testing::installedHostPath));
  testing::SeatSessions().bringToFront(consoleUid);
  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());
  const std::string host = testing::installedHostPath.string();
  const std::string ok = "{\"ok\":true}\n";

  // These two requests seed values that differ from every value tried later, so a refused request
  // that still wrote something would show. They are asserted because the later comparisons mean
  // nothing without them.
  ASSERT_EQ(ask(rootUid, host,
                R"({"type":"set_auth_token","token":"kept-token","device_id":"kept-device"})"),
            ok);
  ASSERT_EQ(ask(rootUid, host,
                R"({"type":"set_device_token","key":"kept-key","device_id":"kept-device"})"),
            ok);

  // Replies are listed without their closing newline; the loop adds it before comparing.
  struct Case {
    const char *request;
    const char *reply;
  };
  // Raw strings keep the backslashes, so the daemon's JSON parser produces the characters; a real
  // NUL would end the C string early. The wording depends on the value: a lone tab is blank, while
  // a lone U+0000 is a control character. U+0085 also counts as control, but U+00F6 and U+2028 are
  // reported as outside printable ASCII. Rows pairing other-token or other-key with a bad
  // device_id show that a good half is not stored alone.
  const Case cases[] = {
      {R"({"type":"set_auth_token","token":""})", R"({"error":"empty token"})"},
      {R"({"type":"set_auth_token","token":"","device_id":"d"})", R"({"error":"empty token"})"},
      {R"({"type":"set_device_token","key":"","device_id":"d"})", R"({"error":"empty key"})"},
      {R"({"type":"set_device_token","key":"k","device_id":""})", R"({"error":"empty device_id"})"},
      {R"({"type":"set_auth_token","token":"   "})", R"({"error":"blank token"})"},
      {R"({"type":"set_auth_token","token":"\t"})", R"({"error":"blank token"})"},
      {R"({"type":"set_auth_token","token":"\u0000"})",
       R"({"error":"token holds a control character"})"},
      {R"({"type":"set_auth_token","token":"a\nb"})",
       R"({"error":"token holds a control character"})"},
      {R"({"type":"set_auth_token","token":"tok\u007f"})",
       R"({"error":"token holds a control character"})"},
      {R"({"type":"set_auth_token","token":"tok\u0085"})",
       R"({"error":"token holds a control character"})"},
      {R"({"type":"set_auth_token","token":"tok "})",
       R"({"error":"token begins or ends with a space"})"},
      {R"({"type":"set_auth_token","token":"t\u00f6k"})",
       R"({"error":"token holds a character outside printable ASCII"})"},
      {R"({"type":"set_auth_token","token":"other-token","device_id":""})",
       R"({"error":"empty device_id"})"},
      {R"({"type":"set_auth_token","token":"other-token","device_id":"\t"})",
       R"({"error":"blank device_id"})"},
      {R"({"type":"set_auth_token","token":"other-token","device_id":"d\u2028"})",
       R"({"error":"device_id holds a character outside printable ASCII"})"},
      {R"({"type":"set_device_token","key":"  ","device_id":"other-device"})",
       R"({"error":"blank key"})"},
      {R"({"type":"set_device_token","key":"\u0000","device_id":"other-device"})",
       R"({"error":"key holds a control character"})"},
      {R"({"type":"set_device_token","key":"other-key","device_id":" "})",
       R"({"error":"blank device_id"})"},
      {R"({"type":"set_device_token","key":"other-key","device_id":"\t"})",
       R"({"error":"blank device_id"})"},
      {R"({"type":"set_device_token","key":"other-key","device_id":"dev\r"})",
       R"({"error":"device_id holds a control character"})"},
  };
  // Both accounts must get the same replies, and the state is checked only after both passes, so a
  // change made by either would be caught.
  for (const uid_t uid : {rootUid, consoleUid}) {
    for (const Case &c : cases) {
      EXPECT_EQ(ask(uid, host, c.request), std::string(c.reply) + "\n")
          << "uid " << uid << ": " << c.request;
    }
  }

  // The status is read on the engine's queue, after whatever the requests
  // above handed it; the stored credentials are the first ones still.
  const auto status = json::parse(ask(rootUid, host, R"({"type":"get_status"})"));
  // Guards the lookup below against a reply that does not parse or is not an object.
  ASSERT_TRUE(status && status->is_object());
  EXPECT_EQ(status->value("auth_token", ""), "kept-token");
  // The status shows what the running daemon holds, the file what it has saved; both must still
  // carry the first credentials. The file is read after the status reply, so that earlier work has
  // had its turn.
  const auto state = storedState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->authToken, "kept-token");
  EXPECT_EQ(state->deviceApiToken, "kept-key");
  EXPECT_EQ(state->deviceId, "kept-device");
  // Only the kept key reached the engine: the others were refused before it.
  EXPECT_EQ(testing::count(testing::devDaemon::log(), "setDeviceToken received"), 1u)
      << testing::devDaemon::log();
}

TEST(ControlSocketOutsideTextTest, VerbNamesAreLoggedWithEveryLineBreakingCharacterEscaped) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_VERB_NAME_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  // The client is run from its build path here, with no installation and no session brought to the
  // front; an unknown verb is still answered and logged.
  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());

  struct Case {
    const char *inRequest; // as the request's JSON writes it
    const char *inLog;     // as the log must show it
    const char *raw;       // the character's own bytes, which must not appear
  };
  const Case cases[] = {
      {R"(\n)", R"(\n)", "\n"},
      {R"(\r)", R"(\r)", "\r"},
      {R"(\u001b)", R"(\x1b)", "\x1b"},
      {R"(\u007f)", R"(\x7f)", "\x7f"},
      {R"(\u0080)", R"(\u0080)", "\xc2\x80"},
      {R"(\u0085)", R"(\u0085)", "\xc2\x85"},
      {R"(\u009f)", R"(\u009f)", "\xc2\x9f"},
      {R"(\u2028)", R"(\u2028)", "\xe2\x80\xa8"},
      {R"(\u2029)", R"(\u2029)", "\xe2\x80\xa9"},
      {R"(\u061c)", R"(\u061c)", "\xd8\x9c"},
      {R"(\u200e)", R"(\u200e)", "\xe2\x80\x8e"},
      {R"(\u200f)", R"(\u200f)", "\xe2\x80\x8f"},
      {R"(\u202a)", R"(\u202a)", "\xe2\x80\xaa"},
      {R"(\u202e)", R"(\u202e)", "\xe2\x80\xae"},
      {R"(\u2066)", R"(\u2066)", "\xe2\x81\xa6"},
      {R"(\u2069)", R"(\u2069)", "\xe2\x81\xa9"},
  };
  // Each from an account of its own: an account's refusals after its first
  // are counted, not written.
  uid_t uid = 2001;
  // The sixteen cases use accounts 2001 to 2016, one refusal each, so every one of them is due its
  // own log line.
  for (const Case &c : cases) {
    // For the first case the verb decodes to "verb", a newline, then "forged INFO start"; written
    // unescaped, that tail would begin a log line of its own.
    const std::string request =
        std::string(R"({"type":"verb)") + c.inRequest + R"(forged INFO start"})";
    EXPECT_EQ(ask(uid++, QM_CONTROL_CLIENT_PATH, request), "{\"error\":\"unknown command\"}\n")
        << c.inRequest;
  }
  // Stops just before the character under test, so it counts a refusal however that character was
  // written.
  const std::string refusal = "Rejected unknown verb \"verb";
  std::optional<std::string> log;
  // The log is read afresh on each try until all sixteen refusals are there. The last text read
  // stays in log for the checks below, and the assertion ensures it is not empty when
  // dereferenced.
  ASSERT_TRUE(testing::waitFor(20, [&] {
    log = testing::readText(testing::devDaemon::logPath);
    return log && testing::count(*log, refusal) == std::size(cases);
  }));
  for (const Case &c : cases) {
    // The closing quote is part of the search, so the whole verb must sit unbroken on one line.
    EXPECT_NE(log->find(refusal + c.inLog + "forged INFO start\""), std::string::npos)
        << c.inRequest;
    // Newline is exempt because it ends the log's own lines; the last check covers it by looking
    // for the forged text at the start of a line. The other raw bytes must be absent from the
    // entire log.
    if (std::string_view(c.raw) != "\n") {
      EXPECT_EQ(log->find(c.raw), std::string::npos) << c.inRequest;
    }
  }
  EXPECT_EQ(log->find("\nforged INFO start"), std::string::npos);
}

} // namespace
} // namespace qm
