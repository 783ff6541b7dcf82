/*
 * A colour chooser in three layers. HsvPicker keeps the colour as hue, saturation and value floats
 * and paints a saturation/value field over a hue strip. Presses and drags on either area change
 * those floats, repaint and emit colorChanged. ColorPickerDialog copies each emitted colour into
 * its pending colour. ColorPicker is the round button that opens one dialog at a time and passes
 * the pending colour to its callback only when the dialog is accepted.
 */
#include "ui/screens/settings/color_picker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrello {

namespace {
// Layout in widget pixels. The field is 300 × 210. The hue strip starts 24 px below the field, at
// y = 234, and is 16 px tall. The thumbs have a radius of 9.
constexpr double kWidth = 300;
constexpr double kFieldHeight = kWidth * 0.7;
constexpr double kHueTop = kFieldHeight + 24;
constexpr double kHueHeight = 16;
constexpr double kThumb = 9;
}  // namespace

HsvPicker::HsvPicker(const QColor& color, QWidget* parent) : QWidget(parent) {
  setAccessibleName(QStringLiteral("Color picker"));
  setFixedSize(300, 300);
  float h = 0, s = 0, v = 0;
  color.getHsvF(&h, &s, &v);
  // Hue -1 is clamped to 0, so a grey start colour keeps its saturation and value and shows a red
  // hue thumb.
  _hue = h < 0 ? 0 : h;  // achromatic colours report hue -1
  _saturation = s;
  _value = v;
}

QRectF HsvPicker::fieldRect() const { return QRectF(0, 0, kWidth, kFieldHeight); }
QRectF HsvPicker::hueRect() const { return QRectF(0, kHueTop, kWidth, kHueHeight); }

void HsvPicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF field = fieldRect();
  // The pure hue is painted first. Then white fades out from left to right, and black fades in
  // from top to bottom. So the left edge is white toward the top, and the bottom edge is black.
  p.fillRect(field, QColor::fromHsvF(_hue, 1, 1));
  QLinearGradient white(field.topLeft(), field.topRight());
  white.setColorAt(0, Qt::white);
  white.setColorAt(1, QColor(255, 255, 255, 0));
  p.fillRect(field, white);
  QLinearGradient black(field.topLeft(), field.bottomLeft());
  black.setColorAt(0, QColor(0, 0, 0, 0));
  black.setColorAt(1, Qt::black);
  p.fillRect(field, black);

  const QRectF hue = hueRect();
  QLinearGradient hues(hue.topLeft(), hue.topRight());
  // Seven stops go round the hue circle: i = 3 gives hue 0.5 (cyan) at the middle. The last stop
  // uses 0.999 so it stays just inside the hue range instead of reaching 1.0.
  for (int i = 0; i <= 6; ++i) hues.setColorAt(i / 6.0, QColor::fromHsvF(i == 6 ? 0.999f : i / 6.0f, 1, 1));
  p.setPen(Qt::NoPen);
  p.setBrush(hues);
  p.drawRoundedRect(hue, kHueHeight / 2, kHueHeight / 2);

  auto thumb = [&](QPointF at, const QColor& fill) {
    p.setPen(QPen(Qt::white, 2.5));
    p.setBrush(fill);
    p.drawEllipse(at, kThumb, kThumb);
    p.setPen(QPen(QColor(0, 0, 0, 90), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(at, kThumb + 1.5, kThumb + 1.5);
  };
  // The field thumb sits at saturation across and inverted value down. For example, saturation 0.5
  // and value 0.25 put it at (150, 157.5).
  thumb(QPointF(field.left() + _saturation * field.width(), field.top() + (1 - _value) * field.height()), color());
  thumb(QPointF(hue.left() + _hue * hue.width(), hue.center().y()), QColor::fromHsvF(_hue, 1, 1));
}

void HsvPicker::pick(const QPointF& at, bool start) {
  if (start) {
    // Only a press chooses the target. Each rectangle is widened by a thumb radius, so a press on
    // a thumb at the edge still counts. Later moves keep editing the same area even when they
    // leave it.
    if (fieldRect().adjusted(-kThumb, -kThumb, kThumb, kThumb).contains(at)) _grab = Grab::field;
    else if (hueRect().adjusted(-kThumb, -kThumb, kThumb, kThumb).contains(at)) _grab = Grab::hue;
    else _grab = Grab::none;
  }
  if (_grab == Grab::field) {
    // Positions are divided by the fixed sizes and clamped. A drag to x = 450 gives saturation 1,
    // and a drag above the field gives value 1.
    _saturation = std::clamp(static_cast<float>(at.x() / kWidth), 0.0f, 1.0f);
    _value = std::clamp(1.0f - static_cast<float>(at.y() / kFieldHeight), 0.0f, 1.0f);
  } else if (_grab == Grab::hue) {
    // Hue is clamped to 0.999 for the same reason as the strip's last stop.
    _hue = std::clamp(static_cast<float>(at.x() / kWidth), 0.0f, 0.999f);
  } else {
    // A press outside both areas, and any drag that started there, changes nothing and emits
    // nothing.
    return;
  }
  update();
  Q_EMIT colorChanged(color());
}

// With mouse tracking off (Qt's default), move events arrive only while a button is held, so
// pick() sees drags only.
void HsvPicker::mousePressEvent(QMouseEvent* event) { pick(event->position(), true); }
void HsvPicker::mouseMoveEvent(QMouseEvent* event) { pick(event->position(), false); }

// _pending starts as the initial colour, so Select without touching the picker returns it
// unchanged.
ColorPickerDialog::ColorPickerDialog(const QColor& start, QWidget* parent) : QDialog(parent), _pending(start) {
  setWindowTitle(QStringLiteral("Pick a color"));
  setAccessibleName(QStringLiteral("Pick a color"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 12);
  auto* title = new QLabel(QStringLiteral("Pick a color"), this);
  title->setStyleSheet(QStringLiteral("font-size: 20px;"));
  layout->addWidget(title);
  _picker = new HsvPicker(start, this);
  layout->addWidget(_picker, 0, Qt::AlignHCenter);
  // Each picker change overwrites the pending colour. Nothing leaves the dialog until it finishes.
  connect(_picker, &HsvPicker::colorChanged, this, [this](const QColor& c) { _pending = c; });
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setAccessibleName(QStringLiteral("Cancel"));
  cancel->setFlat(true);
  auto* select = new QPushButton(QStringLiteral("Select"), this);
  select->setAccessibleName(QStringLiteral("Select"));
  select->setFlat(true);
  buttons->addWidget(cancel);
  buttons->addWidget(select);
  layout->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(select, &QPushButton::clicked, this, &QDialog::accept);
}

ColorPicker::ColorPicker(const QColor& color, std::function<void(QColor)> onColorChanged, QWidget* parent)
    : QAbstractButton(parent), _color(color), _onColorChanged(std::move(onColorChanged)) {
  setFixedSize(40, 40);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, &ColorPicker::openDialog);
}

void ColorPicker::setColor(const QColor& color) {
  _color = color;
  update();
}

void ColorPicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x9E, 0x9E, 0x9E), 2));
  p.setBrush(_color);
  p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
}

void ColorPicker::openDialog() {
  // A second click while the dialog is open does nothing.
  if (_dialog) return;
  _dialog = new ColorPickerDialog(_color, this);
  _dialog->setAttribute(Qt::WA_DeleteOnClose);
  // finished is emitted for Select, Cancel and closing the window. The pending colour is read
  // before the pointer is cleared, and only an accepted result reaches the callback.
  // WA_DeleteOnClose takes care of deleting the dialog.
  connect(_dialog, &QDialog::finished, this, [this](int result) {
    const QColor chosen = _dialog->pendingColor();
    _dialog = nullptr;
    if (result == QDialog::Accepted && _onColorChanged) _onColorChanged(chosen);
  });
  // open() shows the dialog window-modally and returns at once; the result arrives through
  // finished.
  _dialog->open();
}

}  // namespace tavrello
