#pragma once

#include "app/shell/AlertView.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

// Alert views for tests: keeps one line for each alert shown and the answer
// to the newest, and draws nothing.
class RecordingAlertViews : public AlertViewPort {
public:
  using Line = std::function<std::string(const AlertContent &)>;

  // By default an alert's line is its message alone.
  explicit RecordingAlertViews(Line line =
                                   [](const AlertContent &content) { return content.message; })
      : line_(std::move(line)) {}

  class View : public AlertView {
  public:
    void close() override {}
  };

  void activateApp() override {}
  std::unique_ptr<AlertView> show(const AlertContent &content,
                                  std::function<void(int)> responded) override {
    shown.push_back(line_(content));
    answer = std::move(responded);
    return std::make_unique<View>();
  }

  std::vector<std::string> shown;
  std::function<void(int)> answer;

private:
  Line line_;
};

} // namespace qm::testing
