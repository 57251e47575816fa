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

  // --- Removal verbs: each call is recorded as "verb unit"; readings come
  // from `readings` (the last one repeats), statuses from `verbStatus`.
  std::vector<std::string> calls;
  std::vector<JobReading> readings{JobReading{JobReading::gone, "", 0}};
  std::function<int(const std::string &verb)> verbStatus = [](const std::string &) { return 0; };

  JobReading readJob(const std::string &unit, double) override {
    calls.push_back("read " + unit);
    const JobReading reading = readings.front();
    if (readings.size() > 1) {
      readings.erase(readings.begin());
    }
    return reading;
  }
  int bootOut(const std::string &unit, double) override {
    calls.push_back("bootout " + unit);
    return verbStatus("bootout");
  }
  int killJob(const std::string &unit, double) override {
    calls.push_back("kill " + unit);
    return verbStatus("kill");
  }
  int forgetRemovedUnits(double) override {
    calls.push_back("reload");
    return verbStatus("reload");
  }
  int enableAtBoot(const std::string &unit, double) override {
    calls.push_back("enable " + unit);
    return verbStatus("enable");
  }
  int disableAtBoot(const std::string &unit, double) override {
    calls.push_back("disable " + unit);
    return verbStatus("disable");
  }

private:
  std::optional<Failure> record(const std::string &call) {
    installCalls.push_back(call);
    return installAnswer ? installAnswer(call) : std::nullopt;
  }
};

} // namespace qm::platform
