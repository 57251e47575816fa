/*
 * Runs the vault over fakes of the secret store and the defaults that outlive it, so each launch()
 * stands for a restart of the app over the same data. The tests follow a credential through
 * storing, rotation, refusal, a change of backend, clearing and failed writes, and look at what is
 * left in memory, in the store and in the marker. Log lines are collected along the way, and
 * TearDown searches them and the defaults for the token.
 */
#include "lock-in/LockInCredentialVault.h"

#include "lock-in/FakeLockInDefaults.h"
#include "lock-in/FakeLockInSecretStore.h"
#include "lock-in/LockInAccount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Both tokens begin with "tok-secret", the text TearDown searches for; a test token without it
// would escape that check.
constexpr const char *kToken = "tok-secret-0123456789";
constexpr const char *kOtherToken = "tok-secret-other";
constexpr const char *kBackend = "https://api.example.test/v1";

class LockInCredentialVaultTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "lock-in-vault-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    secrets_ = std::make_shared<FakeLockInSecretStore>((dir_ / "secret").string());
  }
  void TearDown() override {
    // Whatever happened, the token never reached a log line or the defaults.
    for (const std::string &line : lines_) {
      EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
    }
    for (const auto &[key, value] : defaults_->values) {
      EXPECT_EQ(value.find("tok-secret"), std::string::npos) << key;
    }
    fs::remove_all(dir_);
  }

  // A new launch of the app over the same secret store and defaults.
  std::unique_ptr<LockInCredentialVault> launch() {
    // The sink captures this, so a vault must not outlive the fixture. Lines of successive
    // launches add up in lines_ unless a test clears it.
    return std::make_unique<LockInCredentialVault>(
        secrets_, defaults_, [this](std::string_view line) { lines_.emplace_back(line); });
  }

  // Decodes what the store holds now, independently of the vault's own copy. For items that are
  // valid JSON only, as the parse result is dereferenced directly.
  std::optional<LockInStoredCredential> storedItem() {
    const auto data = secrets_->read();
    if (!data) {
      return std::nullopt;
    }
    return LockInStoredCredential::fromJson(*json::parse(*data));
  }

  std::optional<std::string> marker() {
    return defaults_->string(LockInCredentialVault::liveCredentialKey);
  }

  fs::path dir_;
  std::shared_ptr<FakeLockInSecretStore> secrets_;
  std::shared_ptr<FakeLockInDefaults> defaults_ = std::make_shared<FakeLockInDefaults>();
  std::vector<std::string> lines_;
};

