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
};

} // namespace qm::platform
