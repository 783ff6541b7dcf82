#pragma once

#include <QObject>
#include <QPointer>

class QWidget;
class QWindow;

namespace tavrello {

// Reports the main window's first frame (painted and flushed to the display) to the platform's
// first-frame gate, once. It watches the widget until it is shown, then its window until the
// first expose, then goes.
class FirstFrameWatch : public QObject {
 public:
  explicit FirstFrameWatch(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchWindow();
  void reportSoon();

  QWidget* _widget;
  QPointer<QWindow> _window;
};

}  // namespace tavrello