TEST(LockInCredentialVaultNormalizeTest, NormalisesTheApiBase) {
  struct Case {
    const char *in;
    const char *out;
  };
  // In the second case the blanks must go before the slashes can. In the third the line break is
  // not trimmed, so the slash before it stays.
  const Case cases[] = {
      {"https://api.example.test/v1", "https://api.example.test/v1"},
      {" \tHTTPS://Api.Example.TEST/V1//\t ", "https://api.example.test/v1"},
      {"https://api.example.test/v1/\n", "https://api.example.test/v1/\n"},
      {"///", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(LockInCredentialVault::normalizedBackend(c.in), c.out) << c.in;
  }
}

TEST_F(LockInCredentialVaultTest, StoresAndReloadsTheLiveCredential) {
  auto vault = launch();
  // The backend is passed in an untidy form; the stored item must hold the normalised kBackend.
  EXPECT_TRUE(vault->store(kToken, "dev-1", " HTTPS://API.example.test/v1//"));
  const LockInStoredCredential expected{1, kToken, "dev-1", kBackend};
  EXPECT_EQ(storedItem(), expected);
  EXPECT_EQ(marker(), LockInAccount::fingerprint(kToken));
  EXPECT_EQ(vault->credential(kBackend), (LockInCredential{kToken, "dev-1", std::nullopt}));
  EXPECT_EQ(vault->credential("https://api.example.test/v1/"), vault->credential(kBackend));
  EXPECT_FALSE(vault->credential("https://other.example.test/v1"));

  // The item matches the marker, so the second vault loads it without a log line.
  auto next = launch();
  EXPECT_EQ(next->stored(), expected);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LockInCredentialVaultTest, StoreRotatesOnlyOnANewTokenOrDevice) {
  auto vault = launch();
  ASSERT_TRUE(vault->store(kToken, "dev-1", kBackend));

  // The same credential again writes nothing.
  const auto writes = secrets_->writes;
  const auto changes = defaults_->changes;
  EXPECT_FALSE(vault->store(kToken, "dev-1", kBackend));
  EXPECT_FALSE(vault->store(kToken, "dev-1", std::nullopt)); // keeps the held backend
  EXPECT_EQ(secrets_->writes, writes);
  EXPECT_EQ(defaults_->changes, changes);
  EXPECT_EQ(vault->stored()->backend, kBackend);

  // A new backend for the same credential is kept and written, without rotation.
  EXPECT_FALSE(vault->store(kToken, "dev-1", "https://new.example.test"));
  EXPECT_EQ(storedItem()->backend, "https://new.example.test");

  // A new device id alone counts as a rotation, though the token and so the marker stay the same.
  EXPECT_TRUE(vault->store(kToken, "dev-2", "https://new.example.test"));

  // A new token without a backend drops the old backend: not handed out until adopted.
  EXPECT_TRUE(vault->store(kOtherToken, "dev-2", std::nullopt));
  EXPECT_FALSE(vault->stored()->backend);
  EXPECT_FALSE(storedItem()->backend);
  EXPECT_EQ(marker(), LockInAccount::fingerprint(kOtherToken));
  EXPECT_FALSE(vault->credential("https://new.example.test"));
  // False because the credential had no backend: it adopts kBackend instead of being cleared.
  EXPECT_FALSE(vault->clearIfBackendChanged(kBackend));
  EXPECT_EQ(storedItem()->backend, kBackend);
  EXPECT_EQ(vault->credential(kBackend)->token, kOtherToken);
}

TEST_F(LockInCredentialVaultTest, RefusesAnEmptyTokenOrDevice) {
  auto vault = launch();
  ASSERT_TRUE(vault->store(kToken, "dev-1", kBackend));
  // Counted after the accepted store, so a later difference could come only from a refused call.
  const auto writes = secrets_->writes;
  EXPECT_FALSE(vault->store("", "dev-1", kBackend));
  EXPECT_FALSE(vault->store(kToken, "", kBackend));
  EXPECT_EQ(secrets_->writes, writes);
  EXPECT_EQ(vault->stored()->deviceId, "dev-1");
}

TEST_F(LockInCredentialVaultTest, RefusesTextThatCarriesNoCredential) {
  auto vault = launch();
  ASSERT_TRUE(vault->store(kToken, "dev-1", kBackend));
  const auto writes = secrets_->writes;
  // The first four pairs fail on the token, the last two on the device id. The length 1 keeps the
  // zero byte in the string, and \xc2\x85 is the UTF-8 form of U+0085, a control character outside
  // ASCII.
  const std::pair<std::string, std::string> refused[] = {
      {"   ", "dev-2"},    {std::string("\0", 1), "dev-2"},
      {"a\nb", "dev-2"},   {"tok\xc2\x85", "dev-2"},
      {kOtherToken, "\t"}, {kOtherToken, " "},
  };
  for (const auto &[token, deviceId] : refused) {
    EXPECT_FALSE(vault->store(token, deviceId, kBackend)) << testing::PrintToString(token);
  }
  EXPECT_EQ(secrets_->writes, writes);
  EXPECT_EQ(vault->stored()->token, kToken);
  EXPECT_EQ(vault->stored()->deviceId, "dev-1");
}

TEST_F(LockInCredentialVaultTest, LaunchDropsItemsThatAreUnreadableOrNotLive) {
  const std::string liveFingerprint = LockInAccount::fingerprint(kToken);
  const std::string valid =
      json::compact(LockInStoredCredential{1, kToken, "dev-1", kBackend}.toJson());
  const char *unreadable = "lock in: stored credential unreadable, deleting it";
  const char *notLive =
      "lock in: stored credential is not the live one (superseded or cleared), deleting it";
  struct Case {
    const char *name;
    std::string item;
    std::optional<std::string> marker;
    const char *line;
  };
  // The empty token comes with the fingerprint of the empty text as its marker, so the marker
  // check would pass it and only the emptiness check rejects it. In the same way the schema and
  // device cases carry the live marker, which leaves their own defect as the sole reason for
  // deletion.
  const Case cases[] = {
      {"no marker", valid, std::nullopt, notLive},
      {"another token's marker", valid, LockInAccount::fingerprint(kOtherToken), notLive},
      {"schema 2", json::compact(LockInStoredCredential{2, kToken, "dev-1", kBackend}.toJson()),
       liveFingerprint, unreadable},
      {"empty token", json::compact(LockInStoredCredential{1, "", "dev-1", kBackend}.toJson()),
       LockInAccount::fingerprint(""), unreadable},
      {"empty device", json::compact(LockInStoredCredential{1, kToken, "", kBackend}.toJson()),
       liveFingerprint, unreadable},
      {"no device key", R"({"schema":1,"token":"tok-secret-0123456789"})", liveFingerprint,
       unreadable},
      {"not JSON", "\x01garbage", liveFingerprint, unreadable},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Item and marker are planted without going through store(), so the constructor alone has to
    // judge them.
    ASSERT_TRUE(secrets_->write(c.item));
    defaults_->values.clear();
    if (c.marker) {
      defaults_->values[LockInCredentialVault::liveCredentialKey] = *c.marker;
    }
    lines_.clear();
    auto vault = launch();
    EXPECT_FALSE(vault->stored());
    EXPECT_FALSE(secrets_->read());
    EXPECT_EQ(lines_, (std::vector<std::string>{c.line}));
  }

  // The loop left the store empty but the last marker in place: a launch that finds no item
  // deletes nothing and logs nothing.
  lines_.clear();
  const auto removes = secrets_->removes;
  EXPECT_FALSE(launch()->stored());
  EXPECT_EQ(secrets_->removes, removes);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LockInCredentialVaultTest, FailedWriteKeepsTheCredentialForThisLaunchOnly) {
  secrets_->failWrites = true;
  auto vault = launch();
  ASSERT_TRUE(secrets_->read() == std::nullopt);
  // True although the write fails: the result tells of rotation, not of persistence.
  EXPECT_TRUE(vault->store(kToken, "dev-1", kBackend));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "lock in: credential write failed; this launch keeps it in memory only"}));
  EXPECT_FALSE(secrets_->read());
  // The marker was set before the write was tried, and a failed write does not take it back.
  EXPECT_EQ(marker(), LockInAccount::fingerprint(kToken));
  EXPECT_EQ(vault->credential(kBackend)->token, kToken);

  secrets_->failWrites = false;
  // The failed write also removed the item, so the marker alone brings nothing back.
  EXPECT_FALSE(launch()->stored());
}

