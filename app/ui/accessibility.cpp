/*
 * Sends each accessibility event first to the optional observer set by setObserver, then to Qt's
 * accessibility system.
 */
#include "ui/accessibility.h"

#include <QAccessible>

namespace tavrello::a11y {

namespace {
Observer& observer() {
  static Observer installed;
  return installed;
}
}  // namespace

void tell(QAccessibleEvent& event) {
  if (observer()) observer()(event);
  QAccessible::updateAccessibility(&event);
}

void setObserver(Observer o) { observer() = std::move(o); }

}  // namespace tavrello::a11y
