/*
 * Pins the small building blocks the backend records rely on: time-zone labels, the stable string
 * hash and avatar palette, avatar URL resolution, and build number and window size from device
 * info. It also covers ISO date-time text and the JSON forms of contacts and call-history entries.
 * Most tests are table-driven, and bad inputs are checked to throw.
 */
#include "printers.h"

#include "core/models/app_contact.h"
#include "core/models/call_history_entry.h"
#include "core/util/avatar.h"
#include "core/util/iso_date_time.h"
#include "core/util/string_hash.h"
#include "core/util/time_zone_text.h"
#include "platform/device_info.h"

#include <QGuiApplication>
#include <QWindow>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace tavrello;
using Json = nlohmann::ordered_json;

// Offsets are in seconds. Whole hours drop the minutes, and other offsets print the minutes in two
// digits after a colon.
TEST(TimeZoneTextTest, OffsetsInHoursAndMinutes) {
  const std::vector<std::pair<int, QString>> cases = {
      {0, QStringLiteral("GMT")},
      {3600, QStringLiteral("GMT+1")},
      {5 * 3600 + 30 * 60, QStringLiteral("GMT+5:30")},
      {5 * 3600 + 45 * 60, QStringLiteral("GMT+5:45")},
      {-(3 * 3600 + 30 * 60), QStringLiteral("GMT-3:30")},
      {-8 * 3600, QStringLiteral("GMT-8")},
      {14 * 3600, QStringLiteral("GMT+14")},
      {-30 * 60, QStringLiteral("GMT+0:30")},  // hours truncate to zero and so carry no sign
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(timeZoneText(offset), text) << offset;
}

TEST(StringHashTest, StableNonNegativeAndSpreadOverThePalette) {
  // Pinned values: a change of the function would recolour every stored contact.
  EXPECT_EQ(stableStringHash(QString()), 0x011C9DC5);
  EXPECT_EQ(stableStringHash(QStringLiteral("alice")), 119673831);
  // The hash is case sensitive. Over 200 generated names it stays non-negative and reaches every
  // palette slot.
  EXPECT_NE(stableStringHash(QStringLiteral("alice")), stableStringHash(QStringLiteral("Alice")));
  QSet<int> colours;
  for (int i = 0; i < 200; ++i) {
    const int hash = stableStringHash(QStringLiteral("user%1").arg(i));
    EXPECT_GE(hash, 0);
    colours.insert(avatarPaletteIndex(hash));
  }
  EXPECT_EQ(colours.size(), kAvatarPaletteSize);
  // The index accepts 64-bit values and wraps negatives upward, as the pairs show: -1 gives 17,
  // -18 gives 0 and -19 gives 17.
  const std::vector<std::pair<qint64, int>> indexes = {{0, 0}, {17, 17}, {18, 0}, {-1, 17}, {-18, 0}, {-19, 17}, {2147483647, 2147483647 % 18}};
  for (const auto& [value, index] : indexes) EXPECT_EQ(avatarPaletteIndex(value), index) << value;
  EXPECT_EQ(avatarPaletteColor(0), QColor(0xF4, 0x43, 0x36));
  EXPECT_EQ(avatarPaletteColor(-1), QColor(0x60, 0x7D, 0x8B));
}

// Only lower-case http and https prefixes count as absolute. Any other reference is appended to
// the base as it stands, with no separator added.
TEST(AvatarUrlTest, RelativeReferencesGetTheWebBase) {
  const QString base = QStringLiteral("https://web.test");
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("https://cdn.test/a.jpg"), QStringLiteral("https://cdn.test/a.jpg")},
      {QStringLiteral("http://cdn.test/a.jpg"), QStringLiteral("http://cdn.test/a.jpg")},
      {QStringLiteral("/uploads/a.jpg"), QStringLiteral("https://web.test/uploads/a.jpg")},
      {QStringLiteral("uploads/a.jpg"), QStringLiteral("https://web.testuploads/a.jpg")},
      {QStringLiteral("HTTP://x"), QStringLiteral("https://web.testHTTP://x")},
  };
  for (const auto& [reference, url] : cases) EXPECT_EQ(resolveAvatarUrl(reference, base), url) << reference.toStdString();
}

