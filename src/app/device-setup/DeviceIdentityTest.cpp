/*
 * Tests the identifier and the device name, mostly with fakes and fixed texts. The identifier
 * tests go from resolve alone, through installId with fake stores, to installId over the real
 * libsecret layer on a private bus. Their counting generators make a lost identifier visible: if
 * the first was not kept, the next call would return ID-2. The naming tests call the functions
 * directly and read DMI and processor text from a temporary folder.
 */
#include "app/device-setup/DeviceIdentity.h"

#include "platform/fakes/FakeSecretStore.h"
#include "platform/fakes/FakeUserDefaults.h"
#include "platform/linux/secret/LibsecretSecretStore.h"
#include "platform/linux/secret/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qm {
namespace {

using namespace DeviceIdentity;
using Outcome = platform::SecretStore::Outcome;

std::string newId() { return "NEW-ID"; }

TEST(DeviceIdentityTest, ResolvesFromWhatTheKeyringAnswered) {
  struct Case {
    platform::SecretStore::Read read;
    Resolution expected;
  };
  const std::string id36 = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  // An identifier within the limit needs no write, while the one cut from 70 to 64 has to be put
  // back. The last three rows differ only in the outcome, and of these just the failed read
  // forbids a write.
  const std::vector<Case> cases = {
      {{Outcome::found, id36}, {id36, KeyringWrite::none}},
      {{Outcome::found, std::string(70, 'a')}, {std::string(64, 'a'), KeyringWrite::update}},
      {{Outcome::found, ""}, {"NEW-ID", KeyringWrite::update}}, // empty or not UTF-8
      {{Outcome::notFound, ""}, {"NEW-ID", KeyringWrite::add}},
      {{Outcome::unavailable, ""}, {"NEW-ID", KeyringWrite::add}},
      {{Outcome::failed, ""}, {"NEW-ID", KeyringWrite::none}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.read.outcome));
    EXPECT_EQ(resolve(c.read, newId), c.expected);
  }
}

TEST(DeviceIdentityTest, DefaultsWinThenTheKeyringThenANewId) {
  struct Case {
    const char *name;
    std::optional<std::string> stored;
    std::optional<std::string> inKeyring;
    std::string expected;
    std::vector<std::string> writes;
    int reads;
  };
  const std::string id36 = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  // The writes column lists keyring writes alone. A usable stored value means 0 reads, even with
  // an identifier in the keyring; an empty one means 1 read and no write, since the keyring's copy
  // is already good.
  const std::vector<Case> cases = {
      {"defaults cut to 64", std::string(70, 'b'), id36, std::string(64, 'b'), {}, 0},
      {"defaults as stored", "abc", id36, "abc", {}, 0},
      {"empty defaults, keyring", "", id36, id36, {}, 1},
      {"neither", std::nullopt, std::nullopt, "NEW-ID", {"add NEW-ID"}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeUserDefaults defaults;
    platform::FakeSecretStore keyring;
    if (c.stored) {
      defaults.values.emplace(kDefaultsKey, platform::DefaultsValue::string(*c.stored));
    }
    if (c.inKeyring) {
      keyring.items[platform::FakeSecretStore::key(keyringItem())] = *c.inKeyring;
    }
    EXPECT_EQ(installId(defaults, keyring, newId), c.expected);
    // In each row the defaults must end up with the returned identifier, so the cut value has
    // replaced the 70 characters and the keyring's value has been copied over.
    EXPECT_EQ(defaults.stringValue(kDefaultsKey), c.expected);
    EXPECT_EQ(keyring.writes, c.writes);
    EXPECT_EQ(keyring.reads, c.reads);
  }
}

TEST(DeviceIdentityTest, AnUnavailableKeyringStillGivesAStableId) {
  platform::FakeUserDefaults defaults;
  platform::FakeSecretStore keyring;
  keyring.readOutcome = Outcome::unavailable;
  keyring.failWrites = true;
  int made = 0;
  const auto fresh = [&made] { return "ID-" + std::to_string(++made); };
  EXPECT_EQ(installId(defaults, keyring, fresh), "ID-1");
  EXPECT_EQ(installId(defaults, keyring, fresh), "ID-1"); // the defaults keep it
  // The second call was answered from the defaults, without asking the keyring again.
  EXPECT_EQ(keyring.reads, 1);
}

// The real keyring layer on a session bus without a secret service.
TEST(DeviceIdentityTest, NoSecretServiceKeepsTheNewId) {
  // Declared before the keyring, so the bus is there first and is taken down last.
  testing::PrivateSessionBus bus;
  platform::FakeUserDefaults defaults;
  platform::LibsecretSecretStore keyring;
  int made = 0;
  const auto fresh = [&made] { return "ID-" + std::to_string(++made); };
  EXPECT_EQ(installId(defaults, keyring, fresh), "ID-1");
  EXPECT_EQ(installId(defaults, keyring, fresh), "ID-1");
  EXPECT_EQ(defaults.stringValue(kDefaultsKey), "ID-1");
}

TEST(DeviceIdentityTest, NamesMacModels) {
  // Covers the three ways to a name: the prefix (MacBookPro18,3), the full identifier (Mac15,3)
  // and the fallback, which knows Mac13 but turns Mac17,1, VirtualMac2,1 and an empty model into
  // Mac.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MacBookPro18,3", "MacBook Pro"}, {"Mac15,3", "MacBook Pro"},
      {"Mac13,4", "Mac Studio"},         {"Mac17,1", "Mac"},
      {"VirtualMac2,1", "Mac"},          {"", "Mac"},
      {"Macmini9,1", "Mac mini"},        {"iMacPro1,1", "iMac"},
      {"Mac14,15", "MacBook Air"},
  };
  for (const auto &[model, name] : cases) {
    EXPECT_EQ(macMarketingName(model), name) << model;
  }
}

