/*
 * Draws a round avatar at a fixed size: a circle filled with the set colour and a bold white
 * letter, or, once an image is set, that image cropped to cover the circle. setImageUrl clears the
 * current picture and asks the shared image loader for the new address. Its callback applies the
 * result only if that address is still the current one, so a late reply for an older address is
 * dropped. setScale scales the drawing about the centre, inside a widget sized 1.25 times the
 * diameter.
 */
#include "ui/widgets/avatar_circle.h"

#include "core/net/image_loader.h"
#include "platform/log.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace tavrello {

AvatarCircle::AvatarCircle(int diameter, QWidget* parent) : QWidget(parent), _diameter(diameter) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::PointingHandCursor);
}

QSize AvatarCircle::sizeHint() const {
  // Room for the pulse: the default diameter 40 gives ceil(50.0) = 50, so the circle can reach
  // scale 1.25 without being cut.
  const int side = static_cast<int>(std::ceil(_diameter * 1.25));
  return {side, side};
}

void AvatarCircle::setLetter(const QString& letter) {
  _letter = letter;
  setAccessibleName(letter.isEmpty() ? QStringLiteral("Avatar") : QStringLiteral("Avatar ") + letter);
  update();
}

void AvatarCircle::setColor(const QColor& color) {
  _color = color;
  update();
}

void AvatarCircle::setImage(const QImage& image) {
  _image = image;
  update();
}

void AvatarCircle::setImageUrl(const QString& url) {
  // Setting the same address again keeps the loaded picture and starts no second load.
  if (url == _url) return;
  _url = url;
  // The old picture goes at once, so the letter shows while the new one loads, and also when the
  // address is empty.
  _image = QImage();
  update();
  if (url.isEmpty()) return;
  ImageLoader::instance().load(QUrl(url), this, [this, url](const QImage& image, const QString&) {
    // The address captured by value is compared with the current one, so a reply for a superseded
    // address changes nothing.
    if (url != _url) return;
    if (image.isNull()) {
      TLOG(lcUi, QStringLiteral("Error loading avatar from: ") + url);
      return;
    }
    setImage(image);
  });
}

void AvatarCircle::setScale(double scale) {
  if (qFuzzyCompare(scale, _scale)) return;
  _scale = scale;
  update();
}

void AvatarCircle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const QPointF centre(width() / 2.0, height() / 2.0);
  painter.translate(centre);
  // Translating first makes the scale grow the circle about the middle; at 1.25 a 40 circle spans
  // 50, the whole widget.
  painter.scale(_scale, _scale);
  const double r = _diameter / 2.0;
  const QRectF circle(-r, -r, 2 * r, 2 * r);
  painter.setPen(Qt::NoPen);
  painter.setBrush(_color);
  painter.drawEllipse(circle);
  if (!_image.isNull()) {
    QPainterPath clip;
    clip.addEllipse(circle);
    painter.setClipPath(clip);
    // Cover the circle, cropping the longer side.
    const QSizeF scaled = QSizeF(_image.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
    // For example, a 200x100 image in a 40 circle scales to 80x40 and is drawn from (-40, -20), so
    // the clip crops 20 from each side.
    painter.drawImage(QRectF(QPointF(-scaled.width() / 2, -scaled.height() / 2), scaled), _image);
    return;
  }
  QFont font = painter.font();
  // The letter is 45% of the diameter: 18 pixels for 40.
  font.setPixelSize(static_cast<int>(_diameter * 0.45));
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(circle, Qt::AlignCenter, _letter);
}

void AvatarCircle::mouseReleaseEvent(QMouseEvent* event) {
  // Emits only if released inside, so a press dragged off the avatar is no click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT clicked();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace tavrello
