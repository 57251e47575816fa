/*
 * Checks how a stop hold is read and written: a bad cause does not cost the hold, while a missing
 * required key does.
 */
#include "daemon/autotrack/WebStopHold.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

json::Json hold(const json::Json &cause) {
  json::Json h = {{"domain", "video.site"},
                  {"id", "0b7e5d7c-2f4a-4f3e-9b0e-1c2d3e4f5a6b"},
                  {"sessionId", "w-1"},
                  {"createdAt", "2025-03-01T09:30:00Z"}};
  // A discarded value is the marker for leaving the key out, which sets that case apart from
  // nullptr, where the key is there and holds null.
  if (!cause.is_discarded()) {
    h["cause"] = cause;
  }
  return h;
}

TEST(WebStopHold, CauseIsReadLeniently) {
  struct Case {
    json::Json cause;
    std::optional<WebHoldCause> expected;
  };
  // Matching is exact, so "Stop" with a capital gives no cause, just like an unknown word, a
  // number, null or a missing key.
  const Case cases[] = {
      {"stop", WebHoldCause::stop},
      {"depletion", WebHoldCause::depletion},
      {"Stop", std::nullopt},
      {"paused", std::nullopt},
      {3, std::nullopt},
      {nullptr, std::nullopt},
      {json::Json(json::Json::value_t::discarded), std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(WebStopHold::fromJson(hold(c.cause)).cause, c.expected) << c.cause.dump();
  }
}

TEST(WebStopHold, RoundTripsAndLeavesAbsentCauseOut) {
  WebStopHold h{"video.site", "0b7e5d7c-2f4a-4f3e-9b0e-1c2d3e4f5a6b", "w-1", 1740821400,
                WebHoldCause::depletion};
  EXPECT_EQ(WebStopHold::fromJson(h.toJson()), h);
  h.cause.reset();
  EXPECT_FALSE(h.toJson().contains("cause"));
}

TEST(WebStopHold, MissingRequiredKeyFails) {
  for (const char *key : {"domain", "id", "sessionId", "createdAt"}) {
    // Each pass starts from a fresh object, so just one required key is missing. The absent cause
    // cannot be what fails, since the lenient cases load without one.
    json::Json h = hold(json::Json(json::Json::value_t::discarded));
    h.erase(key);
    EXPECT_THROW(WebStopHold::fromJson(h), json::DecodeError) << key;
  }
}

} // namespace
} // namespace qm
