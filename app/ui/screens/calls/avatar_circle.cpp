/*
 * Draws a round avatar: a letter on a colour derived from a text, replaced by a photo fetched over
 * the network once that photo decodes. set returns the avatar to the letter state and, when given
 * a non-empty URL, starts a download whose reply callback stores the decoded pixmap and repaints.
 * paintEvent clips to the circle and draws the held photo, or else the filled circle with the
 * centred white letter.
 */
#include "ui/screens/calls/avatar_circle.h"

#include "core/util/string_hash.h"
#include "platform/log.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>

namespace tavrello {

CallAvatar::CallAvatar(int radius, int letterSize, QWidget* parent)
    : QLabel(parent), _radius(radius), _letterSize(letterSize) {
  // The widget is a square with side twice the radius, so the ellipse inscribed in rect() is a
  // true circle; radius 20 gives 40×40.
  setFixedSize(radius * 2, radius * 2);
}

void CallAvatar::set(const QString& letter, const QString& colorSource, const std::optional<QString>& photoUrl) {
  _letter = letter;
  _color = avatarColorForText(colorSource);
  // The previous photo is dropped at once, so the new letter shows until a new download succeeds.
  _photo = QPixmap();
  setAccessibleName(QStringLiteral("Avatar ") + letter);
  if (photoUrl && !photoUrl->isEmpty()) {
    // Created on the first URL and parented to the widget, so avatars without photos never create
    // one.
    if (!_network) _network = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(*photoUrl)};
    request.setRawHeader("Cache-Control", "max-age=3600");
    QNetworkReply* reply = _network->get(request);
    // The URL is copied into the lambda because the referenced optional is only bound for the
    // duration of this call.
    const QString address = *photoUrl;
    connect(reply, &QNetworkReply::finished, this, [this, reply, address]() {
      // Scheduled for deletion on both the error and the success path, since the reply is still
      // emitting finished here.
      reply->deleteLater();
      QPixmap photo;
      // A network error and bytes that do not decode as an image are handled alike: the letter
      // keeps showing and the URL is logged.
      if (reply->error() != QNetworkReply::NoError || !photo.loadFromData(reply->readAll())) {
        log::print(QStringLiteral("Error loading avatar from: ") + address);
        return;
      }
      _photo = photo;
      update();
    });
  }
  // Repaints now with the letter and colour; any photo arrives later through the reply.
  update();
}

void CallAvatar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath circle;
  circle.addEllipse(rect());
  // The clip applies to both branches, so photo and filled circle share the same antialiased round
  // edge.
  painter.setClipPath(circle);
  if (!_photo.isNull()) {
    painter.drawPixmap(rect(), _photo.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    return;
  }
  painter.fillPath(circle, _color);
  QFont font = painter.font();
  font.setPixelSize(_letterSize);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(rect(), Qt::AlignCenter, _letter);
}

}  // namespace tavrello
