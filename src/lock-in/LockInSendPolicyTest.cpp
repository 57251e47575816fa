/*
 * A table-driven check of LockInSendPolicy::classify: each row pairs a status, or none, with the
 * outcome the senders should act on, and one loop runs them all.
 */
#include "lock-in/LockInSendPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qm {
namespace {

using Outcome = LockInSendPolicy::Outcome;

TEST(LockInSendPolicyTest, ClassifiesEveryStatusClass) {
  struct Case {
    std::optional<int> status;
    Outcome outcome;
  };
  // The rows sit on both edges of each range (199 and 200, 299 and 300, 399 and 400, 499 and 500),
  // since a slipped comparison shows there first. 0, -1, 600 and 1000 are no HTTP statuses and
  // must still end in retry, so that no batch is dropped over them.
  const std::vector<Case> cases = {
      {std::nullopt, Outcome::retry},
      {100, Outcome::retry},
      {101, Outcome::retry},
      {199, Outcome::retry},
      {200, Outcome::sent},
      {201, Outcome::sent},
      {204, Outcome::sent},
      {299, Outcome::sent},
      {300, Outcome::retry},
      {302, Outcome::retry},
      {399, Outcome::retry},
      {400, Outcome::rejected},
      {401, Outcome::credentialRefused},
      {402, Outcome::rejected},
      {403, Outcome::credentialRefused},
      {404, Outcome::retry},
      {405, Outcome::rejected},
      {408, Outcome::retry},
      {409, Outcome::rejected},
      {410, Outcome::rejected},
      {413, Outcome::rejected},
      {422, Outcome::rejected},
      {429, Outcome::retry},
      {499, Outcome::rejected},
      {500, Outcome::retry},
      {503, Outcome::retry},
      {599, Outcome::retry},
      {0, Outcome::retry},
      {-1, Outcome::retry},
      {600, Outcome::retry},
      {1000, Outcome::retry},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(LockInSendPolicy::classify(c.status), c.outcome)
        << (c.status ? std::to_string(*c.status) : "no status");
  }
}

} // namespace
} // namespace qm
