/*
 * Drives the presenter against a fake view port and a hand-run executor, so each test decides when
 * posted tasks run and when an alert is answered. present only queues; executor.runUntilIdle lets
 * the alert reach the fake, which records its message and response callback. The fixture's present
 * writes each `then` into responses as "message:response", so that one list shows the order, the
 * number and the codes of the completions.
 */
#include "app/shell/AppAlertPresenter.h"

#include "base/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

class FakeAlertViews : public AlertViewPort {
public:
  struct Shown {
    std::string message;
    std::function<void(int)> responded;
    // The presenter destroys a view right after closing it, so the flag is shared with this
    // record, where a test can still read it.
    std::shared_ptr<bool> closed = std::make_shared<bool>(false);
  };
  class View : public AlertView {
  public:
    explicit View(std::shared_ptr<bool> closed) : closed_(std::move(closed)) {}
    void close() override { *closed_ = true; }

  private:
    std::shared_ptr<bool> closed_;
  };

  void activateApp() override { ++activations; }
  std::unique_ptr<AlertView> show(const AlertContent &content,
                                  std::function<void(int)> responded) override {
    shown.push_back({content.message, std::move(responded)});
    return std::make_unique<View>(shown.back().closed);
  }
  // The user answers the newest alert.
  void answer(int response) { shown.back().responded(response); }

  int activations = 0;
  std::vector<Shown> shown;
};

class AppAlertPresenterTest : public ::testing::Test {
protected:
  AlertContent alert(const std::string &message) { return {message, "", {}, {}}; }
  void present(const std::string &message, std::optional<AppAlertPresenter::Slot> slot = {},
               std::function<bool()> shouldPresent = {}) {
    presenter->present(alert(message), std::move(slot), std::move(shouldPresent), {},
                       [this, message](int response) {
                         responses.push_back(message + ":" + std::to_string(response));
                       });
  }
  std::vector<std::string> shownMessages() const {
    std::vector<std::string> out;
    for (const auto &shown : views->shown) {
      out.push_back(shown.message);
    }
    return out;
  }

  // Members initialise in this order and the later ones need the earlier: the executor makes the
  // queue, and the presenter takes the queue and the views.
  dispatch::ManualExecutor executor;
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::shared_ptr<FakeAlertViews> views = std::make_shared<FakeAlertViews>();
  std::shared_ptr<AppAlertPresenter> presenter = AppAlertPresenter::create(main, views);
  std::vector<std::string> responses;
};

