/*
 * Runs LockInUserDefaults over a fake store in one sequence, where each step builds on the values
 * and the write-failure switch left by the last. Text must come back unchanged, and a lost write
 * must surface at the next synchronize.
 */
#include "app/shell/LockInUserDefaults.h"

#include "platform/fakes/FakeUserDefaults.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using platform::DefaultsValue;

TEST(LockInUserDefaultsTest, StringsPassThroughAndAFailedWriteFailsTheNextSync) {
  platform::FakeUserDefaults defaults;
  LockInUserDefaults lockIn(defaults);
  lockIn.setString("qm.lockIn.tracker", R"({"open":[]})");
  EXPECT_EQ(defaults.stringValue("qm.lockIn.tracker"), R"({"open":[]})");
  EXPECT_EQ(lockIn.string("qm.lockIn.tracker"), R"({"open":[]})");
  EXPECT_TRUE(lockIn.synchronize());

  defaults.values.insert_or_assign("qm.lockIn.firstOn", DefaultsValue::integer(1));
  EXPECT_EQ(lockIn.string("qm.lockIn.firstOn"), std::nullopt); // another kind reads as absent

  defaults.failWrites = true;
  lockIn.remove("qm.lockIn.tracker");
  EXPECT_TRUE(defaults.value("qm.lockIn.tracker"));
  // The failure is reported once: this call returns false and clears it, so the next returns true.
  EXPECT_FALSE(lockIn.synchronize());
  defaults.failWrites = false;
  EXPECT_TRUE(lockIn.synchronize()); // nothing failed since
  lockIn.remove("qm.lockIn.tracker");
  EXPECT_FALSE(defaults.value("qm.lockIn.tracker"));
}

} // namespace
} // namespace qm
