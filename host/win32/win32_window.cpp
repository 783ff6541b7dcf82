/*
 * Top-level Win32 window shared by the host. One window class serves the process; it is registered
 * on first use and unregistered once no Win32Window object remains. Each window keeps its
 * Win32Window pointer in GWLP_USERDATA, so ClassWindowProc can route messages to the object's
 * HandleWindowMessage. Sizes and positions are given in 96-DPI units and scaled by the monitor's
 * DPI when the window is created and when its size limits are queried. The title bar follows the
 * user's light or dark app theme through a DWM call that tests can replace.
 */
#include "win32/win32_window.h"

#include <dwmapi.h>

namespace tavrello::host {
namespace {

constexpr DWORD kUseImmersiveDarkMode = 20;
constexpr wchar_t kThemeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";
constexpr int kIconResource = 101;

// Counts live Win32Window objects, not windows; the class is unregistered only when the count
// reaches zero.
int g_activeWindows = 0;
bool g_classRegistered = false;
// A function-local static, so the name exists before first use; SetWindowClassName must change it
// before the first CreateTopLevel, because registration happens only once.
std::wstring& className() {
  static std::wstring name = L"TAVRELLO_HOST_WINDOW";
  return name;
}

HRESULT callDwm(HWND window, DWORD attribute, const void* value, DWORD size) {
  return DwmSetWindowAttribute(window, attribute, value, size);
}
// Every theme change goes through this pointer, which tests replace.
SetWindowAttributeFunction g_setAttribute = &callDwm;

void registerClassOnce() {
  if (g_classRegistered) return;
  WNDCLASSW windowClass{};
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The class records a pointer into the stored name, so the name must not change while the class
  // is registered.
  windowClass.lpszClassName = className().c_str();
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kIconResource));
  windowClass.hbrBackground = nullptr;
  windowClass.lpszMenuName = nullptr;
  windowClass.lpfnWndProc = &Win32Window::ClassWindowProc;
  // A failed registration leaves the flag false, so the next CreateTopLevel tries again.
  g_classRegistered = RegisterClassW(&windowClass) != 0;
}

void unregisterClass() {
  UnregisterClassW(className().c_str(), nullptr);
  g_classRegistered = false;
}

// The monitor's DPI when the system can tell it (shcore is loaded only when present).
UINT dpiNear(POINT point) {
  HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
  // 96 DPI is the baseline for a scale of dpi / 96; e.g. 144 DPI gives 1.5.
  UINT dpi = 96;
  if (HMODULE shcore = LoadLibraryW(L"Shcore.dll")) {
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    auto getDpi = reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
    UINT x = 0;
    UINT y = 0;
    // Only the x DPI is used; a failed call or a zero answer keeps 96.
    if (getDpi && SUCCEEDED(getDpi(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x > 0) dpi = x;
    FreeLibrary(shcore);
  }
  return dpi;
}

void enableNonClientDpiScaling(HWND window) {
  // Loaded and freed on each call; a missing function leaves non-client scaling off.
  HMODULE user32 = LoadLibraryW(L"User32.dll");
  if (!user32) return;
  using EnableFn = BOOL(WINAPI*)(HWND);
  auto enable = reinterpret_cast<EnableFn>(reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable) enable(window);
  FreeLibrary(user32);
}

}  // namespace

void SetWindowAttributeFunctionForTesting(SetWindowAttributeFunction function) {
  // Passing null restores the real DWM call.
  g_setAttribute = function ? function : &callDwm;
}

void ApplyTitleBarTheme(HWND window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  const LSTATUS result =
      RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr, &light, &size);
  // Without the registry value the title bar is left as it is.
  if (result != ERROR_SUCCESS) return;
  // AppsUseLightTheme of 0 means dark, and any other value means light.
  const BOOL dark = light == 0 ? TRUE : FALSE;
  g_setAttribute(window, kUseImmersiveDarkMode, &dark, sizeof(dark));
}

void Win32Window::SetWindowClassName(std::wstring name) { className() = std::move(name); }

const std::wstring& Win32Window::WindowClassName() { return className(); }

Win32Window::Win32Window() { ++g_activeWindows; }

// Destroy runs after the count drops, so destroying the last object unregisters the class.
Win32Window::~Win32Window() {
  --g_activeWindows;
  Destroy();
}

bool Win32Window::CreateTopLevel(const std::wstring& title, const Point& origin, const Size& size) {
  // Any earlier window of this object is destroyed first, so each object owns at most one window.
  Destroy();
  registerClassOnce();
  const POINT target{static_cast<LONG>(origin.x), static_cast<LONG>(origin.y)};
  // e.g. origin (760, 140) and size 400×800 on a 144-DPI monitor become (1140, 210) and 600×1200
  // pixels.
  const double scale = dpiNear(target) / 96.0;
  HWND window = CreateWindowW(className().c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, static_cast<int>(origin.x * scale),
                              static_cast<int>(origin.y * scale), static_cast<int>(size.width * scale),
                              static_cast<int>(size.height * scale), nullptr, nullptr, GetModuleHandleW(nullptr), this);
  // The last CreateWindowW argument is this object, which ClassWindowProc stores at WM_NCCREATE.
  if (!window) return false;
  ApplyTitleBarTheme(window);
  return OnCreate();
}

