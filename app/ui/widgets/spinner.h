/*
 * A widget fixed at 36 by 36 pixels whose arc turns on its own timer; _angle is the arc's start in
 * degrees (0 to 359), and _timerId is 0 while stopped.
 */
#pragma once

#include <QColor>
#include <QWidget>

namespace tavrello {

// An indeterminate circular progress indicator.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(QColor color, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {36, 36}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor _color;
  int _angle = 0;
  int _timerId = 0;
};

}  // namespace tavrello
