#pragma once

#include "common/deep_link.h"
#include "win32/host_window.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrello::host::testing {

// Stands in for the application: records what the host sends and can call the host like the
// application does. Every event is also printed ("FakeEngine: ...") for tests that read another
// process's output.
class FakeEngine : public HostEngine {
 public:
  struct Invocation {
    std::string channel;
    std::string method;
    MethodArguments arguments;
  };

  std::unique_ptr<HostMethodChannel> CreateChannel(const std::string& name) override;
  void RegisterPlugin(const std::string& name) override { plugins.push_back(name); }
  void ReloadSystemFonts() override { ++fontReloads; }

  // The application's call to the host on a channel; nullopt when no handler answers.
  std::optional<MethodReply> CallHost(const std::string& channel, const std::string& method);

  std::vector<std::string> plugins;
  std::vector<Invocation> invocations;
  std::vector<std::pair<std::string, MethodCallHandler>> handlers;
  int channelsCreated = 0;
  int fontReloads = 0;
};

// A plain Win32 window in place of the application's view; it "draws a frame" on a posted
// message after ForceRedraw.
class FakeViewController : public Win32ViewController {
 public:
  FakeViewController(int width, int height, bool withEngine, bool withView);
  ~FakeViewController() override;

  HostEngine* engine() override { return _engine.get(); }
  HWND view() override { return _view; }
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM) override;
  void ForceRedraw() override;
  void SetNextFrameCallback(std::function<void()> callback) override { _nextFrame = std::move(callback); }

  FakeEngine* fakeEngine() { return _engine.get(); }
  int framesDrawn() const { return _frames; }
  // When set, top-level messages of this kind are answered by the "engine" with 42.
  UINT claimedMessage = 0;

 private:
  static LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void drawFrame();

  std::unique_ptr<FakeEngine> _engine;
  HWND _view = nullptr;
  std::function<void()> _nextFrame;
  int _frames = 0;
};

struct FakeOptions {
  bool withEngine = true;
  bool withView = true;
  bool nullController = false;
  // Registers the deep-link channel as the controller is made, as the application does once created.
  bool registersDeepLinkChannel = false;
};

// A factory for CustomHostWindow; `created` (optional) receives the controller it made.
ViewControllerFactory MakeFakeFactory(FakeOptions options = {}, FakeViewController** created = nullptr);

}  // namespace tavrello::host::testing
