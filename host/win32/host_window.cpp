/*
 * Main window that embeds the application's view. OnCreate builds the view controller from the
 * factory at the client area's size, registers the plugins, attaches the view as a child and shows
 * the window only after the first frame. Window messages go to the controller first and then to
 * Win32Window.
 */
#include "win32/host_window.h"

namespace tavrello::host {

CustomHostWindow::CustomHostWindow(const HostProject& project, ViewControllerFactory factory)
    : _project(project), _factory(std::move(factory)) {}

CustomHostWindow::~CustomHostWindow() {
  // The base destructor can no longer reach this class's OnWindowDestroyed.
  _controller.reset();
}

bool CustomHostWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;
  const RECT frame = GetClientArea();
  // Any previous controller is dropped before the factory runs, so only one exists at a time.
  _controller.reset();
  if (_factory) _controller = _factory(frame.right - frame.left, frame.bottom - frame.top, _project);
  // A failure here makes CreateTopLevel return false; the window itself stays until Destroy.
  if (!_controller || !_controller->engine() || !_controller->view()) return false;
  RegisterAllPlugins(*_controller->engine());
  AttachChildView(_controller->view());
  // The window stays hidden until the first frame is drawn, then ShowNormal shows it.
  _controller->SetNextFrameCallback([this]() { ShowNormal(); });
  _controller->ForceRedraw();
  return true;
}

void CustomHostWindow::OnWindowDestroyed() {
  _controller.reset();
  Win32Window::OnWindowDestroyed();
}

LRESULT CustomHostWindow::HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (_controller) {
    if (std::optional<LRESULT> result = _controller->HandleTopLevelWindowProc(window, message, wparam, lparam)) {
      return *result;
    }
  }
  // Font changes reach the engine, and the message still goes on to the base handling.
  if (message == WM_FONTCHANGE && _controller && _controller->engine()) _controller->engine()->ReloadSystemFonts();
  return Win32Window::HandleWindowMessage(window, message, wparam, lparam);
}

}  // namespace tavrello::host
