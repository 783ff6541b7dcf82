#pragma once

#include "platform/clock.h"

#include <QAbstractButton>

namespace tavrello {

// An on/off switch: a rounded track with a thumb that slides over 150 ms on the app clock. It is
// a checkable button, so assistive technology sees a check box named by its label, and Space or
// Enter toggles it when it has the focus.
class Switch : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kSlideMs = 150;

  explicit Switch(const QString& label, QWidget* parent = nullptr, Clock& clock = Clock::instance());
  QSize sizeHint() const override;
  // Where the thumb is, from 0 (off) to 1 (on).
  double thumbPosition() const { return _position; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void slide();

  Clock& _clock;
  double _position = 0;
  double _from = 0;
  qint64 _startMs = 0;
  TimerHandle _frames;
};

}  // namespace tavrello
