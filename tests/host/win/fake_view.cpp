/*
 * Test doubles for the Windows host. FakeEngine hands out FakeChannel objects that record each
 * invocation and handler registration in the engine's public vectors and also print it. CallHost
 * plays the application's side by calling the newest handler of a channel. FakeViewController owns
 * an optional FakeEngine and an optional popup window whose procedure finds the controller through
 * GWLP_USERDATA. ForceRedraw posts a private message that counts a frame and runs the one-shot
 * next-frame callback.
 */
#include "fake_view.h"

#include "common/deep_link.h"

#include <cstdio>

namespace tavrello::host::testing {
namespace {

// Taken from the WM_APP range, which the system leaves to applications, so no system message has
// this value.
constexpr UINT kDrawFrame = WM_APP + 1;
constexpr wchar_t kViewClass[] = L"TAVRELLO_FAKE_VIEW";

void print(const std::string& line) {
  std::printf("FakeEngine: %s\n", line.c_str());
  // Flushed at once, so a parent process reading the redirected output sees each line as soon as
  // it is printed.
  std::fflush(stdout);
}

class FakeChannel : public HostMethodChannel {
 public:
  FakeChannel(FakeEngine* engine, std::string name) : _engine(engine), _name(std::move(name)) {}
  void InvokeMethod(const std::string& method, const MethodArguments& arguments) override {
    _engine->invocations.push_back({_name, method, arguments});
    std::string line = "invoke " + method;
    for (const auto& [key, value] : arguments) line += " " + key + "=" + value;
    print(line);
  }
  void SetMethodCallHandler(MethodCallHandler handler) override {
    _engine->handlers.emplace_back(_name, std::move(handler));
    print("handler set on " + _name);
  }

 private:
  FakeEngine* _engine;
  std::string _name;
};

}  // namespace

std::unique_ptr<HostMethodChannel> FakeEngine::CreateChannel(const std::string& name) {
  ++channelsCreated;
  return std::make_unique<FakeChannel>(this, name);
}

std::optional<MethodReply> FakeEngine::CallHost(const std::string& channel, const std::string& method) {
  // The latest handler of a channel answers, as with a messenger.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if (it->first != channel) continue;
    MethodReply reply = it->second(method);
    print("call " + method + " -> " +
          (reply.kind == MethodReply::Kind::success ? "success '" + reply.value + "'" : std::string("not implemented")));
    return reply;
  }
  return std::nullopt;
}

FakeViewController::FakeViewController(int width, int height, bool withEngine, bool withView) {
  if (withEngine) _engine = std::make_unique<FakeEngine>();
  if (!withView) return;
  // The window class is registered once per process, because registering the same class name again
  // fails.
  static bool registered = false;
  if (!registered) {
    WNDCLASSW viewClass{};
    viewClass.lpfnWndProc = &FakeViewController::ViewProc;
    viewClass.hInstance = GetModuleHandleW(nullptr);
    viewClass.lpszClassName = kViewClass;
    viewClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    registered = RegisterClassW(&viewClass) != 0;
  }
  _view = CreateWindowExW(0, kViewClass, L"view", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                          GetModuleHandleW(nullptr), this);
}

FakeViewController::~FakeViewController() {
  if (_view) {
    // User data is cleared first, so a message handled during destruction no longer reaches this
    // controller.
    SetWindowLongPtrW(_view, GWLP_USERDATA, 0);
    DestroyWindow(_view);
  }
}

std::optional<LRESULT> FakeViewController::HandleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM) {
  if (claimedMessage != 0 && message == claimedMessage) return 42;
  return std::nullopt;
}

void FakeViewController::ForceRedraw() {
  if (_view) PostMessageW(_view, kDrawFrame, 0, 0);
}

void FakeViewController::drawFrame() {
  ++_frames;
  // The callback is moved out and cleared before it runs, so it can set a new next-frame callback
  // without that one being erased.
  if (auto callback = std::move(_nextFrame)) {
    _nextFrame = nullptr;
    callback();
  }
}

LRESULT CALLBACK FakeViewController::ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    // Stores the this pointer given as CreateWindowExW's last argument. Messages that come before
    // WM_NCCREATE find no controller and go to DefWindowProcW.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == kDrawFrame) {
    if (auto* self = reinterpret_cast<FakeViewController*>(GetWindowLongPtrW(window, GWLP_USERDATA))) self->drawFrame();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

ViewControllerFactory MakeFakeFactory(FakeOptions options, FakeViewController** created) {
  return [options, created](int width, int height, const HostProject&) -> std::unique_ptr<Win32ViewController> {
    // Lets a test see how the host copes when no controller can be made.
    if (options.nullController) return nullptr;
    auto controller = std::make_unique<FakeViewController>(width, height, options.withEngine, options.withView);
    // The raw pointer stays valid only as long as the host keeps the controller.
    if (created) *created = controller.get();
    if (options.registersDeepLinkChannel && controller->fakeEngine()) RegisterDeepLinkChannel(*controller->fakeEngine());
    return controller;
  };
}

}  // namespace tavrello::host::testing
