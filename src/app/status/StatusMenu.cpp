/*
 * Builds the menu's lines once and afterwards edits them in place, so their order and number stay
 * as constructed. A line edit finds its line by tag, returns early when nothing would differ, and
 * otherwise stores the new values and runs the change callback. The state word and the warning
 * mark follow the same pattern, so repeated identical polls cause no re-render.
 */
#include "app/status/StatusMenu.h"

#include "app/shell/AppVersion.h"

namespace qm {

StatusMenu::Look StatusMenu::look(std::string_view word) {
  if (word == "open") {
    return {"statusbar-open", "Corvanta — not blocking"};
  }
  if (word == "block") {
    return {"statusbar-block", "Corvanta — blocking"};
  }
  if (word == "unknown") {
    return {"statusbar-unknown", "Corvanta — status unknown"};
  }
  // An unexpected word gets a label that claims nothing about blocking.
  return {"statusbar-unknown", "Corvanta"};
}

StatusMenu::StatusMenu(bool hasUpdater) {
  const auto add = [this](Line line) { lines_.push_back(std::move(line)); };
  add({0, "Open Corvanta", MenuAction::openWindow});
  add({0, "Corvanta " + std::string(kAppVersion), MenuAction::none});
  if (hasUpdater) {
    add({0, "Check for Updates…", MenuAction::checkForUpdates});
  }
  add({0, "Reload", MenuAction::reloadWindow});
  // Starts hidden and untitled. showLine fills and reveals such a line in one step, while setLine
  // alone would leave it hidden.
  add({kBlockingServiceGraceLine, "", MenuAction::none, false});
  add({kContentFilterGraceLine, "", MenuAction::none, false});
  add({kContentFilterLine, "Content Filter: Checking…", MenuAction::installFilter});
  add({kBlockingServiceLine, "Blocking Service: Checking…", MenuAction::installDaemon});
  add({0, "", MenuAction::none, true, true});
  add({kBlockingLine, "Blocking: Inactive", MenuAction::none});
  // The active task stands above the reason.
  add({kActiveTaskLine, "", MenuAction::none, false});
  add({kReasonLine, "", MenuAction::none, false});
  add({kRemovalLine, "", MenuAction::none, false});
  add({0, "", MenuAction::none, true, true});
  add({kQuitLine, "Quit", MenuAction::quit});
}

void StatusMenu::setStatus(const std::string &word) {
  if (word == statusWord_) {
    return;
  }
  statusWord_ = word;
  changed();
}

void StatusMenu::showLine(int tag, const std::string &title) {
  Line *line = find(tag);
  // A hidden line that already has this title must still be revealed, so both have to match before
  // the call is skipped.
  if (line == nullptr || (line->title == title && line->visible)) {
    return;
  }
  line->title = title;
  line->visible = true;
  changed();
}

void StatusMenu::hideLine(int tag) { setVisible(tag, false); }

void StatusMenu::setLine(int tag, const std::string &title, MenuAction action) {
  Line *line = find(tag);
  if (line == nullptr || (line->title == title && line->action == action)) {
    return;
  }
  line->title = title;
  line->action = action;
  changed();
}

// Hands the line's present action back to setLine, which does the comparing and announcing.
void StatusMenu::setTitle(int tag, const std::string &title) {
  if (const Line *line = this->line(tag)) {
    setLine(tag, title, line->action);
  }
}

void StatusMenu::setVisible(int tag, bool visible) {
  Line *line = find(tag);
  if (line == nullptr || line->visible == visible) {
    return;
  }
  line->visible = visible;
  changed();
}

void StatusMenu::setWarningMark(bool shown) {
  if (shown == warningMark_) {
    return;
  }
  warningMark_ = shown;
  changed();
}

std::string StatusMenu::statusTitle(bool hasIcon) const {
  // The missing icon comes first: without one the dot is shown even while the warning mark is set.
  if (!hasIcon) {
    return "●";
  }
  return warningMark_ ? "⚠" : "";
}

// Several lines share tag 0, so it matches none of them. The result points into lines_, which does
// not grow after construction.
const StatusMenu::Line *StatusMenu::line(int tag) const {
  for (const auto &line : lines_) {
    if (tag != 0 && line.tag == tag) {
      return &line;
    }
  }
  return nullptr;
}

StatusMenu::Line *StatusMenu::find(int tag) { return const_cast<Line *>(line(tag)); }

// Runs the callback on the caller's stack, after the new value is stored, so a callback that reads
// the menu sees it.
void StatusMenu::changed() {
  if (onChange_) {
    onChange_();
  }
}

} // namespace qm
