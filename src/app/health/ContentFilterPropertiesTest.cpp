/*
 * Checks the mapping from unit states to records, the version file's format, and the complete
 * read. The first two are tables run against pure functions. The read tests use a fake service
 * manager and a real version file in a temporary folder, because links, ownership and missing
 * files need an actual file system.
 */
#include "app/health/ContentFilterProperties.h"

#include "platform/fakes/FakeServiceControl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using UnitState = platform::ServiceControl::UnitState;
using Record = FilterHealth::ExtensionRecord;
using Records = FilterPropertiesReader::Records;

TEST(ContentFilterPropertiesTest, UnitStatesAsRecords) {
  // A unit is given as load state, unit file state and active state. In the expected record the
  // first flag is enabled and the third uninstalling.
  const struct {
    UnitState unit;
    std::optional<Record> record; // none: not installed
  } cases[] = {
      {{"not-found", "", "inactive"}, std::nullopt},
      {{"loaded", "enabled", "active"}, Record{true, false, false, {}, {}}},
      {{"loaded", "enabled-runtime", "reloading"}, Record{true, false, false, {}, {}}},
      {{"loaded", "enabled", "deactivating"}, Record{true, false, false, {}, {}}},
      {{"loaded", "enabled", "failed"}, Record{false, false, false, {}, {}}},
      {{"loaded", "enabled", "activating"}, Record{false, false, false, {}, {}}},
      {{"loaded", "disabled", "active"}, Record{false, false, false, {}, {}}},
      {{"loaded", "disabled", "deactivating"}, Record{false, false, true, {}, {}}},
      {{"masked", "masked", "inactive"}, Record{false, false, false, {}, {}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.unit.loadState + " " + c.unit.unitFileState + " " + c.unit.activeState);
    const Records records = ContentFilterProperties::recordsFor(c.unit, std::nullopt);
    EXPECT_EQ(records.size(), c.record ? 1u : 0u);
    // EXPECT_EQ does not stop the test, so the size is tested again before the first record is
    // indexed.
    if (c.record && records.size() == 1) {
      EXPECT_EQ(records[0].isEnabled, c.record->isEnabled);
      EXPECT_EQ(records[0].isAwaitingUserApproval, false);
      EXPECT_EQ(records[0].isUninstalling, c.record->isUninstalling);
    }
  }
}

// The accepted rows show that the order of the lines is free and that CRLF endings work. The
// refused ones cover a missing key, a suffix, a space before the digits, a repeated key and text
// without any pair. The build of twenty nines exceeds the largest unsigned 64-bit number,
// 18446744073709551615, which also has twenty digits.
TEST(ContentFilterPropertiesTest, VersionFileTakesDigitsOnlyWithin64Bits) {
  using Version = ExtensionVersionOrder::Version;
  const struct {
    const char *text;
    std::optional<Version> version;
  } cases[] = {
      {"short_version=1.1.0\nbuild_version=110\n", Version{"1.1.0", "110"}},
      {"build_version=7\r\nshort_version=2\r\n", Version{"2", "7"}},
      {"short_version=1.1.0\n", std::nullopt},
      {"short_version=1.1.0-beta\nbuild_version=1\n", std::nullopt},
      {"short_version=1.1.0\nbuild_version=99999999999999999999\n", std::nullopt},
      {"short_version= 1.1\nbuild_version=1\n", std::nullopt},
      {"short_version=1\nshort_version=2\nbuild_version=1\n", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ContentFilterProperties::parseVersionFile(c.text), c.version) << c.text;
  }
}

// Each test gets its own folder and a unit that is loaded, enabled and active. The version file is
// not created until a test writes it.
class ContentFilterPropertiesReadTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qm-filter-props-XXXXXX";
    folder = ::mkdtemp(pattern);
    options.versionFilePath = folder + "/sievelark.version";
    // The default owner is root, but the files here belong to the user running the test.
    options.versionFileOwner = ::geteuid();
    // The callback looks at `unit` on every call, so a test can change the member between two
    // reads without setting the answer again.
    services.answer = [this](const std::string &) { return unit; };
  }
  void TearDown() override { fs::remove_all(folder); }

  FilterPropertiesReader::Answer read() {
    return ContentFilterProperties::read(services, options, "com.corvanta.QuillmarchMac.Sievelark");
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a read can follow.
  void writeVersionFile(const std::string &text) { std::ofstream(options.versionFilePath) << text; }

  std::string folder;
  ContentFilterProperties::Options options;
  platform::FakeServiceControl services;
  platform::ServiceControl::ShowResult unit = UnitState{"loaded", "enabled", "active"};
};

TEST_F(ContentFilterPropertiesReadTest, RecordsCarryTheInstalledVersions) {
  writeVersionFile("short_version=1.1.0\nbuild_version=110\n");
  const auto answer = read();
  // ASSERT and not EXPECT, because std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<Records>(answer));
  const auto &records = std::get<Records>(answer);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].isEnabled);
  EXPECT_EQ(records[0].shortVersion, "1.1.0");
  EXPECT_EQ(records[0].buildVersion, "110");
  // The manager was asked for the identifier with ".service" added.
  EXPECT_EQ(services.units,
            std::vector<std::string>{"com.corvanta.QuillmarchMac.Sievelark.service"});

  // Without a version file the copy is still there, without versions.
  fs::remove(options.versionFilePath);
  const auto bare = read();
  ASSERT_TRUE(std::holds_alternative<Records>(bare));
  EXPECT_EQ(std::get<Records>(bare).at(0).shortVersion, std::nullopt);
}

// Walks through the sources of a failure in turn, then shows the one answer that means nothing is
// installed. The steps share the fixture, so each starts from the options the previous one left.
TEST_F(ContentFilterPropertiesReadTest, AFailedReadingIsAFailureNeverNotInstalled) {
  unit = platform::ServiceControl::Failure{"systemctl timed out"};
  EXPECT_EQ(read(),
            FilterPropertiesReader::Answer{FilterPropertiesReader::Failure{"systemctl timed out"}});

  // A version file that is a link, or not the installer's, is not read.
  unit = UnitState{"loaded", "enabled", "active"};
  writeVersionFile("short_version=1\nbuild_version=1\n");
  fs::create_symlink(options.versionFilePath, folder + "/link");
  options.versionFilePath = folder + "/link";
  // The link points to a readable, valid file of the right owner, so the link itself is the reason
  // for the failure.
  EXPECT_TRUE(std::holds_alternative<FilterPropertiesReader::Failure>(read()));
  options.versionFilePath = folder + "/sievelark.version";
  // One above the current user is an owner the file just written does not have.
  options.versionFileOwner = ::geteuid() + 1;
  EXPECT_TRUE(std::holds_alternative<FilterPropertiesReader::Failure>(read()));

  // Only the manager's own "not found" says nothing is installed.
  unit = UnitState{"not-found", "", "inactive"};
  // The wrong owner is still set here, so this also shows that the version file plays no part once
  // the unit is not found.
  EXPECT_EQ(read(), FilterPropertiesReader::Answer{Records{}});
  auto shared = std::make_shared<platform::FakeServiceControl>();
  shared->answer = [this](const std::string &) { return unit; };
  EXPECT_EQ(
      ContentFilterProperties::submitter(shared, options)("com.corvanta.QuillmarchMac.Sievelark"),
      FilterPropertiesReader::Answer{Records{}});
  // Ties the name built from the identifier to the platform's constant: changing one without the
  // other fails here.
  EXPECT_EQ(shared->units, std::vector<std::string>{platform::kContentFilterUnit});
}

} // namespace
} // namespace qm