TEST(DeviceInfoTest, BuildNumberAndFirstWindowSize) {
  // The build number is the text after the plus sign; having none, or an empty one, gives nullopt.
  EXPECT_EQ(buildNumberOf(QStringLiteral("0.1.21+121")), QStringLiteral("121"));
  EXPECT_EQ(buildNumberOf(QStringLiteral("0.1.21")), std::nullopt);
  EXPECT_EQ(buildNumberOf(QStringLiteral("0.1.21+")), std::nullopt);

  // Window size needs a GUI application instance, so the test stops if the runner built a plain
  // core one.
  ASSERT_TRUE(qobject_cast<QGuiApplication*>(QCoreApplication::instance()));
  // With no window yet there is no size; after a 400 by 800 window is shown, its logical size is
  // reported.
  EXPECT_EQ(DeviceInfo::instance().firstViewLogicalSize(), std::nullopt);
  QWindow window;
  window.resize(400, 800);
  window.show();
  EXPECT_EQ(DeviceInfo::instance().firstViewLogicalSize(), QSizeF(400, 800));
}

TEST(IsoDateTimeTest, LocalTextRoundTripsAndZonesConvertToLocal) {
  const QDateTime local(QDate(2024, 5, 1), QTime(14, 3, 9, 120));
  // Local times are written with three millisecond digits and no zone suffix, and that text reads
  // back to the same value.
  EXPECT_EQ(formatLocalIsoDateTime(local), QStringLiteral("2024-05-01T14:03:09.120"));
  EXPECT_EQ(parseIsoDateTime(QStringLiteral("2024-05-01T14:03:09.120")), local);

  const QDateTime utcNoon(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
  // Zoned texts are compared by instant, so 17:30+05:30 and 08:30-0330 are both noon UTC. Whatever
  // the zone, the parsed value is in local time. Two fraction digits mean hundredths, so .12 is
  // 120 ms.
  const std::vector<std::pair<QString, QDateTime>> cases = {
      {QStringLiteral("2024-05-01T12:00:00.000Z"), utcNoon},
      {QStringLiteral("2024-05-01T12:00:00Z"), utcNoon},
      {QStringLiteral("2024-05-01T17:30:00+05:30"), utcNoon},
      {QStringLiteral("2024-05-01T08:30:00-0330"), utcNoon},
      {QStringLiteral("2024-05-01T12:00:00.000999Z"), utcNoon},  // microseconds below the record's precision
      {QStringLiteral("2024-05-01T14:03:09.12"), local},
  };
  for (const auto& [text, instant] : cases) {
    const QDateTime parsed = parseIsoDateTime(text);
    EXPECT_EQ(parsed.toMSecsSinceEpoch(), instant.toMSecsSinceEpoch()) << text.toStdString();
    EXPECT_EQ(parsed.timeSpec(), Qt::LocalTime) << text.toStdString();
  }
  // An empty or free text, month 13, hour 25 and a one-digit offset each throw
  // std::invalid_argument.
  for (const auto* bad : {"", "yesterday", "2024-13-01T00:00:00", "2024-05-01T25:00:00", "2024-05-01T12:00:00+5"}) {
    EXPECT_THROW(parseIsoDateTime(QString::fromLatin1(bad)), std::invalid_argument) << bad;
  }
}

TEST(AppContactTest, LetterCopyAndJson) {
  const std::vector<std::pair<QString, QString>> letters = {
      {QStringLiteral("robert"), QStringLiteral("R")},
      {QString(), QString()},
      {QStringLiteral("élise"), QStringLiteral("É")},
      {QStringLiteral("\U0001F600 smile"), QStringLiteral("\U0001F600")},
  };
  // The letter is the name's first character upper-cased, taken whole even when it is a surrogate
  // pair; an empty name gives an empty letter.
  for (const auto& [name, letter] : letters) EXPECT_EQ(AppContact(name, QStringLiteral("u"), 0).avatarLetter(), letter);

  const AppContact robert(QStringLiteral("Robert"), QStringLiteral("bob"), 5, QStringLiteral("https://x/a.jpg"));
  EXPECT_EQ(robert.copyWith().avatarPath, robert.avatarPath);
  EXPECT_EQ(robert.copyWith(QStringLiteral("https://x/b.jpg")).avatarPath, QStringLiteral("https://x/b.jpg"));
  EXPECT_EQ(robert.toJson().dump(), R"({"name":"Robert","username":"bob","colorIndex":5,"avatarPath":"https://x/a.jpg"})");
  EXPECT_EQ(AppContact::fromJson(robert.toJson()), robert);
  // A negative colour index is written as it is, and a missing picture is written as null.
  EXPECT_EQ(AppContact(QStringLiteral("A"), QStringLiteral("a"), -3).toJson().dump(), R"({"name":"A","username":"a","colorIndex":-3,"avatarPath":null})");

  for (const auto* bad : {R"({"name":1,"username":"a","colorIndex":1})", R"({"name":"A","colorIndex":1})",
                          R"({"name":"A","username":"a","colorIndex":1.5})", R"({"name":"A","username":"a","colorIndex":"1"})",
                          R"({"name":"A","username":"a","colorIndex":1,"avatarPath":3})", R"([])"}) {
    // Wrong field types, a missing user name and a non-object each throw std::invalid_argument.
    EXPECT_THROW(AppContact::fromJson(Json::parse(bad)), std::invalid_argument) << bad;
  }
}

TEST(CallHistoryEntryTest, JsonFormAndStrictReading) {
  const QDateTime time(QDate(2024, 5, 1), QTime(9, 5, 7, 4));
  const CallHistoryEntry plain(QStringLiteral("bob"), time, true);
  // Entries store local time with millisecond digits, so 4 ms is written as 004, and a null
  // contact when there is none.
  EXPECT_EQ(plain.toJson().dump(), R"({"username":"bob","lastCallTime":"2024-05-01T09:05:07.004","wasAnswered":true,"contact":null})");
  const CallHistoryEntry withContact(QStringLiteral("bob"), time, false, AppContact(QStringLiteral("Robert"), QStringLiteral("bob"), 2));
  EXPECT_EQ(CallHistoryEntry::fromJson(withContact.toJson()), withContact);
  EXPECT_EQ(withContact.avatarLetter(), QStringLiteral("R"));
  // Without a contact, the letter comes from the user name.
  EXPECT_EQ(plain.avatarLetter(), QStringLiteral("B"));
  EXPECT_EQ(plain.copyWith({.contact = std::optional<AppContact>(AppContact(QStringLiteral("X"), QStringLiteral("bob"), 1))}).contact->name,
            QStringLiteral("X"));
  // An empty optional given as contact clears the contact instead of keeping the old one.
  EXPECT_EQ(withContact.copyWith({.contact = std::optional<AppContact>()}).contact, std::nullopt);

  // Absent contact reads as none.
  EXPECT_EQ(CallHistoryEntry::fromJson(Json::parse(R"({"username":"bob","lastCallTime":"2024-05-01T09:05:07.004","wasAnswered":true})")), plain);
  // Stored entries are read strictly. A text or integer wasAnswered, a numeric user name, an
  // epoch-number time and a text contact each throw, unlike server entries, where 1 counts as
  // answered.
  for (const auto* bad : {R"({"username":"bob","lastCallTime":"2024-05-01T09:05:07","wasAnswered":"true"})",
                          R"({"username":"bob","lastCallTime":"2024-05-01T09:05:07","wasAnswered":1})",
                          R"({"username":5,"lastCallTime":"2024-05-01T09:05:07","wasAnswered":true})",
                          R"({"username":"bob","lastCallTime":1714554307,"wasAnswered":true})",
                          R"({"username":"bob","lastCallTime":"2024-05-01T09:05:07","wasAnswered":true,"contact":"Robert"})"}) {
    EXPECT_THROW(CallHistoryEntry::fromJson(Json::parse(bad)), std::invalid_argument) << bad;
  }
}
