#include "win32/qt_view_controller.h"

#include "qt/qt_host_engine.h"
#include "common/deep_link.h"
#include "win32/win32_window.h"

#include "core/services/deep_link_service.h"
#include "ui/main/app_main.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

namespace tavrello::host {
namespace {

// The application's arguments, kept for the process: QApplication holds on to them.
struct Arguments {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  int count = 0;
};

Arguments& argumentsFor(const HostProject& project) {
  static Arguments arguments;
  arguments.storage = {"Tavrello.exe"};
  arguments.storage.insert(arguments.storage.end(), project.entrypointArguments.begin(), project.entrypointArguments.end());
  arguments.pointers.clear();
  for (std::string& argument : arguments.storage) arguments.pointers.push_back(argument.data());
  arguments.pointers.push_back(nullptr);
  arguments.count = static_cast<int>(arguments.storage.size());
  return arguments;
}

class QtViewController : public Win32ViewController {
 public:
  QtViewController(int width, int height, const HostProject& project) {
    _engine.AddChannel(deepLinkChannelPair().hostEnd);
    HostHooks hooks;
    // The application asks for the initial link while it starts: answer it from the beginning.
    hooks.applicationCreated = [this]() { RegisterDeepLinkChannel(_engine); };
    // The program's window is the host's top-level one, not the embedded view.
    hooks.bringToFront = []() {
      if (auto* window = dynamic_cast<Win32Window*>(MainWindow())) window->BringToFront();
    };
    Arguments& arguments = argumentsFor(project);
    _root = startEmbeddedApplication(arguments.count, arguments.pointers.data(), hooks);
    if (_root) _root->resize(width, height);
  }
  ~QtViewController() override { delete _root.data(); }

  HostEngine* engine() override { return &_engine; }
  HWND view() override { return _root ? reinterpret_cast<HWND>(_root->winId()) : nullptr; }

  // Qt handles the messages of its own (child) window.
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND, UINT, WPARAM, LPARAM) override { return std::nullopt; }

  void ForceRedraw() override {
    if (!_root) return;
    QTimer::singleShot(0, _root, [this]() {
      // Rendered even while the host window is still hidden, which it stays until this frame.
      _root->grab();
      if (auto callback = std::move(_nextFrame)) {
        _nextFrame = nullptr;
        callback();
      }
    });
  }

  void SetNextFrameCallback(std::function<void()> callback) override { _nextFrame = std::move(callback); }

 private:
  QtHostEngine _engine;
  QPointer<QWidget> _root;
  std::function<void()> _nextFrame;
};

}  // namespace

std::unique_ptr<Win32ViewController> CreateQtViewController(int width, int height, const HostProject& project) {
  return std::make_unique<QtViewController>(width, height, project);
}

}  // namespace tavrello::host
