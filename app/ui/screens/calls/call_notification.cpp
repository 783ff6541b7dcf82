#include "ui/screens/calls/call_notification.h"

#include "core/util/string_hash.h"
#include "ui/widgets/avatar_circle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrello {

namespace {

QToolButton* roundButton(const QString& glyph, const QColor& color, const QString& name, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(glyph);
  button->setAccessibleName(name);
  button->setToolTip(name);
  button->setFixedSize(64, 64);
  button->setStyleSheet(QStringLiteral("QToolButton { background: %1; color: white; border-radius: 32px; font-size: 28px; }")
                            .arg(color.name()));
  return button;
}

}  // namespace

CallNotification::CallNotification(const QString& callerUsername, const std::optional<AppContact>& contact,
                                   QWidget* parent)
    : QWidget(parent) {
  setAccessibleName(QStringLiteral("Incoming call"));
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(16);

  _avatar = new AvatarCircle(80, this);
  _avatar->setLetter(contact ? contact->avatarLetter() : callerUsername.left(1).toUpper());
  _avatar->setColor(avatarColorForText(callerUsername));
  if (contact && contact->avatarPath) _avatar->setImageUrl(*contact->avatarPath);
  layout->addWidget(_avatar, 0, Qt::AlignHCenter);

  _name = new QLabel(contact ? contact->username : callerUsername, this);
  QFont font = _name->font();
  font.setPixelSize(20);
  font.setBold(true);
  _name->setFont(font);
  _name->setAlignment(Qt::AlignCenter);
  layout->addWidget(_name);

  auto* buttons = new QHBoxLayout;
  // Phone glyphs: hang-up in red, call in green.
  _decline = roundButton(QString::fromUtf8("\u260E"), QColor(0xF4, 0x43, 0x36), QStringLiteral("Decline"), this);
  _accept = roundButton(QString::fromUtf8("\u2706"), QColor(0x4C, 0xAF, 0x50), QStringLiteral("Accept"), this);
  buttons->addStretch();
  buttons->addWidget(_decline);
  buttons->addStretch();
  buttons->addWidget(_accept);
  buttons->addStretch();
  layout->addLayout(buttons);

  connect(_decline, &QToolButton::clicked, this, &CallNotification::declined);
  connect(_accept, &QToolButton::clicked, this, &CallNotification::accepted);
}

}  // namespace tavrello
