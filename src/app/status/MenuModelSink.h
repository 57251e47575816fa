#pragma once

#include <optional>
#include <string>

namespace qm {

// The menu as the status poll sees it: the status item's state word and
// titled lines known by tag. A toolkit's status item implements it; the
// poll never touches a toolkit itself. Main thread only.
class MenuModelSink {
public:
  // Tags of the lines the status poll keeps.
  static constexpr int kBlockingLine = 100;
  static constexpr int kReasonLine = 101;
  static constexpr int kActiveTaskLine = 102;
  // A removal of the blocking service asked for or under way.
  static constexpr int kRemovalLine = 103;

  virtual ~MenuModelSink() = default;

  // "block", "open" or "unknown".
  virtual void setStatus(const std::string &word) = 0;
  // Retitles the line and shows it; a missing line is skipped.
  virtual void showLine(int tag, const std::string &title) = 0;
  virtual void hideLine(int tag) = 0;
};

} // namespace qm
