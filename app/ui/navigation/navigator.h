#pragma once

#include "core/shell/navigator_handle.h"

#include <QPointer>
#include <QHash>
#include <QWidget>

class QLabel;
class QStackedLayout;

namespace tavrello {

// The root navigator: a stack of routes (full-window screens), modal dialogs and the transient
// notices at the bottom of the window.
class Navigator : public QWidget, public NavigatorHandle {
  Q_OBJECT
 public:
  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // Routes: the navigator takes ownership of pushed widgets.
  void push(QWidget* route);
  void pop();
  void pushReplacement(QWidget* route);
  // Pushes `route` and removes every route under it but the first.
  void pushAndRemoveUntilFirst(QWidget* route);
  void popToFirst() override;
  // Removes `route` wherever it is in the stack (it is deleted later).
  void removeRoute(QWidget* route);
  // The navigator that shows `widget`, if any.
  static Navigator* of(QWidget* widget);
  // Replaces the whole stack with `route` as its only (root) route.
  void replaceRoot(QWidget* route);
  void bringToFront() override;
  int routeCount() const;
  QWidget* currentRoute() const;

  void showNotice(const QString& text, NoticeKind kind, int milliseconds = 4000) override;
  QCoro::Task<bool> confirm(QString title, QString text, QString yes, QString no) override;

  // The notice now shown (empty when none); for tests and accessibility.
  QString currentNotice() const;

 Q_SIGNALS:
  void routesChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placeNotice();
  void settleFocus();

  QStackedLayout* _stack;
  QLabel* _notice;
  int _noticeGeneration = 0;
  QHash<QWidget*, QPointer<QWidget>> _focusBelow;  // route -> its focus when a route was pushed over it
};

}  // namespace tavrello
