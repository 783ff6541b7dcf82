#pragma once

#include <functional>

class QAccessibleEvent;

namespace tavrello::a11y {

// Tells assistive technology of `event` (an alert, an inserted word, a changed set of children).
// Every such event of the program goes through here, so that an observer sees exactly what
// the platform's bridge is given, also where there is no bridge (tests under the offscreen
// platform).
void tell(QAccessibleEvent& event);

using Observer = std::function<void(const QAccessibleEvent& event)>;
// One observer at a time; an empty one removes it.
void setObserver(Observer observer);

}  // namespace tavrello::a11y
