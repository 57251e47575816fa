/*
 * Runs probeCompleted() from armed, latched and idle states and compares the whole consumer
 * afterwards, so a field changed by mistake fails as surely as a wrong time.
 */
#include "daemon/backend/AccountDeletionConsumer.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Consumer = AccountDeletionConsumer;

// An armed consumer with its probe under way. The count of 2 lets the cases show that a result
// leaves probeCount alone.
Consumer armedAt(double at) {
  Consumer consumer;
  consumer.armedAtMono = at;
  consumer.nextProbeMono = at;
  consumer.inFlight = true;
  consumer.probeCount = 2;
  return consumer;
}

TEST(AccountDeletionConsumerTest, ScheduleAfterAProbe) {
  struct Case {
    const char *name;
    Consumer before;
    Consumer::Outcome outcome;
    double now;
    Consumer after;
  };
  // Takes the consumer by value, so each expected state is an edited copy.
  auto with = [](Consumer consumer, auto edit) {
    edit(consumer);
    return consumer;
  };
  // The next probe is due at 100, and the answer at 200 must move it to 200 + 300 = 500.
  // NotDeleted must neither unlatch this consumer nor set a hold.
  Consumer latched = Consumer::latched(100, 100);
  latched.inFlight = true;
  const Case cases[] = {
      {"not deleted: disarmed and held", armedAt(100), Consumer::NotDeleted{"paused"}, 110,
       with(Consumer{},
            [](Consumer &c) {
              // 110 + 300 = 410. Starting from an empty consumer means the arming and the next
              // probe must both be gone.
              c.holdUntilMono = 410;
              c.probeCount = 2;
            })},
      {"no answer in the first minute: again at once", armedAt(100), Consumer::NoAnswer{"t"}, 140,
       with(armedAt(100),
            [](Consumer &c) {
              // 140 - 100 = 40 s lies inside the 60 s window, so the probe is due at once and the
              // arming time stays 100.
              c.nextProbeMono = 140;
              c.inFlight = false;
            })},
      {"no answer after the first minute: in 300 s", armedAt(100), Consumer::NoAnswer{"t"}, 170,
       with(armedAt(100),
            [](Consumer &c) {
              // 70 s after arming the window is over, so the next probe is due at 170 + 300 = 470.
              c.nextProbeMono = 470;
              c.inFlight = false;
            })},
      {"deleted: disarmed", armedAt(100), Consumer::Deleted{}, 110,
       with(Consumer{}, [](Consumer &c) { c.probeCount = 2; })},
      {"latched: every 300 s whatever the answer", latched, Consumer::NotDeleted{"active"}, 200,
       with(Consumer::latched(100, 500), [](Consumer &) {})},
      {"neither armed nor latched: only the flight ends",
       with(Consumer{}, [](Consumer &c) { c.inFlight = true; }), Consumer::NoAnswer{"t"}, 50,
       Consumer{}},
  };
  for (const auto &c : cases) {
    Consumer consumer = c.before;
    consumer.probeCompleted(c.outcome, c.now);
    EXPECT_EQ(consumer, c.after) << c.name;
  }
}

} // namespace
} // namespace qm
