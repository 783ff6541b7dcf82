/*
 * Checks that the login bottom sheet takes 450 of an 800-pixel-tall navigator, which is nine
 * sixteenths. It also checks that a click above the sheet deletes it, and that a fresh sheet opens
 * afterwards. A second test checks that replaceRoot drops every earlier route.
 */
#include "ui/navigation/navigator.h"
#include "ui/screens/accounts/login_screen.h"
#include "ui/screens/accounts/registration_screen.h"
#include "ui/screens/accounts/validation_code_screen.h"
#include "ui/widgets/bottom_sheet.h"
#include "virtual_clock.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace tavrello {
namespace {

// Always yields no picture, so these tests never load an image.
struct NoPicture : FilePicker {
  QCoro::Task<std::optional<QString>> pickImage() override { co_return std::nullopt; }
};

// Only the push-holder creator, the picker and the clock are filled in; every other service stays
// default-constructed.
AccountScreensContext context(Clock& clock) {
  AccountScreensContext c;
  c.services.createPushHolder = [] {};
  c.picker = std::make_shared<NoPicture>();
  c.clock = &clock;
  return c;
}

}  // namespace

TEST(AccountScreens, LoginSheetTakesNineSixteenthsAndClosesOnAClickOutside) {
  testing::VirtualClock clock;
  Navigator navigator;
  navigator.resize(400, 800);
  auto* login = new LoginScreen(context(clock), [](QString) -> QCoro::Task<void> { co_return; }, std::nullopt);
  navigator.push(login);
  navigator.show();
  QPointer<BottomSheet> sheet = login->openLoginSheet();
  // Nine sixteenths of 800 is 450, so the panel spans the full 400 width with its top at y = 800 -
  // 450 = 350.
  EXPECT_EQ(sheet->panel()->geometry(), QRect(0, 800 - 450, 400, 450));
  // y = 100 lies above the panel top at 350, so the click lands outside the panel.
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(200, 100));
  // The sheet is removed with a deferred delete, so the QPointer only becomes null once those
  // events are sent.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(sheet.isNull());
  // Each opening makes a new form.
  EXPECT_NE(login->openLoginSheet(), nullptr);
}

TEST(Navigator, ReplaceRootLeavesOnlyTheNewRoute) {
  Navigator navigator;
  navigator.push(new QWidget);
  navigator.push(new QWidget);
  auto* root = new QWidget;
  navigator.replaceRoot(root);
  EXPECT_EQ(navigator.routeCount(), 1);
  EXPECT_EQ(navigator.currentRoute(), root);
}

}  // namespace tavrello
