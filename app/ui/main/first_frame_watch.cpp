#include "ui/main/first_frame_watch.h"

#include "platform/first_frame.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace tavrello {

FirstFrameWatch::FirstFrameWatch(QWidget* window) : QObject(window), _widget(window) {
  // The start-up may already have shown the window.
  if (window->isVisible() && window->windowHandle()) {
    watchWindow();
  } else {
    window->installEventFilter(this);
  }
}

bool FirstFrameWatch::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _widget && event->type() == QEvent::Show && _widget->windowHandle()) {
    _widget->removeEventFilter(this);
    watchWindow();
  } else if (watched == _window && event->type() == QEvent::Expose && _window->isExposed()) {
    // The expose is painted and flushed while this event is handled; the report follows it.
    _window->removeEventFilter(this);
    reportSoon();
  }
  return false;
}

void FirstFrameWatch::watchWindow() {
  _window = _widget->windowHandle();
  if (_window->isExposed()) {
    reportSoon();
  } else {
    _window->installEventFilter(this);
  }
}

void FirstFrameWatch::reportSoon() {
  QTimer::singleShot(0, this, [this]() {
    firstFrame::painted();
    deleteLater();
  });
}

}  // namespace tavrello
