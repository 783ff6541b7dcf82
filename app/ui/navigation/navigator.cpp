#include "ui/navigation/navigator.h"

#include "platform/clock.h"
#include "ui/main/window_front.h"
#include "ui/widgets/dialog.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedLayout>

namespace tavrello {

Navigator::Navigator(QWidget* parent) : QWidget(parent), _stack(new QStackedLayout(this)), _notice(new QLabel(this)) {
  _stack->setContentsMargins(0, 0, 0, 0);
  _notice->setObjectName(QStringLiteral("notice"));
  _notice->setWordWrap(true);
  _notice->setMargin(14);
  _notice->hide();
}

Navigator::~Navigator() { navigatorKey.detach(this); }

void Navigator::push(QWidget* route) {
  _stack->addWidget(route);
  _stack->setCurrentWidget(route);
  _notice->raise();
  Q_EMIT routesChanged();
}

void Navigator::pop() {
  if (_stack->count() <= 1) return;
  QWidget* top = _stack->widget(_stack->count() - 1);
  _stack->removeWidget(top);
  top->deleteLater();
  _stack->setCurrentIndex(_stack->count() - 1);
  Q_EMIT routesChanged();
}

void Navigator::pushReplacement(QWidget* route) {
  QWidget* top = _stack->count() > 0 ? _stack->widget(_stack->count() - 1) : nullptr;
  push(route);
  if (top) {
    _stack->removeWidget(top);
    top->deleteLater();
  }
  Q_EMIT routesChanged();
}

void Navigator::pushAndRemoveUntilFirst(QWidget* route) {
  while (_stack->count() > 1) {
    QWidget* top = _stack->widget(_stack->count() - 1);
    _stack->removeWidget(top);
    top->deleteLater();
  }
  push(route);
}

void Navigator::popToFirst() {
  while (_stack->count() > 1) pop();
}

void Navigator::removeRoute(QWidget* route) {
  if (!route || _stack->indexOf(route) < 0) return;
  const bool wasCurrent = _stack->currentWidget() == route;
  _stack->removeWidget(route);
  route->hide();
  route->deleteLater();
  if (wasCurrent && _stack->count() > 0) _stack->setCurrentIndex(_stack->count() - 1);
  Q_EMIT routesChanged();
}

Navigator* Navigator::of(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* navigator = qobject_cast<Navigator*>(w)) return navigator;
  }
  return nullptr;
}

void Navigator::replaceRoot(QWidget* route) {
  std::vector<QWidget*> old;
  for (int i = 0; i < _stack->count(); ++i) old.push_back(_stack->widget(i));
  push(route);
  for (QWidget* widget : old) {
    _stack->removeWidget(widget);
    widget->deleteLater();
  }
  Q_EMIT routesChanged();
}

void Navigator::bringToFront() { bringWindowToFront(window()); }

int Navigator::routeCount() const { return _stack->count(); }

QWidget* Navigator::currentRoute() const { return _stack->currentWidget(); }

void Navigator::showNotice(const QString& text, NoticeKind kind, int milliseconds) {
  QString background;
  switch (kind) {
    case NoticeKind::failure: background = QStringLiteral("#D32F2F"); break;
    case NoticeKind::busy: background = QStringLiteral("#EF6C00"); break;
    case NoticeKind::success: background = QStringLiteral("#2E7D32"); break;
    case NoticeKind::info: background = QStringLiteral("#323232"); break;
  }
  _notice->setStyleSheet(QStringLiteral("QLabel#notice { background: %1; color: white; font-size: 14px; }").arg(background));
  _notice->setText(text);
  placeNotice();
  _notice->show();
  _notice->raise();
  const int generation = ++_noticeGeneration;
  QPointer<Navigator> self(this);
  Clock::instance().singleShot(std::chrono::milliseconds(milliseconds), this, [self, generation]() {
    if (self && self->_noticeGeneration == generation) self->_notice->hide();
  });
}

QString Navigator::currentNotice() const { return _notice->isHidden() ? QString() : _notice->text(); }

QCoro::Task<bool> Navigator::confirm(QString title, QString text, QString yes, QString no) {
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::NoButton, this);
  QPushButton* yesButton = box->addButton(yes, QMessageBox::YesRole);
  box->addButton(no, QMessageBox::NoRole);
  box->setAttribute(Qt::WA_DeleteOnClose, false);
  box->open();
  const std::optional<int> finished = co_await waitForDialog(box.data());
  if (!finished || !box) co_return false;
  const bool accepted = box->clickedButton() == yesButton;
  box->deleteLater();
  co_return accepted;
}

void Navigator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeNotice();
}

void Navigator::placeNotice() {
  const int width = this->width();
  const int height = _notice->heightForWidth(width) > 0 ? _notice->heightForWidth(width) : _notice->sizeHint().height();
  _notice->setGeometry(0, this->height() - height, width, height);
}

}  // namespace tavrello
