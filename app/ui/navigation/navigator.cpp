/*
 * Routes are pages of a QStackedLayout, with a notice label placed over them at the bottom edge.
 * Each method that changes the stack emits routesChanged, which the constructor turns into an
 * accessibility reorder event through a11y::tell. The accessible interface installed for this
 * class lists only visible children, so hidden routes are not read out. Removed routes are deleted
 * later, not at once. Notice timers are numbered so that only the latest notice's timer hides the
 * label.
 */
#include "ui/navigation/navigator.h"

#include "ui/accessibility.h"

#include "platform/clock.h"
#include "ui/main/window_front.h"
#include "ui/widgets/dialog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoro/QCoroSignal>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>

namespace tavrello {

namespace {

// Only what is on screen is in the accessibility tree: the top route and the notice. Routes
// under the top one are hidden and must not be read out, down to the rows of their lists.
class NavigatorAccessible final : public QAccessibleWidget {
 public:
  explicit NavigatorAccessible(Navigator* navigator) : QAccessibleWidget(navigator, QAccessible::Pane) {}

  // Recomputed from shown() on every query, so the count follows the stack and the notice as they
  // change.
  int childCount() const override { return int(shown().size()); }
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> widgets = shown();
    if (index < 0 || index >= widgets.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(widgets[index]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child || !child->object()) return -1;
    return int(shown().indexOf(qobject_cast<QWidget*>(child->object())));
  }

 private:
  // QStackedLayout hides every page but the current one, so only the current route and a showing
  // notice pass this filter; child windows are left out.
  QList<QWidget*> shown() const {
    QList<QWidget*> widgets;
    for (QObject* object : widget()->children()) {
      auto* child = qobject_cast<QWidget*>(object);
      if (child && !child->isWindow() && !child->isHidden()) widgets << child;
    }
    return widgets;
  }
};

QAccessibleInterface* navigatorFactory(const QString& className, QObject* object) {
  // Returning nullptr for anything else lets Qt fall back to its other factories and default
  // interfaces.
  if (className == QLatin1String("tavrello::Navigator") && object && object->isWidgetType()) {
    return new NavigatorAccessible(static_cast<Navigator*>(object));
  }
  return nullptr;
}

}  // namespace

Navigator::Navigator(QWidget* parent) : QWidget(parent), _stack(new QStackedLayout(this)), _notice(new QLabel(this)) {
  // A function-local static is initialised once per process, so the factory is installed by the
  // first Navigator only.
  static const bool registered = [] {
    QAccessible::installFactory(navigatorFactory);
    return true;
  }();
  Q_UNUSED(registered);
  // Assistive technology re-reads the children whenever the top route changes.
  connect(this, &Navigator::routesChanged, this, [this]() {
    QAccessibleEvent reorder(this, QAccessible::ObjectReorder);
    a11y::tell(reorder);
  });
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
  // Adding a route reparents it above its siblings, so the notice is raised again to stay on top.
  _notice->raise();
  Q_EMIT routesChanged();
}

void Navigator::pop() {
  // The root route is never popped; with zero or one route this does nothing.
  if (_stack->count() <= 1) return;
  QWidget* top = _stack->widget(_stack->count() - 1);
  _stack->removeWidget(top);
  // Deleted later, so a route can pop itself from inside its own handler.
  top->deleteLater();
  _stack->setCurrentIndex(_stack->count() - 1);
  Q_EMIT routesChanged();
}

void Navigator::pushReplacement(QWidget* route) {
  // Read before push, which would make the new route the top.
  QWidget* top = _stack->count() > 0 ? _stack->widget(_stack->count() - 1) : nullptr;
  push(route);
  if (top) {
    _stack->removeWidget(top);
    top->deleteLater();
  }
  Q_EMIT routesChanged();
}

void Navigator::pushAndRemoveUntilFirst(QWidget* route) {
  // Example: a stack of A, B, C becomes A alone, and pushing D then leaves A, D.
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
  // An unknown or null route is ignored and no signal is emitted.
  if (!route || _stack->indexOf(route) < 0) return;
  const bool wasCurrent = _stack->currentWidget() == route;
  _stack->removeWidget(route);
  // Hidden so that shown() drops it at once while it waits to be deleted.
  route->hide();
  route->deleteLater();
  // The shown page moves only if the removed route was the one shown.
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
  // The new route is pushed first so it is already current while the old pages leave; removing
  // pages that are not current does not switch the page shown. Example: A, B becomes A, B, R, then
  // R alone.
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
  // Example: notice 1 with 4000 ms, then notice 2 after 3000 ms; at 4000 ms the first timer sees
  // generation 2, not 1, so notice 2 stays until its own timer fires.
  const int generation = ++_noticeGeneration;
  QPointer<Navigator> self(this);
  Clock::instance().singleShot(std::chrono::milliseconds(milliseconds), this, [self, generation]() {
    if (self && self->_noticeGeneration == generation) self->_notice->hide();
  });
}

QString Navigator::currentNotice() const { return _notice->isHidden() ? QString() : _notice->text(); }

QCoro::Task<bool> Navigator::confirm(QString title, QString text, QString yes, QString no) {
  return Dialog::ask(this, std::move(title), std::move(text), std::move(yes), std::move(no));
}

void Navigator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeNotice();
}

void Navigator::placeNotice() {
  const int width = this->width();
  // heightForWidth is -1 for a label without height-for-width; word wrap gives it one, so the
  // height fits the wrapped text at full width.
  const int height = _notice->heightForWidth(width) > 0 ? _notice->heightForWidth(width) : _notice->sizeHint().height();
  // The notice sits flush with the bottom edge; a resize and each new notice place it again.
  _notice->setGeometry(0, this->height() - height, width, height);
}

}  // namespace tavrello
