#pragma once

#include "platform/CommandRunner.h"

#include <functional>

namespace qm::platform {

// Records every command and answers from `answer` (status 0 by default).
class FakeCommandRunner : public CommandRunner {
public:
  struct Call {
    std::vector<std::string> argv;
    double timeoutSeconds = 0;
  };
  std::vector<Call> calls;
  std::function<CommandResult(const std::vector<std::string> &)> answer;

  CommandResult run(const std::vector<std::string> &argv, double timeoutSeconds) override {
    calls.push_back({argv, timeoutSeconds});
    return answer ? answer(argv) : CommandResult{};
  }
};

} // namespace qm::platform
