/*
 * Tests the credential store over a fake keyring, watching both the calls that reach the keyring
 * and the lines that get logged. The cases cover the item's name, the update-then-add order of a
 * write, and which outcomes are logged.
 */
#include "app/lock-in/LockInKeychainStore.h"

#include "platform/fakes/FakeSecretStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using Outcome = platform::SecretStore::Outcome;

class LockInKeychainStoreTest : public ::testing::Test {
protected:
  // Each call builds a new store over the same keyring and line list, so contents and log lines
  // carry over between stores.
  LockInKeychainStore store(std::optional<std::string> identifier = "com.corvanta.QuillmarchMac") {
    return LockInKeychainStore(keyring, identifier,
                               [this](std::string_view line) { lines.emplace_back(line); });
  }

  std::shared_ptr<platform::FakeSecretStore> keyring =
      std::make_shared<platform::FakeSecretStore>();
  std::vector<std::string> lines;
};

TEST_F(LockInKeychainStoreTest, TheItemIsNamedAfterTheApp) {
  EXPECT_EQ(store("com.corvanta.QuillmarchMac.dev").item().service,
            "com.corvanta.QuillmarchMac.dev.lock-in");
  // A missing and an empty identifier both fall back to the fixed service prefix.
  for (const auto &none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(store(none).item().service, "com.corvanta.QuillmarchMac.lock-in");
  }
  EXPECT_EQ(store().item().account, "device-token");
}

TEST_F(LockInKeychainStoreTest, WriteUpdatesInPlaceOrAddsAMissingItem) {
  auto lockIn = store();
  EXPECT_TRUE(lockIn.write("one"));
  EXPECT_TRUE(lockIn.write("two"));
  // The first write tries an update, finds no item and adds one; the second finds the item and
  // needs no add.
  EXPECT_EQ(keyring->writes, (std::vector<std::string>{"update one", "add one", "update two"}));
  EXPECT_EQ(lockIn.read(), "two");
  EXPECT_TRUE(lines.empty());
}

TEST_F(LockInKeychainStoreTest, ReadsAnswerAbsentAndLogOnlyRealFailures) {
  struct Case {
    Outcome outcome;
    std::vector<std::string> logged;
  };
  for (const Case &c : std::vector<Case>{
           {Outcome::notFound, {}},
           {Outcome::unavailable,
            {"[LockIn] no keyring in this session: the streak's credential is not kept"}},
           {Outcome::failed, {"[LockIn] keyring read failed (keyring error)"}},
       }) {
    // The list is shared by the cases, so lines of the previous one must go first.
    lines.clear();
    keyring->readOutcome = c.outcome;
    EXPECT_EQ(store().read(), std::nullopt);
    EXPECT_EQ(lines, c.logged);
  }
}

TEST_F(LockInKeychainStoreTest, RefusedWritesAndDeletesAreLogged) {
  auto lockIn = store();
  lockIn.remove();
  EXPECT_TRUE(lines.empty()) << "deleting an absent item is no failure";
  // From here the fake refuses updates, adds and deletes. A refused write tries both update and
  // add but logs one line.
  keyring->failWrites = true;
  EXPECT_FALSE(lockIn.write("one"));
  lockIn.remove();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[LockIn] keyring add failed (unavailable or refused)",
                                      "[LockIn] keyring delete failed (unavailable or refused)"}));
}

} // namespace
} // namespace qm
