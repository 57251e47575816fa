#pragma once

#include "platform/ServiceControl.h"

#include <functional>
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
};

} // namespace qm::platform
