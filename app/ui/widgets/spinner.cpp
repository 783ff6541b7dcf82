/*
 * A spinning 270-degree arc, drawn with a 4-pixel round-capped pen, that advances 12 degrees on
 * each 16 ms tick. Its timer runs only between show and hide.
 */
#include "ui/widgets/spinner.h"

#include <QPainter>
#include <QTimerEvent>

namespace tavrello {

Spinner::Spinner(QColor color, QWidget* parent) : QWidget(parent), _color(std::move(color)) {
  setFixedSize(sizeHint());
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(_color, 4, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(pen);
  const QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the negated start turns
  // the arc clockwise; 30 ticks make one full turn.
  painter.drawArc(box, -_angle * 16, 270 * 16);
}

void Spinner::timerEvent(QTimerEvent* event) {
  if (event->timerId() != _timerId) return;
  _angle = (_angle + 12) % 360;
  update();
}

void Spinner::showEvent(QShowEvent*) {
  if (!_timerId) _timerId = startTimer(16);
}

void Spinner::hideEvent(QHideEvent*) {
  if (_timerId) killTimer(_timerId);
  _timerId = 0;
}

}  // namespace tavrello