TEST_F(LockInCredentialVaultTest, BackendChangeClearsAndSameBackendKeeps) {
  auto vault = launch();
  // Nothing is held, so there is nothing to clear and nothing that could adopt the backend.
  EXPECT_FALSE(vault->clearIfBackendChanged(kBackend));
  EXPECT_TRUE(lines_.empty());

  ASSERT_TRUE(vault->store(kToken, "dev-1", kBackend));
  // Differs from kBackend only in case, outer blanks and a trailing slash, which normalising
  // removes.
  EXPECT_FALSE(vault->clearIfBackendChanged(" https://API.example.test/v1/ "));
  EXPECT_TRUE(vault->stored());

  EXPECT_TRUE(vault->clearIfBackendChanged("https://staging.example.test/v1"));
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"lock in: backend changed, clearing the stored credential"}));
  EXPECT_FALSE(vault->stored());
  EXPECT_FALSE(secrets_->read());
  EXPECT_FALSE(marker());
}

TEST_F(LockInCredentialVaultTest, ClearForgetsEverywhere) {
  auto vault = launch();
  ASSERT_TRUE(vault->store(kToken, "dev-1", kBackend));
  vault->clear();
  EXPECT_FALSE(vault->credential(kBackend));
  EXPECT_FALSE(vault->credential(""));
  EXPECT_FALSE(secrets_->read());
  EXPECT_FALSE(marker());
  // Item and marker are both gone, so this launch has nothing to reject and stays silent.
  EXPECT_FALSE(launch()->stored());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LockInCredentialVaultTest, UnconfirmedDefaultsAreLoggedAndWorkGoesOn) {
  defaults_->synchronizeSucceeds = false;
  auto vault = launch();
  EXPECT_TRUE(vault->store(kToken, "dev-1", kBackend));
  vault->clear();
  const char *line = "lock in: the live credential key may not have reached disk";
  // One line from store and one from clear, as each flushes the defaults once.
  EXPECT_EQ(lines_, (std::vector<std::string>{line, line}));
  EXPECT_FALSE(vault->stored());
}

} // namespace
} // namespace qm
