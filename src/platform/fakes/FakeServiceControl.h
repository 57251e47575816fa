#pragma once

#include "platform/ServiceControl.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// Records every unit asked for and answers from `answer` (a failure by default).
class FakeServiceControl : public ServiceControl {
public:
  std::vector<std::string> units;
  std::function<ShowResult(const std::string &)> answer;

  ShowResult show(const std::string &unit, double) override {
    units.push_back(unit);
    return answer ? answer(unit) : ShowResult{Failure{"no answer configured"}};
  }

  // ---- Install verbs ----
  // Records each verb as "daemon-reload", "enable --now UNIT" or
  // "disable --now UNIT" in `installCalls`; `installAnswer` fails the verbs
  // it answers with a Failure (all succeed by default).
  std::vector<std::string> installCalls;
  std::function<std::optional<Failure>(const std::string &call)> installAnswer;

  std::optional<Failure> reloadUnitFiles(double) override { return record("daemon-reload"); }
  std::optional<Failure> enableNow(const std::string &unit, double) override {
    return record("enable --now " + unit);
  }
  std::optional<Failure> disableNow(const std::string &unit, double) override {
    return record("disable --now " + unit);
  }

private:
  std::optional<Failure> record(const std::string &call) {
    installCalls.push_back(call);
    return installAnswer ? installAnswer(call) : std::nullopt;
  }
};

} // namespace qm::platform
