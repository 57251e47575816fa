#include "content-filter/FilterStateLoader.h"

#include "base/json/Json.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

class FilterStateLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "state-loader-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    FilterEnforcementReader::Options options;
    options.expectedOwnerUid = ::geteuid();
    loader_ = FilterStateLoader::create(path(), options, {});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return dir_ + "/filter_state.json"; }
  void publishBytes(const std::string &bytes) {
    const std::string temporary = path() + ".new";
    FILE *file = std::fopen(temporary.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(bytes.c_str(), file);
    std::fclose(file);
    ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);
    ASSERT_EQ(std::rename(temporary.c_str(), path().c_str()), 0);
  }
  static FilterEnforcementState leasedUntil(std::uint64_t until) {
    FilterEnforcementState state;
    state.schemaVersion = 1;
    state.shouldBlock = true;
    state.blockedDomains = {"a.test", "b.test"};
    state.leaseBootSessionUUID = "boot";
    state.leaseUntilUptimeNs = until;
    return state;
  }

  std::string dir_;
  std::shared_ptr<FilterStateLoader> loader_;
};

TEST_F(FilterStateLoaderTest, ALeaseRenewalIsTakenWithoutDecodingTheLists) {
  publishBytes(json::compact(leasedUntil(1000).toJson()));
  EXPECT_EQ(loader_->current().trusted->state, leasedUntil(1000));
  // The daemon renews its lease every few seconds: only the lease changes.
  for (const std::uint64_t until : {2000, 3000}) {
    publishBytes(json::compact(leasedUntil(until).toJson()));
    const auto current = loader_->current();
    EXPECT_EQ(current.trusted->state, leasedUntil(until));
    EXPECT_TRUE(current.trusted->blockedDomains.containsEqualOrUnder("www.b.test"));
  }
  EXPECT_EQ(loader_->fullDecodes(), 1u);
  EXPECT_EQ(loader_->leaseRenewals(), 2u);

  // A renewal that would not decode changes nothing; a changed list decodes.
  const auto before = loader_->current().trusted;
  publishBytes(json::compact(leasedUntil(4000).toJson()) + "x");
  EXPECT_EQ(loader_->current().trusted, before);
  EXPECT_EQ(loader_->current().file->kind, FilterStateRead::Kind::corrupt);
  auto changed = leasedUntil(5000);
  changed.blockedDomains.push_back("c.test");
  publishBytes(json::compact(changed.toJson()));
  EXPECT_EQ(loader_->current().trusted->state, changed);
  EXPECT_EQ(loader_->fullDecodes(), 2u);
  EXPECT_EQ(loader_->leaseRenewals(), 2u);
}

} // namespace
} // namespace qm