TEST(DeviceIdentityTest, NamesTheMachine) {
  EXPECT_EQ(cpuBrandName("Apple M2 Max"), "M2 Max");
  EXPECT_EQ(cpuBrandName("Apple "), "Apple");
  EXPECT_EQ(cpuBrandName("  AMD Ryzen 7 \n"), "AMD Ryzen 7");
  EXPECT_EQ(cpuBrandName(" \t"), std::nullopt);

  struct Case {
    MachineFacts facts;
    std::string name;
  };
  // The Dell row must not repeat the vendor, and its empty processor text must leave no separator.
  // The placeholder row drops both values and falls back to Computer.
  const std::vector<Case> cases = {
      {{"Apple Inc.", "MacBookPro18,3", "Apple M1 Pro"}, "MacBook Pro \u00B7 M1 Pro"},
      {{"LENOVO", "20XW", "Intel(R) Core(TM) i7"}, "LENOVO 20XW \u00B7 Intel(R) Core(TM) i7"},
      {{"Dell Inc.", "Dell Inc. XPS 13", ""}, "Dell Inc. XPS 13"},
      {{"To Be Filled By O.E.M.", "To Be Filled By O.E.M.", "AMD Ryzen 5"},
       "Computer \u00B7 AMD Ryzen 5"},
      {{"QEMU", "", ""}, "QEMU"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(displayName(c.facts), c.name);
  }
}

TEST(DeviceIdentityTest, ReadsDmiAndTheFirstProcessor) {
  std::string folder = ::testing::TempDir() + "dmi-XXXXXX";
  // mkdtemp replaces the Xs in place, so folder holds the real path afterwards.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  // Each temporary stream closes at the end of its statement, so the text is in the file before it
  // is read.
  std::ofstream(folder + "/sys_vendor") << "LENOVO\n";
  std::ofstream(folder + "/product_name") << "ThinkPad X1\n";
  std::ofstream(folder + "/cpuinfo") << "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7\n"
                                        "processor\t: 1\nmodel name\t: other\n";
  const auto facts = readMachineFacts(folder, folder + "/cpuinfo");
  EXPECT_EQ(facts.vendor, "LENOVO");
  EXPECT_EQ(facts.product, "ThinkPad X1");
  EXPECT_EQ(facts.cpuModel, "Intel(R) Core(TM) i7");
  // Files that do not exist give empty facts, not an error, and the name still has to come out.
  const auto missing = readMachineFacts(folder + "/none", folder + "/none");
  EXPECT_EQ(displayName(missing), "Computer");
  std::filesystem::remove_all(folder);
}

} // namespace
} // namespace qm
