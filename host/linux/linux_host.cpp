#include "linux/linux_host.h"

#include "common/command_line.h"
#include "common/deep_link.h"
#include "common/host_log.h"
#include "linux/single_instance.h"
#include "qt/qt_host_engine.h"

#include "core/services/deep_link_service.h"
#include "ui/main/app_main.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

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

  HostViewController* view_controller() override { return _window ? this : nullptr; }
  HostEngine* engine() override { return _engine; }

 private:
  QtHostEngine* _engine;
  QPointer<QWidget> _window;
};

void bringToFront(QWidget* window) {
  HostLog("Bringing the window to the front");
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->show();
  window->raise();
  window->activateWindow();
}

// Logs "First frame painted" once, after the main window's first exposure has been painted and
// flushed to the display: the start-up benchmark and people timing a start wait for this line.
// It watches the widget until it is shown, then its window until the first expose, then goes.
class FirstFrameWatch : public QObject {
 public:
  explicit FirstFrameWatch(QWidget* window) : QObject(window), _widget(window) {
    // The start-up may already have shown the window while it waited for its services.
    if (window->isVisible() && window->windowHandle()) {
      watchWindow();
    } else {
      window->installEventFilter(this);
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _widget && event->type() == QEvent::Show && _widget->windowHandle()) {
      _widget->removeEventFilter(this);
      watchWindow();
    } else if (watched == _window && event->type() == QEvent::Expose && _window->isExposed()) {
      // The expose is painted and flushed while this event is handled; the line follows it.
      _window->removeEventFilter(this);
      logSoon();
    }
    return false;
  }

 private:
  void watchWindow() {
    _window = _widget->windowHandle();
    if (_window->isExposed()) {
      logSoon();
    } else {
      _window->installEventFilter(this);
    }
  }
  void logSoon() {
    QTimer::singleShot(0, this, [this]() {
      HostLog("First frame painted");
      deleteLater();
    });
  }

  QWidget* _widget;
  QPointer<QWindow> _window;
};

}  // namespace

int RunLinuxHost(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string commandLine;
  for (const std::string& argument : arguments) {
    if (!commandLine.empty()) commandLine.push_back(' ');
    commandLine += argument;
  }
  HostLog("====== Tavrello Starting ======");
  HostLog("Command line: " + commandLine);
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
        forwarded = ForwardToRunningInstance(paths.socket, PendingDeepLink());
      }
      if (forwarded) return 0;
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
    new FirstFrameWatch(window);
    if (!PendingDeepLink().empty()) HandleDeepLink(PendingDeepLink());
  };
  const int exitCode = runApplication(argc, argv, hooks);
  SetMainWindow(nullptr);
  server.reset();
  return exitCode;
}

}  // namespace tavrello::host
