/*
 * Tests the home screen's helpers against one fixed instant: date wording in two time zones, what
 * a history tap does, which avatar letter, colour or photo is shown, and the outgoing card's
 * fallbacks. The last test drives a HomeController with hand-built services on a virtual clock,
 * destroys it while the image pick is still pending, and checks that the upload still finishes
 * from its own copies.
 */
#include "core/home/home_controller.h"
#include "core/home/home_logic.h"
#include "core/util/async.h"
#include "core/util/string_hash.h"
#include "qt_printers.h"
#include "virtual_clock.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavrello {
namespace {

// Noon UTC is 8:00 AM in New York (UTC-4 in June) and 9:00 PM in Tokyo (UTC+9), and the expected
// times below follow from that.
const QDateTime kNow(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);  // a Monday

QDateTime utc(int y, int mo, int d, int h, int mi = 0) { return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC); }

// Whole days decide the wording; the zone decides the clock time, the weekday and the date.
TEST(FormatDate, WordingByAgeInTwoZones) {
  struct Case {
    const char* what;
    QDateTime time;
    const char* newYork;
    const char* tokyo;
  };
  // 23 hours ago is 10:00 PM on May 31 in Tokyo, already the day before there, yet it still shows
  // a clock time, while 25 hours ago shows Yesterday. May 29 02:00 UTC is Thursday evening in New
  // York and Friday morning in Tokyo, and May 24 02:00 UTC is still May 23 in New York. 30 hours
  // ahead lands on Tuesday afternoon in New York and early Wednesday in Tokyo.
  const Case cases[] = {
      {"minutes ago", kNow.addSecs(-5 * 60), "7:55 AM", "8:55 PM"},
      {"23 hours ago", kNow.addSecs(-23 * 3600), "9:00 AM", "10:00 PM"},
      {"25 hours ago", kNow.addSecs(-25 * 3600), "Yesterday", "Yesterday"},
      {"3 days ago", utc(2026, 5, 29, 2), "Thursday", "Friday"},
      {"8 days ago", utc(2026, 5, 24, 2), "May 23, 26", "May 24, 26"},
      {"last year", utc(2025, 1, 5, 12), "Jan 05, 25", "Jan 05, 25"},
      {"2 hours ahead", kNow.addSecs(2 * 3600), "10:00 AM", "11:00 PM"},
      {"30 hours ahead", kNow.addSecs(30 * 3600), "Tuesday", "Wednesday"},
  };
  const QTimeZone newYork("America/New_York");
  const QTimeZone tokyo("Asia/Tokyo");
  // Needs the system's zone database; the test stops here if either zone is missing.
  ASSERT_TRUE(newYork.isValid() && tokyo.isValid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(home::formatDate(c.time, kNow, newYork), QString::fromUtf8(c.newYork));
    EXPECT_EQ(home::formatDate(c.time, kNow, tokyo), QString::fromUtf8(c.tokyo));
  }
}

TEST(TapOutcome, SettingDecidesUnlessTheCallIsForced) {
  using home::TapOutcome;
  struct Case {
    HistoryTapAction setting;
    TapOutcome tap;
  };
  for (const Case& c : {Case{HistoryTapAction::call, TapOutcome::call},
                        Case{HistoryTapAction::requestCallback, TapOutcome::requestCallback},
                        Case{HistoryTapAction::askEachTime, TapOutcome::askEachTime}}) {
    SCOPED_TRACE(toString(c.setting).toStdString());
    EXPECT_EQ(home::tapOutcome(c.setting, false), c.tap);
    // A forced tap always calls, whatever the setting.
    EXPECT_EQ(home::tapOutcome(c.setting, true), TapOutcome::call);
  }
}

TEST(HistoryAvatar, PhotoOverLetterAndTheRightColour) {
  const CallHistoryEntry plain(QStringLiteral("bob"), kNow, true);
  auto look = home::historyAvatar(plain);
  EXPECT_EQ(look.letter, "B");
  EXPECT_EQ(look.color, avatarColorForText(QStringLiteral("bob")));
  EXPECT_FALSE(look.photo);

  // The contact's colour index (negative ones wrap), and no letter for an empty name.
  const CallHistoryEntry unnamed(QStringLiteral("bob"), kNow, true, AppContact(QString(), QStringLiteral("Bob"), -1));
  look = home::historyAvatar(unnamed);
  EXPECT_EQ(look.letter, "");
  EXPECT_EQ(look.color, avatarPaletteColor(17));

  const CallHistoryEntry photo(QStringLiteral("bob"), kNow, true,
                               AppContact(QStringLiteral("Bob"), QStringLiteral("Bob"), 3, QStringLiteral("https://x/a.jpg")));
  look = home::historyAvatar(photo);
  EXPECT_EQ(look.photo, QStringLiteral("https://x/a.jpg"));
  // With a photo the look carries only the photo address and no colour.
  EXPECT_FALSE(look.color);
  // The confirmation names the contact's spelling of the user name.
  EXPECT_EQ(home::deleteConfirmationText(photo), "Delete call history entry for Bob?");
}

