/*
 * Draws an on/off switch as a checkable QAbstractButton whose look follows `_position`, from 0
 * (off) to 1 (on). The `toggled` handler either snaps `_position` to the end or calls `slide()`,
 * which starts a periodic timer on the injected clock that eases `_position` toward the checked
 * state. `paintEvent` draws the track, outline, focus halo and thumb from `_position`, and snaps
 * it to the end whenever no slide timer is active.
 */
#include "ui/widgets/switch.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tavrello {

namespace {
constexpr int kTrackWidth = 52;
constexpr int kTrackHeight = 32;
}  // namespace

Switch::Switch(const QString& label, QWidget* parent, Clock& clock) : QAbstractButton(parent), _clock(clock) {
  setCheckable(true);
  setAccessibleName(label);
  setToolTip(label);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // The size is fixed to `sizeHint`, so there are 4 px of margin around the track on every side.
  setFixedSize(sizeHint());
  // Set from the program (a settings refresh) the thumb jumps; toggled by the user it slides.
  connect(this, &QAbstractButton::toggled, this, [this](bool on) {
    if (!isVisible() || signalsBlocked()) {
      _position = on ? 1 : 0;
      update();
      return;
    }
    slide();
  });
}

QSize Switch::sizeHint() const { return QSize(kTrackWidth + 8, kTrackHeight + 8); }

// The whole widget, margin included, is clickable, not only the track.
bool Switch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void Switch::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // `click()` toggles the switch and emits `toggled`, so Enter slides the thumb just as a mouse
    // click does.
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void Switch::slide() {
  // The slide starts from wherever the thumb is now, so toggling mid-slide reverses it from that
  // point.
  _from = _position;
  _startMs = _clock.nowMs();
  _frames.cancel();
  _frames = _clock.periodic(Milliseconds(16), this, [this]() {
    // For example, 75 ms after the start t is 0.5 and the ease-out gives 0.75 of the way to the
    // target.
    const double t = std::clamp(double(_clock.nowMs() - _startMs) / kSlideMs, 0.0, 1.0);
    const double eased = 1 - (1 - t) * (1 - t);
    // The target is read on every tick, so a toggle during the slide changes its direction.
    const double target = isChecked() ? 1 : 0;
    _position = _from + (target - _from) * eased;
    update();
    if (t >= 1) _frames.cancel();
  });
}

void Switch::paintEvent(QPaintEvent*) {
  // A toggle that was programmatically set while hidden shows its end position.
  if (!_frames.isActive()) _position = isChecked() ? 1 : 0;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const QRectF track((width() - kTrackWidth) / 2.0, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
  const QColor on = pal.color(QPalette::Highlight);
  QColor off = pal.color(QPalette::PlaceholderText);
  QColor trackFill = off;
  trackFill.setAlphaF(0.25);
  // The track fills with the primary colour as the thumb moves over.
  QColor fill = on;
  fill.setAlphaF(_position);
  QPainterPath path;
  path.addRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
  painter.fillPath(path, trackFill);
  painter.fillPath(path, fill);
  if (_position < 1) {
    QColor outline = off;
    outline.setAlphaF(1 - _position);
    painter.strokePath(path, QPen(outline, 2));
  }
  const double small = 16, large = 24;
  // The thumb grows from 16 to 24 px; at both ends its centre sits 16 px inside the track's edge
  // (left + 8 + 8 when off, right − 28 + 12 when on).
  const double diameter = small + (large - small) * _position;
  const double left = track.left() + 4 + (large - diameter) / 2;
  const double right = track.right() - 4 - large + (large - diameter) / 2;
  const double x = left + (right - left) * _position;
  const QRectF thumb(x, track.center().y() - diameter / 2, diameter, diameter);
  // The thumb's colour changes once it is past halfway.
  QColor thumbColour = _position > 0.5 ? pal.color(QPalette::HighlightedText) : off;
  if (!isEnabled()) thumbColour.setAlphaF(0.38);
  // The halo is drawn before the thumb so it sits behind it.
  if (hasFocus() || isDown()) {
    QColor halo = on;
    halo.setAlphaF(0.2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(thumb.center(), large / 2 + 4, large / 2 + 4);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(thumbColour);
  painter.drawEllipse(thumb);
}

}  // namespace tavrello
