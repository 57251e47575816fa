#include "content-filter/FilterStateLoader.h"

#include "content-filter/FilterDataProviderTestFixture.h"

namespace qm {
namespace {

using testing::stateOf;

// The provider fixture's folder and publishing, with a loader of its own.
class FilterStateLoaderTest : public testing::ProviderFixture {
protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    FilterEnforcementReader::Options options;
    options.expectedOwnerUid = ::geteuid();
    loader_ = FilterStateLoader::create(path(), options, {});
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

  std::shared_ptr<FilterStateLoader> loader_;
};

TEST_F(FilterStateLoaderTest, ALeaseRenewalIsTakenWithoutDecodingTheLists) {
  publish(leasedUntil(1000));
  EXPECT_EQ(stateOf(*loader_->current().trusted), leasedUntil(1000));
  // The daemon renews its lease every few seconds: only the lease changes.
  for (const std::uint64_t until : {2000, 3000}) {
    publish(leasedUntil(until));
    const auto current = loader_->current();
    EXPECT_EQ(stateOf(*current.trusted), leasedUntil(until));
    EXPECT_TRUE(current.trusted->lists->blockedDomains.containsEqualOrUnder("www.b.test"));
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
  publish(changed);
  EXPECT_EQ(stateOf(*loader_->current().trusted), changed);
  EXPECT_EQ(loader_->fullDecodes(), 2u);
  EXPECT_EQ(loader_->leaseRenewals(), 2u);
}

// The watch reports every entry of the folder: the daemon's other files and
// its temporary file read nothing again.
TEST_F(FilterStateLoaderTest, WatchEventsDecodeOnlyAFileThatChanged) {
  auto fileWatch = std::make_shared<fakes::FakeFileWatch>();
  fileWatch->directories[dir_] = {1, 1};
  FilterEnforcementReader::Options options;
  options.expectedOwnerUid = ::geteuid();
  std::vector<std::function<void()>> queued;
  const auto loader = FilterStateLoader::create(
      path(), options, [&](std::function<void()> work) { queued.push_back(std::move(work)); },
      fileWatch, clocks_);
  publish(leasedUntil(1000));
  loader->prime();
  EXPECT_TRUE(loader->watching());
  for (int event = 0; event < 3; ++event) {
    fileWatch->fireDirectory(dir_, platform::FileWatch::entriesChanged);
  }
  for (auto &work : std::exchange(queued, {})) {
    work();
  }
  EXPECT_EQ(loader->fullDecodes(), 1u);
  EXPECT_EQ(loader->leaseRenewals(), 0u);

  // A flow finds a change before the watch's event has been taken up: the
  // decodes they both ask for run one after the other, and only the first
  // reads the file.
  publish(leasedUntil(2000));
  auto changed = leasedUntil(3000);
  changed.blockedDomains.push_back("c.test");
  publish(changed);
  loader->current();
  fileWatch->fireDirectory(dir_, platform::FileWatch::entriesChanged);
  for (auto &work : std::exchange(queued, {})) {
    work();
  }
  EXPECT_EQ(stateOf(*loader->current().trusted), changed);
  EXPECT_EQ(loader->fullDecodes(), 2u);
  EXPECT_EQ(loader->leaseRenewals(), 0u);
  EXPECT_TRUE(queued.empty());
}

// Lists that something still holds when a decode replaces them (the learnt
// names' check, a peeked flow's capture, the same lists under a lease the
// filter stretched) are freed by a later decode, never by the holder letting
// go: on a flow's thread that free of a long list would hold the flow up. Over
// quiet rewrites, as the daemon's renewals or changed lists come while no flow
// asks.
TEST_F(FilterStateLoaderTest, ListsHeldAcrossReplacementsAreFreedByADecodeNotByTheirHolder) {
  const auto changed = [](std::uint64_t until) {
    auto state = leasedUntil(until);
    state.blockedDomains.push_back("c" + std::to_string(until) + ".test");
    return state;
  };
  struct Case {
    const char *name;
    std::function<std::shared_ptr<const FilterRules>(std::shared_ptr<const FilterRules>)> hold;
  };
  const Case cases[] = {
      {"the decoded rules", [](auto rules) { return rules; }},
      {"the rules under another lease",
       [](auto rules) {
         return FilterRules::withLease(*rules, {"boot", 99'000});
       }},
  };
  for (const Case &c : cases) {
    publish(changed(1000));
    auto held = c.hold(loader_->current().trusted);
    const std::weak_ptr<const FilterRules::Lists> watched = held->lists;
    for (const std::uint64_t until : {2000, 3000}) {
      publish(leasedUntil(until));
      publish(changed(until));
      EXPECT_EQ(stateOf(*loader_->current().trusted), changed(until)) << c.name;
    }
    held.reset();
    EXPECT_FALSE(watched.expired()) << c.name << ": freed by the holder letting go";
    publish(changed(4000));
    loader_->current();
    EXPECT_TRUE(watched.expired()) << c.name << ": kept past the next decode";
  }
}

// A renewal of the lease shares the lists in force: however many renewals
// are held (each peeked flow pins its own), the names are there once.
TEST_F(FilterStateLoaderTest, LeaseRenewalsShareTheListsInForce) {
  auto state = leasedUntil(1000);
  state.blockedDomains = {"a.test", "b.test"};
  publish(state);
  std::vector<std::shared_ptr<const FilterRules>> held{loader_->current().trusted};
  for (const std::uint64_t until : {2000, 3000, 4000}) {
    state.leaseUntilUptimeNs = until;
    publish(state);
    held.push_back(loader_->current().trusted);
    EXPECT_EQ(stateOf(*held.back()), state);
  }
  EXPECT_EQ(loader_->leaseRenewals(), 3u);
  for (const auto &rules : held) {
    EXPECT_EQ(rules->lists, held.front()->lists);
  }
}

} // namespace
} // namespace qm