TEST_F(AppAlertPresenterTest, ShowsOneAtATimeInRequestOrderOnALaterTurn) {
  present("A");
  present("B");
  EXPECT_TRUE(views->shown.empty()) << "never shown from inside the caller";
  executor.runUntilIdle();
  EXPECT_EQ(shownMessages(), (std::vector<std::string>{"A"}));
  // Completes A and schedules B at once, but B reaches the fake only when the executor runs again.
  views->answer(1001);
  executor.runUntilIdle();
  EXPECT_EQ(shownMessages(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(*views->shown[0].closed);
  views->answer(1000);
  executor.runUntilIdle();
  EXPECT_EQ(responses, (std::vector<std::string>{"A:1001", "B:1000"}));
  EXPECT_EQ(views->activations, 2);
}

TEST_F(AppAlertPresenterTest, SameSlotCollapsesWhileLiveButNotWhileFinishing) {
  const AppAlertPresenter::Slot slot = AppAlertPresenter::kDaemonUpgrade;
  present("blocker");
  present("first", slot);
  // "first" still waits behind the blocker, so this one is matched against the queue.
  present("while queued", slot);
  executor.runUntilIdle();
  // Moves "first" into current_ as scheduled. The executor has not run yet, so the next present
  // meets exactly that state.
  views->answer(1000);
  present("while scheduled", slot);
  executor.runUntilIdle();
  present("while running", slot);
  EXPECT_EQ(presenter->existingRequest(slot)->alert.message, "first");
  views->answer(1000);
  executor.runUntilIdle();
  EXPECT_EQ(shownMessages(), (std::vector<std::string>{"blocker", "first"}));
  EXPECT_EQ(responses, (std::vector<std::string>{"blocker:1000", "first:1000"}));

  // Asked again from inside the first one's `then`: queued and shown after.
  presenter->present(alert("again"), slot, {}, {}, [&](int) { present("once more", slot); });
  executor.runUntilIdle();
  // Runs the `then` of "again" while that request is finishing. existingRequest no longer reports
  // it, so "once more" is queued instead of collapsing.
  views->answer(1000);
  executor.runUntilIdle();
  EXPECT_EQ(views->shown.back().message, "once more");
}

TEST_F(AppAlertPresenterTest, WithdrawingUnseenNeverShowsAndRunningClosesWithAbort) {
  const AppAlertPresenter::Slot slot = AppAlertPresenter::kFilterApproval;
  present("shown");
  present("queued", slot);
  // "shown" already holds current_, so this takes the other request out of the queue.
  presenter->finish(presenter->existingRequest(slot));
  executor.runUntilIdle();
  presenter->finish(presenter->current());
  EXPECT_TRUE(*views->shown[0].closed);

  present("scheduled", slot);
  // The task for this request is already posted. It still runs below, finds the request no longer
  // current and shows nothing.
  presenter->finish(presenter->existingRequest(slot));
  executor.runUntilIdle();

  EXPECT_EQ(shownMessages(), (std::vector<std::string>{"shown"}));
  // Only the running alert answers, with the abort code -1001. The two withdrawn unseen end
  // without their `then`.
  EXPECT_EQ(responses, (std::vector<std::string>{"shown:-1001"}));
  // A late answer from the closed view is ignored.
  views->shown[0].responded(1000);
  EXPECT_EQ(responses.size(), 1u);
}

TEST_F(AppAlertPresenterTest, ShouldPresentFalseDropsSilentlyAndTheNextIsShown) {
  // The refused request gets no response either, and dropping it schedules "wanted" within the
  // same executor run.
  present("unwanted", std::nullopt, [] { return false; });
  present("wanted");
  executor.runUntilIdle();
  EXPECT_EQ(shownMessages(), (std::vector<std::string>{"wanted"}));
  EXPECT_TRUE(responses.empty());
}

TEST_F(AppAlertPresenterTest, WithdrawalDuringOnPresentedSkipsTheViewWithAbort) {
  presenter->present(
      alert("racing"), std::nullopt, {}, [&] { presenter->finish(presenter->current()); },
      [&](int response) { responses.push_back(std::to_string(response)); });
  // The withdrawal comes while the request is running without a view, so it only sets
  // dismissPending. run then completes with -1001 instead of calling show.
  executor.runUntilIdle();
  EXPECT_TRUE(views->shown.empty());
  EXPECT_EQ(responses, (std::vector<std::string>{"-1001"}));
}

TEST_F(AppAlertPresenterTest, ShutDownEndsEverythingOnceAndRunsIdleWork) {
  present("on screen");
  present("waiting");
  executor.runUntilIdle();
  bool idle = false;
  presenter->whenIdle([&] { idle = true; });
  EXPECT_FALSE(idle);
  presenter->shutDown();
  // The second call returns early, so the response and the idle work are not repeated.
  presenter->shutDown();
  EXPECT_TRUE(idle);
  present("later");
  executor.runUntilIdle();
  EXPECT_EQ(shownMessages(), (std::vector<std::string>{"on screen"}));
  // "waiting" was still queued at shutdown and ends without a response.
  EXPECT_EQ(responses, (std::vector<std::string>{"on screen:-1001"}));
}

TEST_F(AppAlertPresenterTest, IdleWorkWaitsForEveryQueuedAlertToBeAnswered) {
  present("install failed");
  bool quit = false;
  // The alert is only scheduled here, not yet shown, but current_ is set and that already holds
  // the work back.
  presenter->whenIdle([&] { quit = true; });
  executor.runUntilIdle();
  EXPECT_FALSE(quit);
  views->answer(1000);
  // True without another executor run, because completing the last alert runs the idle work
  // directly.
  EXPECT_TRUE(quit);
  bool again = false;
  presenter->whenIdle([&] { again = true; });
  EXPECT_TRUE(again) << "runs at once when idle";
}

} // namespace
} // namespace qm
