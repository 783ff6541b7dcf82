#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QDialog>
#include <QWidget>

#include <functional>

namespace tavrello {

// A hue-saturation-value picker: the saturation/value field above a hue strip, the thumb filled
// with the colour. No transparency, no numbers.
class HsvPicker : public QWidget {
  Q_OBJECT
 public:
  explicit HsvPicker(const QColor& color, QWidget* parent = nullptr);
  QColor color() const { return QColor::fromHsvF(_hue, _saturation, _value); }
  QSize sizeHint() const override { return {300, 300}; }

 Q_SIGNALS:
  void colorChanged(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QRectF fieldRect() const;
  QRectF hueRect() const;
  void pick(const QPointF& at, bool start);

  float _hue;
  float _saturation;
  float _value;
  enum class Grab { none, field, hue } _grab = Grab::none;
};

// The "Pick a color" dialog: Select hands the pending colour back, anything else changes nothing.
class ColorPickerDialog : public QDialog {
  Q_OBJECT
 public:
  ColorPickerDialog(const QColor& start, QWidget* parent = nullptr);
  QColor pendingColor() const { return _pending; }
  HsvPicker* picker() const { return _picker; }

 private:
  QColor _pending;
  HsvPicker* _picker;
};

// The small colour button of the chat tab: a 40 × 40 circle of its colour with a grey border;
// a click opens the picking dialog.
class ColorPicker : public QAbstractButton {
  Q_OBJECT
 public:
  ColorPicker(const QColor& color, std::function<void(QColor)> onColorChanged, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  QColor color() const { return _color; }
  QSize sizeHint() const override { return {40, 40}; }
  // The dialog while it is open (for tests and screenshots).
  ColorPickerDialog* dialog() const { return _dialog; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void openDialog();

  QColor _color;
  std::function<void(QColor)> _onColorChanged;
  ColorPickerDialog* _dialog = nullptr;
};

}  // namespace tavrello