TEST(OutgoingCard, LetterAndNameFallBackInOrder) {
  EXPECT_EQ(home::outgoingAvatar(std::nullopt, QStringLiteral("carol")).letter, "C");
  // With neither contact nor name the letter is '?', while the colour is still derived, from the
  // empty string.
  EXPECT_EQ(home::outgoingAvatar(std::nullopt, std::nullopt).letter, "?");
  EXPECT_EQ(home::outgoingAvatar(std::nullopt, std::nullopt).color, avatarColorForText(QString()));
  const AppContact named(QStringLiteral("Carol"), QString(), 0);
  EXPECT_EQ(home::outgoingCalleeName(named, QStringLiteral("carol")), "Carol");
  EXPECT_EQ(home::outgoingCalleeName(std::nullopt, QStringLiteral("carol")), "carol");
  EXPECT_EQ(home::outgoingCalleeName(std::nullopt, std::nullopt), "");
}

TEST(DrawerAvatar, StoredAddressIsFetchedFreshElseTheLetter) {
  // The timestamp is appended as t, so 1234 turns the stored address into one ending in ?t=1234.
  EXPECT_EQ(home::drawerAvatar(QStringLiteral("ann"), QStringLiteral("https://x/ann.jpg"), 1234).photo,
            QStringLiteral("https://x/ann.jpg?t=1234"));
  const auto letter = home::drawerAvatar(QStringLiteral("ann"), std::nullopt, 1234);
  EXPECT_EQ(letter.letter, "A");
  EXPECT_EQ(letter.color, avatarColorForText(QStringLiteral("ann")));
}

// The home screen goes (a call, a logout) while the avatar picker is open: the update goes on from
// its own copies and never reads the gone controller.
TEST(AvatarUpdate, TheScreenGoingWhileThePickerIsOpenTouchesNothingOfIt) {
  testing::VirtualClock clock;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("me.png"));
  QImage picture(400, 100, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  ASSERT_TRUE(picture.save(path));

  struct View : HomeView {
    void historyChanged() override {}
    void showNotice(const QString& text, NoticeKind, int) override { notices << text; }
    void setCallButtonScale(double) override {}
    QStringList notices;
  } view;
  Completion<std::optional<QString>> picked;
  QStringList uploads;
  std::optional<QString> saved;
  HomeServices services;
  services.clock = &clock;
  // The lambda holds its own copy of picked; the test completes its copy only after the controller
  // is gone, and the pick resumes from it.
  services.pickImage = [picked]() -> QCoro::Task<std::optional<QString>> { co_return co_await picked; };
  // With avatarSize 64, the 400x100 picture must arrive 64 wide, which the "ann:64" upload record
  // below checks.
  services.avatarSize = [] { return 64; };
  services.updateUser = [&uploads](QByteArray jpeg, QString user) -> QCoro::Task<nlohmann::ordered_json> {
    uploads << user + QStringLiteral(":") + QString::number(QImage::fromData(jpeg).width());
    co_return nlohmann::ordered_json{{"data", {{"avatar", "/avatars/ann.jpg"}}}};
  };
  services.saveAvatarUrl = [&saved](std::optional<QString> url) { saved = std::move(url); };

  auto controller = std::make_unique<HomeController>(QStringLiteral("ann"), view, services);
  auto update = controller->updateAvatar();
  // One millisecond lets the update start and reach the pending pick before the controller is
  // destroyed.
  clock.advance(std::chrono::milliseconds(1));
  controller.reset();
  // This resumes the update with no controller left; it must still upload, save the returned
  // avatar path and post no notice to the view.
  picked.complete(path);
  EXPECT_TRUE(clock.run(std::move(update)));
  EXPECT_EQ(uploads, QStringList{"ann:64"});
  EXPECT_EQ(saved, QString("/avatars/ann.jpg"));
  EXPECT_TRUE(view.notices.isEmpty());
}

}  // namespace
}  // namespace tavrello
