#pragma once

#include <functional>

class QWidget;

namespace tavrello {

// What the host program hooks into the application's start.
struct HostHooks {
  // The QApplication exists and nothing has started yet: the host opens its end of the channels.
  std::function<void()> applicationCreated;
  // Start-up is done; the window is about to be shown.
  std::function<void(QWidget* window)> started;
  // Raises the host's own top-level window (Windows); unset, the application raises its window.
  std::function<void()> bringToFront;
};

// The application's entry: brings the services up in order, shows the window and runs the UI
// loop until the window closes. Returns the process exit code.
int runApplication(int argc, char** argv, const HostHooks& hooks = {});

// For a host that embeds the application's root widget in its own window and runs the message
// loop itself (Windows): creates the application once and starts it. Returns the root widget,
// or nullptr when start-up failed.
QWidget* startEmbeddedApplication(int& argc, char** argv, const HostHooks& hooks = {});

}  // namespace tavrello
