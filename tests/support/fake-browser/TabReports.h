#pragma once

// What the browser stand-in's extension says about its one open tab: a
// report when the tab opens, then one more on every heartbeat frame of the
// native host (10 s apart) while the tab stays open, as the extension keeps
// its open pages known. The daemon forgets a browser that has not reported
// for 150 s: a tab reported only once would lose its web session while it is
// still open.

#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qm::testing {

class TabReports {
public:
  TabReports(std::string site, std::string instance)
      : site_(std::move(site)), instance_(std::move(instance)) {}

  // The report of the tab's opening.
  json::Json opened() { return next(); }
  // The report a frame of the native host calls for, if any.
  std::optional<json::Json> answer(const json::Json &frame) {
    if (!frame.is_object() || frame.value("type", std::string()) != "heartbeat") {
      return std::nullopt;
    }
    return next();
  }
  std::int64_t reported() const { return seq_; }

private:
  json::Json next() {
    return json::Json{{"type", "metered_open_set"},
                      {"parents", {site_}},
                      {"seq", ++seq_},
                      {"instance", instance_},
                      {"query_ok", true}};
  }

  std::string site_;
  std::string instance_;
  std::int64_t seq_ = 0;
};

} // namespace qm::testing
