#include "platform/desktop_notifier.h"

#include <QPointer>
#include <QWindow>

#include <windows.h>

namespace tavrello {

namespace {

// Windows: the program's taskbar button flashes until the window comes to the front. The
// window shown is the host's top-level one, the root of the embedded application's window.
class TaskbarNotifier final : public DesktopNotifier {
 public:
  using DesktopNotifier::DesktopNotifier;

  void setWindow(QWindow* window) override { _window = window; }

  void show(const Notice&) override { flash(FLASHW_ALL | FLASHW_TIMERNOFG); }
  void close(const QString&) override { flash(FLASHW_STOP); }

 private:
  void flash(DWORD flags) {
    if (!_window) return;
    HWND root = GetAncestor(reinterpret_cast<HWND>(_window->winId()), GA_ROOT);
    if (!root) return;
    FLASHWINFO info{};
    info.cbSize = sizeof(info);
    info.hwnd = root;
    info.dwFlags = flags;
    info.uCount = 0;
    info.dwTimeout = 0;
    FlashWindowEx(&info);
  }

  QPointer<QWindow> _window;
};

}  // namespace

std::unique_ptr<DesktopNotifier> DesktopNotifier::create(QObject* parent) {
  return std::make_unique<TaskbarNotifier>(parent);
}

}  // namespace tavrello
