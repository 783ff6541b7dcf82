/*
 * Shows desktop notifications for a ringing call or a callback request. Each notification carries
 * a fixed tag, so the call notice can be closed later by that tag. _ringing remembers the current
 * caller: repeated values are ignored, and clearing the caller or destroying the object closes the
 * call notice. Notification actions come back through onAction and are passed on to the optional
 * hooks, and each hook is checked before it is called.
 */
#include "core/alerts/call_alerts.h"

#include "core/util/string_hash.h"

#include <QFont>
#include <QPainter>

namespace tavrello {

CallAlerts::CallAlerts(DesktopNotifier& notifier, Hooks hooks, QObject* parent)
    : QObject(parent), _notifier(&notifier), _hooks(std::move(hooks)) {
  // Every action on any notification from this notifier reaches onAction, which tells them apart
  // by tag.
  connect(&notifier, &DesktopNotifier::actionInvoked, this, &CallAlerts::onAction);
}

CallAlerts::~CallAlerts() {
  // _notifier is a QPointer, so a notifier destroyed first is not touched.
  if (_notifier && _ringing) _notifier->close(QString::fromLatin1(kCallTag));
}

QImage CallAlerts::avatarImage(const QString& username, const std::optional<AppContact>& contact) {
  // The picture is a 96×96 transparent image with a filled circle in a colour taken from the
  // username.
  QImage image(96, 96, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(avatarColorForText(username));
  painter.drawEllipse(image.rect());
  QFont font;
  font.setPixelSize(44);
  painter.setFont(font);
  painter.setPen(Qt::white);
  // A known contact supplies its own avatar letter. Otherwise the first character of the username
  // is upper-cased, and an empty username draws nothing.
  painter.drawText(image.rect(), Qt::AlignCenter, contact ? contact->avatarLetter() : username.left(1).toUpper());
  return image;
}

void CallAlerts::setRinging(const std::optional<QString>& caller, const std::optional<AppContact>& contact) {
  // The caller is recorded before the window check, so a ring that started while the window was
  // active still asks for the close when it is cleared.
  if (caller == _ringing || !_notifier) return;
  const bool wasRinging = _ringing.has_value();
  _ringing = caller;
  if (!caller) {
    if (wasRinging) _notifier->close(QString::fromLatin1(kCallTag));
    return;
  }
  // In front of the window the ringing overlay says it all.
  if (_hooks.windowActive && _hooks.windowActive()) return;
  DesktopNotifier::Notice notice;
  notice.tag = QString::fromLatin1(kCallTag);
  notice.title = contact ? contact->username : *caller;
  notice.body = QStringLiteral("Incoming call");
  // The colour always comes from the caller's username, even when the title shows the contact's
  // name.
  notice.image = avatarImage(*caller, contact);
  notice.actions = {{QStringLiteral("decline"), QStringLiteral("Decline")},
                    {QStringLiteral("accept"), QStringLiteral("Accept")}};
  notice.urgent = true;
  _notifier->show(notice);
  if (_hooks.markWindow) _hooks.markWindow();
}

void CallAlerts::callbackRequested(const QString& username, const std::optional<AppContact>& contact) {
  // Callback requests are dropped while the window is active, just as ringing calls are.
  if (!_notifier || (_hooks.windowActive && _hooks.windowActive())) return;
  DesktopNotifier::Notice notice;
  notice.tag = QString::fromLatin1(kCallbackTag);
  notice.title = contact ? contact->username : username;
  // The request's own message stays in the program.
  notice.body = QStringLiteral("Callback request");
  notice.image = avatarImage(username, contact);
  _notifier->show(notice);
  if (_hooks.markWindow) _hooks.markWindow();
}

void CallAlerts::onAction(const QString& tag, const QString& action) {
  // Accept and Decline count only while a call still rings. A stale call notice, or any other
  // click, only raises the window.
  if (tag == QLatin1String(kCallTag) && _ringing) {
    if (action == QLatin1String("accept")) {
      // The window is raised before the call is accepted, so the conversation opens in front.
      if (_hooks.raiseWindow) _hooks.raiseWindow();
      if (_hooks.accept) _hooks.accept();
      return;
    }
    if (action == QLatin1String("decline")) {
      if (_hooks.decline) _hooks.decline();
      return;
    }
  }
  if (_hooks.raiseWindow) _hooks.raiseWindow();
}

}  // namespace tavrello
