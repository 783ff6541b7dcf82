/*
 * Pure helpers behind the home screen turn history entries, contacts and the web site address into
 * the labels, avatar looks and links the screens show, without keeping any state. Date labels
 * depend on the whole-day gap between a call and now. Avatars use a photo when a non-empty path
 * exists and otherwise a letter with a colour. Every public address is built on the web base with
 * its trailing slashes removed, so callers may pass the base with or without them.
 */
#include "core/home/home_logic.h"

#include "core/util/string_hash.h"

#include <QLocale>

namespace tavrello::home {

namespace {
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

// Removes every trailing slash, so a base ending in "//" loses both and appending "/call/" never
// yields a doubled slash.
QString trimmedBase(QString webBase) {
  while (webBase.endsWith(QLatin1Char('/'))) webBase.chop(1);
  return webBase;
}
}  // namespace

QString formatDate(const QDateTime& time, const QDateTime& now, const QTimeZone& zone) {
  // Days are 24-hour spans, not calendar days: a call at 23:00 checked at 08:00 next morning is 9
  // hours, so 0, and shows its time of day. A call 30 hours ago gives 1. A call 36 hours ahead
  // gives -1, which matches no earlier case and falls to the weekday.
  const qint64 days = (now.toMSecsSinceEpoch() - time.toMSecsSinceEpoch()) / kDayMs;  // truncates toward zero
  // The fixed US English locale keeps month and weekday names and the AM/PM marker the same in any
  // system language; being static, it is built once.
  static const QLocale us(QLocale::English, QLocale::UnitedStates);
  // Only the displayed text uses the zone; the day count above works on absolute instants.
  const QDateTime local = time.toTimeZone(zone);
  if (days == 0) return us.toString(local, QStringLiteral("h:mm AP"));
  if (days == 1) return QStringLiteral("Yesterday");
  if (days >= 7) return us.toString(local, QStringLiteral("MMM dd, yy"));
  return us.toString(local, QStringLiteral("dddd"));
}

TapOutcome tapOutcome(HistoryTapAction setting, bool forceCall) {
  if (forceCall) return TapOutcome::call;
  switch (setting) {
    case HistoryTapAction::call: return TapOutcome::call;
    case HistoryTapAction::requestCallback: return TapOutcome::requestCallback;
    case HistoryTapAction::askEachTime: return TapOutcome::askEachTime;
  }
  // Reached only for a value outside the three enumerators, such as a cast integer, and then
  // calls.
  return TapOutcome::call;
}

AvatarLook historyAvatar(const CallHistoryEntry& entry) {
  AvatarLook look;
  if (entry.contact) {
    look.letter = entry.contact->avatarLetter();
    // A present but empty path counts as no photo, so the palette colour is used instead; the
    // letter is set in both branches.
    if (entry.contact->avatarPath && !entry.contact->avatarPath->isEmpty()) {
      look.photo = entry.contact->avatarPath;
    } else {
      look.color = avatarPaletteColor(entry.contact->colorIndex);
    }
  } else {
    // Without a contact, the colour comes from hashing the user name, so a peer keeps the same
    // colour on every row.
    look.letter = entry.username.left(1).toUpper();
    look.color = avatarColorForText(entry.username);
  }
  return look;
}

AvatarLook outgoingAvatar(const std::optional<AppContact>& contact, const std::optional<QString>& recipient) {
  AvatarLook look;
  // With a photo the look is returned with an empty letter and no colour.
  if (contact && contact->avatarPath && !contact->avatarPath->isEmpty()) {
    look.photo = contact->avatarPath;
    return look;
  }
  if (contact) {
    look.letter = contact->avatarLetter();
  } else if (recipient && !recipient->isEmpty()) {
    look.letter = recipient->left(1).toUpper();
  } else {
    look.letter = QStringLiteral("?");
  }
  // The colour always hashes the recipient (empty text when there is none), even when a contact
  // supplied the letter.
  look.color = avatarColorForText(recipient.value_or(QString()));
  return look;
}

QString outgoingCalleeName(const std::optional<AppContact>& contact, const std::optional<QString>& recipient) {
  // Falls back from the contact's user name, to its display name, to the recipient, and gives
  // empty text when all are absent.
  if (contact && !contact->username.isEmpty()) return contact->username;
  if (contact && !contact->name.isEmpty()) return contact->name;
  return recipient.value_or(QString());
}

AvatarLook drawerAvatar(const QString& username, const std::optional<QString>& avatarUrl, qint64 nowMs) {
  AvatarLook look;
  look.letter = username.left(1).toUpper();
  if (avatarUrl && !avatarUrl->isEmpty()) {
    // Appending the current time makes every build a new address, so an image cache fetches the
    // picture again.
    look.photo = *avatarUrl + QStringLiteral("?t=") + QString::number(nowMs);
  } else {
    look.color = avatarColorForText(username);
  }
  return look;
}

// The page ends in "/call/", so a personal link only needs the name appended.
QString callLinkPage(const QString& webBase) { return trimmedBase(webBase) + QStringLiteral("/call/"); }

QString personalCallLink(const QString& webBase, const QString& username) {
  // The name goes in as typed: the page reads it back verbatim.
  return callLinkPage(webBase) + username;
}

QString invitationText(const QString& webBase, const QString& username) {
  return QStringLiteral("Check out Tavrello for secure fast & furious chats: ") + personalCallLink(webBase, username);
}

QString mobileDownloadPage(const QString& webBase) { return trimmedBase(webBase) + QStringLiteral("/download.html"); }

QString deleteConfirmationText(const CallHistoryEntry& entry) {
  // With a contact, its user name is shown in place of the entry's own.
  const QString name = entry.contact ? entry.contact->username : entry.username;
  return QStringLiteral("Delete call history entry for ") + name + QStringLiteral("?");
}

}  // namespace tavrello::home