bool Win32Window::ShowNormal() { return ShowWindow(_window, SW_SHOWNORMAL) != 0; }

void Win32Window::SetSizeLimits(const Size& minimum, const Size& maximum) {
  _minimum = minimum;
  _maximum = maximum;
}

void Win32Window::BringToFront() {
  if (!_window) return;
  if (IsIconic(_window)) ShowWindow(_window, SW_RESTORE);
  SetForegroundWindow(_window);
  // Focus goes to the embedded view so keyboard input reaches it.
  if (_childContent) SetFocus(_childContent);
}

Point CenteredOrigin(const Size& size) {
  RECT work{};
  // Without a work area the window is placed at (10, 10).
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return Point{10, 10};
  const double scale = dpiNear(POINT{work.left, work.top}) / 96.0;
  // Converted to 96-DPI units to match what CreateTopLevel scales; e.g. a 1920×1040 work area at
  // scale 1.5 becomes 1280×693, and a 400-wide window gets left = (1280 − 400) / 2 = 440.
  const LONG width = static_cast<LONG>((work.right - work.left) / scale);
  const LONG height = static_cast<LONG>((work.bottom - work.top) / scale);
  const LONG left = static_cast<LONG>(work.left / scale) + (width - static_cast<LONG>(size.width)) / 2;
  const LONG top = static_cast<LONG>(work.top / scale) + (height - static_cast<LONG>(size.height)) / 2;
  // Negative values, when the window is larger than the work area, are clamped to 0.
  return Point{static_cast<unsigned int>(left > 0 ? left : 0), static_cast<unsigned int>(top > 0 ? top : 0)};
}

LRESULT CALLBACK Win32Window::ClassWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    // WM_NCCREATE is the first message carrying the create parameter; storing it lets later
    // messages find the object.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    enableNonClientDpiScaling(window);
    if (auto* self = static_cast<Win32Window*>(create->lpCreateParams)) self->_window = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  // Messages before WM_NCCREATE, or after the pointer is cleared, go to the default procedure.
  if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
    return self->HandleWindowMessage(window, message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      _window = nullptr;
      // The object may outlive its window; messages that still arrive go to the default procedure.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      OnWindowDestroyed();
      if (g_activeWindows == 0) unregisterClass();
      if (_quitWhenClosed) PostQuitMessage(0);
      return 0;
    case WM_SIZE: {
      const RECT area = GetClientArea();
      if (_childContent) {
        // The child view always fills the client area.
        MoveWindow(_childContent, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
      }
      return 0;
    }
    case WM_ACTIVATE:
      if (_childContent) SetFocus(_childContent);
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The system's suggested rectangle already matches the new DPI.
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      // Limits are in 96-DPI units and scaled by this window's DPI; e.g. a 360×640 minimum at 120
      // DPI becomes 450×800.
      const double scale = GetDpiForWindow(window) / 96.0;
      // A zero width means no limit; only the width is checked for each limit.
      if (_minimum.width > 0) {
        info->ptMinTrackSize = {static_cast<LONG>(_minimum.width * scale), static_cast<LONG>(_minimum.height * scale)};
      }
      if (_maximum.width > 0) {
        info->ptMaxTrackSize = {static_cast<LONG>(_maximum.width * scale), static_cast<LONG>(_maximum.height * scale)};
      }
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplyTitleBarTheme(window);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

bool Win32Window::OnCreate() { return true; }

void Win32Window::OnWindowDestroyed() {}

void Win32Window::Destroy() {
  // OnWindowDestroyed runs even when there is no window, so overrides must tolerate repeated
  // calls.
  OnWindowDestroyed();
  if (_window) {
    HWND window = _window;
    _window = nullptr;
    // GWLP_USERDATA is cleared before DestroyWindow, so the resulting WM_DESTROY goes to the
    // default procedure and neither runs OnWindowDestroyed again nor posts a quit message.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
  if (g_activeWindows == 0) unregisterClass();
}

void Win32Window::AttachChildView(HWND content) {
  _childContent = content;
  // Replaces the popup style with the child style so SetParent embeds the view inside the client
  // area.
  SetWindowLongPtrW(content, GWL_STYLE, (GetWindowLongPtrW(content, GWL_STYLE) & ~WS_POPUP) | WS_CHILD | WS_VISIBLE);
  SetParent(content, _window);
  const RECT area = GetClientArea();
  MoveWindow(content, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
  SetFocus(_childContent);
}

RECT Win32Window::GetClientArea() const {
  RECT area{};
  // Without a window the area is all zero.
  if (_window) GetClientRect(_window, &area);
  return area;
}

}  // namespace tavrello::host
