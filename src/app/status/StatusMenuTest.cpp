/*
 * Checks the menu model without a toolkit. The order of the lines is compared as a list of titles,
 * announcements are counted through the change callback, and the state words are checked against
 * their icons and labels.
 */
#include "app/status/StatusMenu.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Hidden lines are listed as well, so the comparison covers their position too; separators show as
// dashes because their title is empty.
std::vector<std::string> titles(const StatusMenu &menu) {
  std::vector<std::string> out;
  for (const auto &line : menu.lines()) {
    out.push_back(line.separator ? "---" : line.title);
  }
  return out;
}

TEST(StatusMenuTest, LinesInTheirOrderWithTheUpdateLineOnlyWithAnUpdater) {
  // The five empty strings are the lines that start hidden: two grace lines, then the active task,
  // reason and removal lines. The version is spelled out, so this list has to follow kAppVersion.
  const std::vector<std::string> without = {"Open Corvanta",
                                            "Corvanta 1.1.0",
                                            "Reload",
                                            "",
                                            "",
                                            "Content Filter: Checking…",
                                            "Blocking Service: Checking…",
                                            "---",
                                            "Blocking: Inactive",
                                            "",
                                            "",
                                            "",
                                            "---",
                                            "Quit"};
  EXPECT_EQ(titles(StatusMenu(false)), without);
  auto with = without;
  // Index 2 is the place right after the version line.
  with.insert(with.begin() + 2, "Check for Updates…");
  EXPECT_EQ(titles(StatusMenu(true)), with);

  StatusMenu menu(false);
  EXPECT_FALSE(menu.line(MenuModelSink::kReasonLine)->visible);
  EXPECT_FALSE(menu.line(MenuModelSink::kRemovalLine)->visible);
  EXPECT_FALSE(menu.line(MenuModelSink::kBlockingLine)->enabled());
  EXPECT_TRUE(menu.line(StatusMenu::kQuitLine)->enabled());
  EXPECT_EQ(menu.statusWord(), "unknown");
}

TEST(StatusMenuTest, ChangesAreAnnouncedOnlyWhenSomethingChanged) {
  StatusMenu menu(false);
  int changes = 0;
  menu.setOnChange([&] { ++changes; });
  menu.showLine(MenuModelSink::kBlockingLine, "Blocking: Active (12.50 Coins)");
  menu.showLine(MenuModelSink::kBlockingLine, "Blocking: Active (12.50 Coins)");
  // The reason line is hidden from the start, so this announces nothing.
  menu.hideLine(MenuModelSink::kReasonLine);
  menu.setStatus("block");
  menu.setStatus("block");
  menu.setTitle(StatusMenu::kQuitLine, "Quitting after the install finishes…");
  menu.showLine(999, "no such line");
  menu.setWarningMark(true);
  menu.setWarningMark(true);
  // The four are the first showLine, the first setStatus, the new Quit title and the first warning
  // mark. The repeats, the already hidden line and the unknown tag 999 add none.
  EXPECT_EQ(changes, 4);
  // Retitling must leave the action in place, or the line would stop quitting the app.
  EXPECT_EQ(menu.line(StatusMenu::kQuitLine)->action, MenuAction::quit);
}

TEST(StatusMenuTest, LooksOfTheStateWords) {
  EXPECT_EQ(StatusMenu::look("open"),
            (StatusMenu::Look{"statusbar-open", "Corvanta — not blocking"}));
  EXPECT_EQ(StatusMenu::look("block"),
            (StatusMenu::Look{"statusbar-block", "Corvanta — blocking"}));
  EXPECT_EQ(StatusMenu::look("unknown"),
            (StatusMenu::Look{"statusbar-unknown", "Corvanta — status unknown"}));
  EXPECT_EQ(StatusMenu::look("other").accessibleLabel, "Corvanta");
}

} // namespace
} // namespace qm
