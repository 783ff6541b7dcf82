/*
 * Builds the incoming-call card and presents it to assistive technology as an alert. An
 * accessibility factory, installed once per process on first construction, gives each
 * CallNotification an AlertMessage interface whose name is the "<name> is calling" announcement.
 * The constructor lays out the avatar, the name, a muted "Incoming call" line and Decline/Accept
 * buttons whose clicks re-emit as declined and accepted. Each showing posts an Alert event and
 * moves focus to Accept, repeating the focus request from the event loop once children are
 * visible.
 */
#include "ui/screens/calls/call_notification.h"

#include "ui/accessibility.h"

#include "core/util/string_hash.h"
#include "ui/theme.h"
#include "ui/widgets/avatar_circle.h"
#include "ui/widgets/styled.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tavrello {

namespace {

// An alert: screen readers speak an alert's name when it appears.
class CallAlertAccessible final : public QAccessibleWidget {
 public:
  explicit CallAlertAccessible(CallNotification* card) : QAccessibleWidget(card, QAccessible::AlertMessage) {}
  QString text(QAccessible::Text t) const override {
    // The name is read from the widget on every query, so the announcement replaces the accessible
    // name set in the constructor.
    if (t == QAccessible::Name) return static_cast<CallNotification*>(widget())->announcement();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* callAlertFactory(const QString& className, QObject* object) {
  // Matches the namespace-qualified class name of the card; any other object gets null, leaving Qt
  // to use its default interface.
  if (className == QLatin1String("tavrello::CallNotification") && object && object->isWidgetType()) {
    return new CallAlertAccessible(static_cast<CallNotification*>(object));
  }
  return nullptr;
}

}  // namespace

CallNotification::CallNotification(const QString& callerUsername, const std::optional<AppContact>& contact,
                                   QWidget* parent)
    : QWidget(parent) {
  // A function-local static runs the lambda once per process, however many cards are built, so the
  // factory is installed a single time.
  static const bool registered = [] {
    QAccessible::installFactory(callAlertFactory);
    return true;
  }();
  Q_UNUSED(registered);
  setObjectName(QStringLiteral("callNotification"));
  // A known contact's username is preferred for both label and announcement; contact "ann" gives
  // "ann is calling".
  const QString shownName = contact ? contact->username : callerUsername;
  _announcement = shownName + QStringLiteral(" is calling");
  // What the widget is (found by it); assistive technology reads the announcement as its name.
  setAccessibleName(QStringLiteral("Incoming call"));
  setAccessibleDescription(_announcement);

  // The card keeps the caller readable over whatever screen lies under the overlay.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(48, 48, 48, 48);
  auto* card = new Card(this, 20);
  card->setMinimumWidth(260);
  outer->addWidget(card);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(32, 28, 32, 24);
  layout->setSpacing(14);

  _avatar = new AvatarCircle(80, card);
  // Without a contact the letter is the caller's first character upper-cased; an empty caller name
  // gives an empty letter.
  _avatar->setLetter(contact ? contact->avatarLetter() : callerUsername.left(1).toUpper());
  // The colour always comes from the caller username, even when a contact is shown, so one caller
  // keeps one colour either way.
  _avatar->setColor(avatarColorForText(callerUsername));
  // Keeps the avatar out of the tab chain, so keyboard focus moves only between the two buttons.
  _avatar->setFocusPolicy(Qt::NoFocus);
  if (contact && contact->avatarPath) _avatar->setImageUrl(*contact->avatarPath);
  layout->addWidget(_avatar, 0, Qt::AlignHCenter);

  _name = new QLabel(shownName, card);
  _name->setObjectName(QStringLiteral("callerName"));
  QFont font = _name->font();
  font.setPixelSize(22);
  font.setWeight(QFont::DemiBold);
  _name->setFont(font);
  _name->setAlignment(Qt::AlignCenter);
  _name->setWordWrap(true);
  layout->addWidget(_name);

  auto* line = new QLabel(QStringLiteral("Incoming call"), card);
  QFont small = line->font();
  small.setPixelSize(14);
  line->setFont(small);
  QPalette muted = line->palette();
  // The subtitle takes the palette's placeholder colour, so it follows the theme.
  muted.setColor(QPalette::WindowText, muted.color(QPalette::PlaceholderText));
  line->setPalette(muted);
  line->setAlignment(Qt::AlignCenter);
  layout->addWidget(line);
  layout->addSpacing(8);

  auto* buttons = new QHBoxLayout;
  _decline = new RoundIconButton(QStringLiteral("call_end"), theme::dangerColor(), QStringLiteral("Decline"), 64, card);
  _accept = new RoundIconButton(QStringLiteral("call"), theme::acceptColor(), QStringLiteral("Accept"), 64, card);
  // Three stretches give the buttons equal space at both edges and between them.
  buttons->addStretch();
  buttons->addWidget(_decline);
  buttons->addStretch();
  buttons->addWidget(_accept);
  buttons->addStretch();
  layout->addLayout(buttons);
  // Accept precedes Decline in tab order although Decline is laid out first, matching the focus
  // given on show.
  setTabOrder(_accept, _decline);

  connect(_decline, &QToolButton::clicked, this, &CallNotification::declined);
  connect(_accept, &QToolButton::clicked, this, &CallNotification::accepted);
}

void CallNotification::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Announced once per showing, and the keyboard lands on the answer.
  QAccessibleEvent alert(this, QAccessible::Alert);
  a11y::tell(alert);
  _accept->setFocus(Qt::OtherFocusReason);
  // Children become visible after this event: ask again once they are.
  QMetaObject::invokeMethod(
      _accept, [accept = _accept]() { accept->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
}

}  // namespace tavrello
