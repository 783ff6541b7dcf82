/*
 * Runs the application as a Linux host. It reads the deep link from the arguments and takes a
 * per-profile single-instance lock; if another copy holds the lock, it tries to hand the link to
 * that copy, and otherwise it starts the application itself. Once the application exists, the host
 * registers the deep-link channel and, when it holds the lock, listens on the profile's socket for
 * later copies. When the window starts, it becomes the main window and any pending link is
 * delivered.
 */
#include "linux/linux_host.h"

#include "common/command_line.h"
#include "common/deep_link.h"
#include "common/host_log.h"
#include "linux/single_instance.h"
#include "qt/qt_host_engine.h"

#include "core/services/deep_link_service.h"
#include "platform/first_frame.h"
#include "ui/main/app_main.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tavrello::host {
namespace {

// The application's window and messenger, as HandleDeepLink reaches them.
class LinuxHostWindow : public HostMainWindow, public HostViewController {
 public:
  explicit LinuxHostWindow(QtHostEngine* engine) : _engine(engine) {}
  void setWindow(QWidget* window) { _window = window; }
  QWidget* window() const { return _window; }

  // Returns null until setWindow has a live widget. QPointer becomes null when the widget is
  // destroyed, so HandleDeepLink stops at the controller step.
  HostViewController* view_controller() override { return _window ? this : nullptr; }
  HostEngine* engine() override { return _engine; }

 private:
  QtHostEngine* _engine;
  QPointer<QWidget> _window;
};

void bringToFront(QWidget* window) {
  HostLog("Bringing the window to the front");
  // Clears only the minimized bit and keeps the other state bits, then shows, raises and activates
  // the window.
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

int RunLinuxHost(int argc, char** argv) {
  // argv[0] is skipped, and the rest are joined with single spaces so ParseCommandLineUtf8 sees
  // one line.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string commandLine;
  for (const std::string& argument : arguments) {
    if (!commandLine.empty()) commandLine.push_back(' ');
    commandLine += argument;
  }
  HostLog("====== Tavrello Starting ======");
  HostLog("Command line: " + commandLine);
  // An over-long link is cleared from the pending state, so neither this application nor a copy it
  // forwards to receives it.
  if (ParseCommandLineUtf8(commandLine).size() > kMaxDeepLinkBytes) {
    HostLog("Deep link too long, ignored");
    SetPendingDeepLink({});
  }

  const std::string profile = ProfileFrom(arguments, std::getenv("TAVRELLO_PROFILE"));
  const InstancePaths paths = InstancePaths::forProfile(profile);
  InstanceLock lock(paths.lockFile);
  bool guarding = true;
  switch (lock.tryAcquire()) {
    case InstanceLock::Result::acquired:
      break;
    // Without the lock this copy runs with no instance server, so later copies cannot reach it.
    case InstanceLock::Result::unavailable:
      HostLog("Single-instance lock unavailable, running without it");
      guarding = false;
      break;
    case InstanceLock::Result::heldByAnother: {
      HostLog("Another instance is running");
      guarding = false;
      bool forwarded = false;
      {
        // Socket waits need an event dispatcher; no display is opened for this.
        QCoreApplication forwarding(argc, argv);
        // This QCoreApplication is destroyed at the end of the block, before runApplication
        // creates its own.
        forwarded = ForwardToRunningInstance(paths.socket, PendingDeepLink());
      }
      if (forwarded) return 0;
      // Falling through leaves guarding false, so this copy starts without a server.
      HostLog("No running instance answered, starting on its own");
      break;
    }
  }

  QtHostEngine engine;
  engine.AddChannel(deepLinkChannelPair().hostEnd);
  LinuxHostWindow mainWindow(&engine);
  std::unique_ptr<InstanceServer> server;

  HostHooks hooks;
  hooks.applicationCreated = [&]() {
    RegisterDeepLinkChannel(engine);
    if (!guarding) return;
    // The callback captures mainWindow by reference. That is valid because the server is reset
    // before mainWindow goes out of scope.
    server = std::make_unique<InstanceServer>(paths.socket, [&mainWindow](const std::string& link) {
      HostLog("Another instance was started");
      if (!link.empty()) {
        HostLog("Processing deep link from another instance: " + link);
        HandleDeepLink(link);
      }
      if (QWidget* window = mainWindow.window()) bringToFront(window);
    });
    server->listen();
  };
  hooks.started = [&](QWidget* window) {
    mainWindow.setWindow(window);
    SetMainWindow(&mainWindow);
    // People timing a start, and the start-up benchmark, wait for this line.
    firstFrame::whenPainted([]() { HostLog("First frame painted"); });
    // The pending link is delivered only after SetMainWindow, so HandleDeepLink can reach the
    // engine.
    if (!PendingDeepLink().empty()) HandleDeepLink(PendingDeepLink());
  };
  const int exitCode = runApplication(argc, argv, hooks);
  // Clearing the main window and the server before the locals are destroyed keeps a late
  // HandleDeepLink or callback from reaching a destroyed window.
  SetMainWindow(nullptr);
  server.reset();
  return exitCode;
}

}  // namespace tavrello::host
