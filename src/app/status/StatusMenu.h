#pragma once

#include "app/status/MenuModelSink.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// What a menu line does when chosen.
enum class MenuAction {
  none,
  openWindow,
  reloadWindow,
  quit,
  installDaemon,
  installFilter,
  openFilterApprovalPane,
  checkForUpdates,
};

// The status item's menu as data: the lines in their fixed order, known
// again by tag, and the state word the item shows. A toolkit adapter renders
// it and re-renders on every change; the poll and the device-setup lines
// only ever touch this model. Main thread only.
class StatusMenu : public MenuModelSink {
public:
  static constexpr int kBlockingServiceLine = 200;
  static constexpr int kBlockingServiceGraceLine = 210;
  static constexpr int kContentFilterGraceLine = 211;
  static constexpr int kContentFilterLine = 300;
  static constexpr int kQuitLine = 400;

  struct Line {
    int tag = 0; // 0: a line nobody finds again
    std::string title;
    MenuAction action = MenuAction::none;
    bool visible = true;
    bool separator = false;
    // A line without an action cannot be chosen.
    bool enabled() const { return action != MenuAction::none && !separator; }
    bool operator==(const Line &) const = default;
  };

  // The icon and the accessible label of a state word ("open", "block",
  // "unknown"); any other word is labelled "Corvanta" with the unknown icon.
  struct Look {
    std::string iconName;
    std::string accessibleLabel;
    bool operator==(const Look &) const = default;
  };
  static Look look(std::string_view word);

  // The "Check for Updates…" line exists only with an updater.
  explicit StatusMenu(bool hasUpdater);

  void setStatus(const std::string &word) override;
  void showLine(int tag, const std::string &title) override;
  void hideLine(int tag) override;

  // Retitles a line (and sets what it does); a missing tag is skipped.
  void setLine(int tag, const std::string &title, MenuAction action);
  void setTitle(int tag, const std::string &title);
  void setVisible(int tag, bool visible);

  // The "⚠" beside the status icon.
  void setWarningMark(bool shown);
  // The text beside the status icon: "●" stands in for a missing icon,
  // "⚠" is the warning mark, otherwise the icon stands alone.
  std::string statusTitle(bool hasIcon) const;

  const std::vector<Line> &lines() const { return lines_; }
  const Line *line(int tag) const;
  const std::string &statusWord() const { return statusWord_; }

  // Called after every change, for the adapter to re-render.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

private:
  Line *find(int tag);
  void changed();

  std::vector<Line> lines_;
  std::string statusWord_ = "unknown";
  bool warningMark_ = false;
  std::function<void()> onChange_;
};

} // namespace qm
