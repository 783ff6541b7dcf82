#pragma once

#include "common/deep_link.h"
#include "win32/win32_window.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrello::host {

// Where the engine finds the application.
struct HostProject {
  std::wstring assetsPath;
  std::wstring icuDataPath;
  std::wstring applicationPath;
  std::vector<std::string> entrypointArguments;
};

// The embedded application's view inside the host window.
class Win32ViewController : public HostViewController {
 public:
  // The view's window; nullptr when there is no view.
  virtual HWND view() = 0;
  // Top-level window messages offered to the engine first; a value means it handled one.
  virtual std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
  virtual void ForceRedraw() = 0;
  // Runs once after the next frame has been drawn.
  virtual void SetNextFrameCallback(std::function<void()> callback) = 0;
};

// Starts the engine and the application for a view of the given size.
using ViewControllerFactory =
    std::function<std::unique_ptr<Win32ViewController>(int width, int height, const HostProject& project)>;

// The main window: embeds the engine's view and registers the platform plugins.
class CustomHostWindow : public Win32Window, public HostMainWindow {
 public:
  CustomHostWindow(const HostProject& project, ViewControllerFactory factory);
  ~CustomHostWindow() override;

  HostViewController* view_controller() override { return _controller.get(); }

 protected:
  LRESULT HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  bool OnCreate() override;
  void OnWindowDestroyed() override;

 private:
  HostProject _project;
  ViewControllerFactory _factory;
  std::unique_ptr<Win32ViewController> _controller;
};

}  // namespace tavrello::host
