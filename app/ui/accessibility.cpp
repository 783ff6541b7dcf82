#include "ui/accessibility.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QWidget>

namespace tavrello::a11y {

namespace {
Observer& observer() {
  static Observer installed;
  return installed;
}

constexpr const char* kLiveRole = "tavrelloLiveRole";

class LiveLabelAccessible final : public QAccessibleWidget {
 public:
  LiveLabelAccessible(QLabel* label, QAccessible::Role role) : QAccessibleWidget(label, role) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      auto* label = static_cast<QLabel*>(widget());
      return label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
    }
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* roleFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  const QVariant role = widget->property(kLiveRole);
  if (!role.isValid()) return nullptr;
  if (auto* label = qobject_cast<QLabel*>(widget)) return new LiveLabelAccessible(label, QAccessible::Role(role.toInt()));
  return new QAccessibleWidget(widget, QAccessible::Role(role.toInt()));
}

// With a bridge active Qt makes an object's interface while the widget is being constructed (as a
// plain widget, before its role is known) and keeps it: that one is dropped, and the next
// question gets the interface of the role.
void renew(QWidget* widget, QAccessible::Role role) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
  if (iface && iface->role() != role) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
}

void registerFactory() {
  static const bool registered = [] {
    QAccessible::installFactory(roleFactory);
    return true;
  }();
  Q_UNUSED(registered);
}

bool isTabStop(QWidget* root, QWidget* w) {
  return w != root && root->isAncestorOf(w) && w->isEnabled() && w->isVisibleTo(root) && !w->focusProxy() &&
         (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

QList<QWidget*> tabStops(QWidget* root) {
  QList<QWidget*> stops;
  // The focus chain is circular; a broken one must not hang the program.
  QWidget* w = root->nextInFocusChain();
  for (int guard = 0; w && w != root && guard < 10000; ++guard, w = w->nextInFocusChain()) {
    if (isTabStop(root, w)) stops << w;
  }
  return stops;
}
}  // namespace

void tell(QAccessibleEvent& event) {
  if (observer()) observer()(event);
  QAccessible::updateAccessibility(&event);
}

void setObserver(Observer o) { observer() = std::move(o); }

void makeLive(QLabel* label, QAccessible::Role role) {
  registerFactory();
  label->setProperty(kLiveRole, int(role));
  renew(label, role);
}

void setRole(QWidget* widget, QAccessible::Role role) {
  registerFactory();
  widget->setProperty(kLiveRole, int(role));
  renew(widget, role);
}

void announce(QWidget* widget) {
  QAccessibleEvent shown(widget, QAccessible::ObjectShow);
  tell(shown);
}

QWidget* firstTabStop(QWidget* root) {
  const QList<QWidget*> stops = tabStops(root);
  return stops.isEmpty() ? nullptr : stops.first();
}

bool cycleFocus(QWidget* root, bool next) {
  const QList<QWidget*> stops = tabStops(root);
  if (stops.isEmpty()) return false;
  const auto at = stops.indexOf(QApplication::focusWidget());
  qsizetype to = 0;
  if (at < 0) {
    to = next ? 0 : stops.size() - 1;
  } else {
    to = (at + (next ? 1 : stops.size() - 1)) % stops.size();
  }
  stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

}  // namespace tavrello::a11y
