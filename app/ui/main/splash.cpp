/*
 * Brand-coloured start screen. The palette's Window role is set to the brand colour and auto-fill
 * paints it. Two equal stretches centre the icon, a white spinner and a hidden connecting line
 * vertically. The icon's picture is made on first show, and setConnectingAs drives the line.
 */
#include "ui/main/splash.h"

#include "ui/theme.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/spinner.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace tavrello {

Splash::Splash(QWidget* parent) : QWidget(parent), _icon(new QLabel(this)), _connecting(new QLabel(this)) {
  setObjectName(QStringLiteral("splash"));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, theme::brandColor());
  setPalette(palette);

  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  _icon->setObjectName(QStringLiteral("splashIcon"));
  _icon->setFixedSize(120, 120);
  layout->addWidget(_icon, 0, Qt::AlignHCenter);
  layout->addSpacing(24);
  layout->addWidget(new Spinner(Qt::white, this), 0, Qt::AlignHCenter);
  layout->addSpacing(16);
  _connecting->setStyleSheet(QStringLiteral("color: white; font-size: 15px;"));
  _connecting->hide();
  layout->addWidget(_connecting, 0, Qt::AlignHCenter);
  layout->addStretch(1);
}

void Splash::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A start without a remembered user never shows the splash: its picture is made on first show.
  if (_icon->pixmap().isNull()) {
    _icon->setPixmap(
        QPixmap::fromImage(loadPicture(QStringLiteral(":/assets/icon.png")))
            .scaled(120, 120, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
}

void Splash::setConnectingAs(const QString& username) {
  _connecting->setText(QStringLiteral("Connecting as ") + username + QStringLiteral("..."));
  // Visibility follows the name: u1 shows "Connecting as u1...", while an empty name hides the
  // label.
  _connecting->setVisible(!username.isEmpty());
}

}  // namespace tavrello
