/*
 * bringWindowToFront uses a single process-wide handler when one is installed. Without one, it
 * restores, shows, raises and activates the given window.
 */
#include "ui/main/window_front.h"

#include <QWidget>

namespace tavrello {
namespace {
std::function<void()>& handler() {
  static std::function<void()> installed;
  return installed;
}
}  // namespace

void setBringToFrontHandler(std::function<void()> h) { handler() = std::move(h); }

void bringWindowToFront(QWidget* window) {
  if (handler()) {
    handler()();
    return;
  }
  if (!window) return;
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace tavrello
