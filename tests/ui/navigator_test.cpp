/*
 * Checks the navigator's route stack, that a dismissed confirmation resolves as "no", and that
 * every awaited dialog, confirmation or route ends as dismissed when its parent widget is deleted.
 * The waits are coroutine tasks driven by a virtual clock. A task is started, the clock is
 * advanced until the task reports ready, and `clock.run` then yields its result.
 */
#include "ui/navigation/navigator.h"
#include "ui/screens/chat/chat_dialogs.h"
#include "ui/widgets/dialog.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>

namespace tavrello {

TEST(Navigator, RouteOperations) {
  Navigator navigator;
  // Each route is a label whose object name equals its text, so `currentRoute()->objectName()`
  // tells which route is on top.
  auto route = [](const char* name) {
    auto* widget = new QLabel(name);
    widget->setObjectName(name);
    return widget;
  };
  navigator.push(route("home"));
  navigator.push(route("settings"));
  navigator.push(route("about"));
  EXPECT_EQ(navigator.routeCount(), 3);
  EXPECT_EQ(navigator.currentRoute()->objectName(), "about");

  navigator.pop();
  EXPECT_EQ(navigator.currentRoute()->objectName(), "settings");
  // The stack is home, settings before this. Replacing the top gives home, chat, so the count
  // stays 2.
  navigator.pushReplacement(route("chat"));
  EXPECT_EQ(navigator.routeCount(), 2);
  EXPECT_EQ(navigator.currentRoute()->objectName(), "chat");

  navigator.push(route("dialog-like"));
  // The stack is home, chat, dialog-like. Removing all but the first and pushing call leaves home,
  // call: two routes.
  navigator.pushAndRemoveUntilFirst(route("call"));
  EXPECT_EQ(navigator.routeCount(), 2);
  EXPECT_EQ(navigator.currentRoute()->objectName(), "call");

  // `popToFirst` leaves only home. A further pop must not remove that last route, so the count
  // stays 1.
  navigator.popToFirst();
  navigator.pop();  // the first route stays
  EXPECT_EQ(navigator.routeCount(), 1);
  EXPECT_EQ(navigator.currentRoute()->objectName(), "home");
}

TEST(Navigator, DismissedConfirmationCountsAsNo) {
  testing::VirtualClock clock;
  Navigator navigator;
  navigator.show();
  auto answer = navigator.confirm("End call", "End the call?", "Yes", "No");
  QDialog* box = navigator.findChild<QDialog*>();
  ASSERT_NE(box, nullptr);
  // Rejecting stands for closing the dialog without pressing either button.
  box->reject();
  // Advances virtual time for up to one second until the task completes. `run()` then yields its
  // bool, which is expected to be false.
  EXPECT_TRUE(clock.advanceUntil([&] { return answer.isReady(); }, std::chrono::seconds(1)));
  EXPECT_FALSE(clock.run(std::move(answer)));
}

// Every awaited dialog or route ends its wait when its parent goes away without an answer (the
// screen under it was removed): the waiter resumes as dismissed and its frame is released.
TEST(UiWaits, EndAsDismissedWhenTheParentIsDestroyed) {
  using namespace std::chrono_literals;
  testing::VirtualClock clock;
  const struct {
    const char* name;
    std::function<QCoro::Task<bool>(QWidget*)> start;  // true: an answer came
  } waits[] = {
      {"yes or no", [](QWidget* parent) { return Dialog::ask(parent, "Title", "Text", "Yes", "No"); }},
      {"a choice",
       [](QWidget* parent) -> QCoro::Task<bool> {
         const QStringList choices{QStringLiteral("One")};  // not braced inside co_await (g++ 12)
         const auto answer = co_await Dialog::choose(parent, "Title", "Text", choices, "Cancel");
         co_return answer.has_value();
       }},
      {"the navigator's confirmation",
       [](QWidget* parent) { return (new Navigator(parent))->confirm("Title", "Text", "Yes", "No"); }},
      {"End Call",
       [](QWidget* parent) -> QCoro::Task<bool> { co_return (co_await EndCallDialog::ask(parent)).has_value(); }},
      {"a pushed route",
       [](QWidget* parent) -> QCoro::Task<bool> {
         // The navigator is a child of parent, so deleting parent takes it and the pushed route
         // with it, and that ends the wait on the route's destruction.
         auto* navigator = new Navigator(parent);
         auto* route = new QLabel("route");
         navigator->push(route);
         co_await waitForDestroyed(route);
         co_return false;
       }},
  };
  for (const auto& wait : waits) {
    SCOPED_TRACE(wait.name);
    // A fresh top-level parent for each case, so each wait is cut off on its own.
    auto* parent = new QWidget;
    parent->show();
    auto answer = wait.start(parent);
    // After 1 ms the dialog or route is up but unanswered, so the task must still be pending.
    clock.advance(1ms);
    EXPECT_FALSE(answer.isReady());
    delete parent;
    ASSERT_TRUE(clock.advanceUntil([&] { return answer.isReady(); }, 1s));
    EXPECT_FALSE(clock.run(std::move(answer)));
  }
}

}  // namespace tavrello
