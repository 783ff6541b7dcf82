#pragma once

#include "core/models/app_contact.h"
#include "core/models/call_history_entry.h"
#include "core/models/settings.h"

#include <QColor>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace tavrello::home {

// The "Call Me" button is offered only while the history is short.
inline constexpr int kCallMeLimit = 10;
inline bool showsCallMe(int historyCount) { return historyCount < kCallMeLimit; }

// A history row's time: time of day today, "Yesterday", the weekday within a week (and for a
// time in the future), otherwise the short date. Days are whole 24-hour periods, truncated.
QString formatDate(const QDateTime& time, const QDateTime& now, const QTimeZone& zone = QTimeZone::systemTimeZone());

// What tapping a history row does.
enum class TapOutcome { call, requestCallback, askEachTime };
TapOutcome tapOutcome(HistoryTapAction setting, bool forceCall);

// Whether a change of the peer input arms the call-button pulse.
inline bool armsPulse(const QString& peerInput) { return !peerInput.trimmed().isEmpty(); }

// How an avatar circle is drawn: the letter, the circle colour (none under a photo) and the photo.
struct AvatarLook {
  QString letter;
  std::optional<QColor> color;
  std::optional<QString> photo;
};
// A history row's avatar: photo over letter; the contact's colour index, else the user name's hash.
AvatarLook historyAvatar(const CallHistoryEntry& entry);
// The callee on the outgoing-call card.
AvatarLook outgoingAvatar(const std::optional<AppContact>& contact, const std::optional<QString>& recipient);
QString outgoingCalleeName(const std::optional<AppContact>& contact, const std::optional<QString>& recipient);
// The drawer's avatar for the logged-in user: a stored address is fetched fresh each time.
AvatarLook drawerAvatar(const QString& username, const std::optional<QString>& avatarUrl, qint64 nowMs);

// Public addresses formed from the web site address.
QString callLinkPage(const QString& webBase);
QString personalCallLink(const QString& webBase, const QString& username);
QString invitationText(const QString& webBase, const QString& username);
QString mobileDownloadPage(const QString& webBase);

// The delete confirmation names the contact's user name when there is one.
QString deleteConfirmationText(const CallHistoryEntry& entry);

}  // namespace tavrello::home
