#pragma once

#include <QString>

#include <QCoro/QCoroTask>

namespace tavrello {

enum class NoticeKind { failure, busy, success, info };

// What services without a screen of their own may do with the root navigator.
class NavigatorHandle {
 public:
  virtual ~NavigatorHandle() = default;
  // A transient bar at the bottom of the window (4 s unless told otherwise).
  virtual void showNotice(const QString& text, NoticeKind kind, int milliseconds = 4000) = 0;
  // A yes/no question; dismissing counts as no.
  virtual QCoro::Task<bool> confirm(QString title, QString text, QString yes, QString no) = 0;
  virtual void popToFirst() = 0;
  // Raises the program's window in front of the others (restoring it when minimised).
  virtual void bringToFront() {}
};

// The global handle of the root navigator: empty while the splash is shown.
class NavigatorKey {
 public:
  NavigatorHandle* currentState() const { return _state; }
  bool hasContext() const { return _state != nullptr; }
  void attach(NavigatorHandle* state) { _state = state; }
  void detach(NavigatorHandle* state) {
    if (_state == state) _state = nullptr;
  }

 private:
  NavigatorHandle* _state = nullptr;
};

extern NavigatorKey navigatorKey;

}  // namespace tavrello
