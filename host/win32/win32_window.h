#pragma once

#include <windows.h>

#include <string>

namespace tavrello::host {

struct Point {
  unsigned int x;
  unsigned int y;
};

struct Size {
  unsigned int width;
  unsigned int height;
};

// A top-level window whose one child (the embedded view) always fills the client area.
class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();

  // The class name shared by the registration and a second copy's window search.
  static void SetWindowClassName(std::wstring name);
  static const std::wstring& WindowClassName();

  // Creates (not shows) the window, scaled to the DPI of the monitor nearest the origin.
  bool CreateTopLevel(const std::wstring& title, const Point& origin, const Size& size);
  bool ShowNormal();
  void Destroy();
  void AttachChildView(HWND content);
  HWND GetHandle() const { return _window; }
  HWND GetChildContent() const { return _childContent; }
  void SetQuitWhenClosed(bool quitWhenClosed) { _quitWhenClosed = quitWhenClosed; }
  // Bounds of the outer window in logical pixels, kept while the user resizes it.
  void SetSizeLimits(const Size& minimum, const Size& maximum);
  // Restores the window if minimised and brings it in front of the others.
  void BringToFront();
  RECT GetClientArea() const;

  static LRESULT CALLBACK ClassWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

 protected:
  virtual LRESULT HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  virtual bool OnCreate();
  virtual void OnWindowDestroyed();

 private:
  HWND _window = nullptr;
  HWND _childContent = nullptr;
  bool _quitWhenClosed = false;
  Size _minimum{0, 0};
  Size _maximum{0, 0};
};

// The origin that centres a window of `size` logical pixels on the primary monitor's work area.
Point CenteredOrigin(const Size& size);

// Dark title bar when the user's apps use the dark theme; unchanged when the setting can't be read.
void ApplyTitleBarTheme(HWND window);

// The desktop window manager call ApplyTitleBarTheme makes; tests record it instead.
using SetWindowAttributeFunction = HRESULT (*)(HWND window, DWORD attribute, const void* value, DWORD size);
void SetWindowAttributeFunctionForTesting(SetWindowAttributeFunction function);

}  // namespace tavrello::host
