#pragma once

#include <QAccessible>

#include <functional>

class QAccessibleEvent;
class QLabel;
class QWidget;

namespace tavrello::a11y {

// Tells assistive technology of `event` (an alert, an inserted word, a changed set of children).
// Every such event of the program goes through here, so that an observer sees exactly what
// the platform's bridge is given, also where there is no bridge (tests under the offscreen
// platform).
void tell(QAccessibleEvent& event);

using Observer = std::function<void(const QAccessibleEvent& event)>;
// One observer at a time; an empty one removes it.
void setObserver(Observer observer);

// A label that speaks up: an error under a form (`QAccessible::AlertMessage`) or a passing notice
// (`QAccessible::Notification`). Screen readers present such an object when it comes into view;
// call `announce` when its text changes while it stays in view. Its name is its text.
void makeLive(QLabel* label, QAccessible::Role role);
// Gives a container (not a control: it gets no actions) the role `role`, such as
// `QAccessible::Dialog` for a sheet that holds the keyboard until it closes.
void setRole(QWidget* widget, QAccessible::Role role);
// Tells assistive technology that `widget` came into view (again), so a live label is read out.
void announce(QWidget* widget);

// Keyboard focus inside an overlay that covers a screen (a sheet, a drawer, a ringing call):
// Tab and Shift+Tab go round the overlay's own controls and never reach the screen under it.
// The first control of `root` that Tab reaches, if any.
QWidget* firstTabStop(QWidget* root);
// Moves the focus to the next (or previous) control of `root`, wrapping round. False when
// `root` has no control that takes Tab.
bool cycleFocus(QWidget* root, bool next);

}  // namespace tavrello::a11y
