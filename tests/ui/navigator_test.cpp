#include "ui/navigation/navigator.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>

namespace tavrello {

TEST(Navigator, RouteOperations) {
  Navigator navigator;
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
  navigator.pushReplacement(route("chat"));
  EXPECT_EQ(navigator.routeCount(), 2);
  EXPECT_EQ(navigator.currentRoute()->objectName(), "chat");

  navigator.push(route("dialog-like"));
  navigator.pushAndRemoveUntilFirst(route("call"));
  EXPECT_EQ(navigator.routeCount(), 2);
  EXPECT_EQ(navigator.currentRoute()->objectName(), "call");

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
  box->reject();
  EXPECT_TRUE(clock.advanceUntil([&] { return answer.isReady(); }, std::chrono::seconds(1)));
  EXPECT_FALSE(clock.run(std::move(answer)));
}

}  // namespace tavrello
