/*
 * Keeps the process-wide deep-link state (the pending link, the main window and one sending
 * channel) and connects it to the embedded application. The application pulls the link by calling
 * "getInitialLink" on the channel that RegisterDeepLinkChannel installs. The host pushes later
 * links through HandleDeepLink, which walks from the window to the controller to the engine and
 * sends "onDeepLink". Until SetMainWindow is given a window, a link only becomes pending.
 */
#include "common/deep_link.h"

#include "common/host_log.h"

namespace tavrello::host {
namespace {

struct State {
  std::string pendingLink;
  HostMainWindow* mainWindow = nullptr;
  // Created by the first HandleDeepLink that reaches an engine; kept for the process.
  std::unique_ptr<HostMethodChannel> sendingChannel;
};

State& state() {
  static State* s = new State();  // never destroyed: the channel may be used during exit
  return *s;
}

}  // namespace

const std::string& PendingDeepLink() { return state().pendingLink; }

void SetPendingDeepLink(std::string link) { state().pendingLink = std::move(link); }

void SetMainWindow(HostMainWindow* window) { state().mainWindow = window; }

HostMainWindow* MainWindow() { return state().mainWindow; }

void RegisterAllPlugins(HostEngine& engine) {
  for (const char* name : kPluginNames) engine.RegisterPlugin(name);
}

MethodReply HandleDeepLinkMethodCall(const std::string& method) {
  HostLog("Received method call: " + method);
  // Only "getInitialLink" is answered, with the current pending link, which is empty when none has
  // been set; every other method gets notImplemented.
  if (method == "getInitialLink") {
    HostLog("Returning initial link: " + PendingDeepLink());
    return {MethodReply::Kind::success, PendingDeepLink()};
  }
  return {MethodReply::Kind::notImplemented, {}};
}

void RegisterDeepLinkChannel(HostEngine& engine) {
  HostLog("Registering deep link channel");
  std::unique_ptr<HostMethodChannel> channel = engine.CreateChannel(kDeepLinkChannel);
  // The channel object is released when this function returns, while its handler stays registered.
  // If CreateChannel returns null, no handler is installed.
  if (channel) channel->SetMethodCallHandler(&HandleDeepLinkMethodCall);
  HostLog("Deep link channel registered");
}

void HandleDeepLink(const std::string& link) {
  HostLog("HandleDeepLink called with: " + link);
  // The link is stored first, so if any lookup below fails the application can still fetch it
  // through getInitialLink.
  SetPendingDeepLink(link);
  HostMainWindow* window = MainWindow();
  if (!window) {
    HostLog("Error: Window instance not found");
    return;
  }
  HostLog("Window instance found, getting controller");
  HostViewController* controller = window->view_controller();
  if (!controller) {
    HostLog("Error: Controller not found");
    return;
  }
  HostLog("Controller found, getting engine");
  HostEngine* engine = controller->engine();
  if (!engine) {
    HostLog("Error: Engine not found");
    return;
  }
  HostLog("Engine found, creating method channel");
  State& s = state();
  // The channel is created once and reused for later links; if creation returns null, the next
  // call tries again.
  if (!s.sendingChannel) s.sendingChannel = engine->CreateChannel(kDeepLinkChannel);
  HostLog("Invoking onDeepLink method");
  if (s.sendingChannel) s.sendingChannel->InvokeMethod("onDeepLink", {{"url", link}});
  HostLog("onDeepLink method invoked");
}

void ResetDeepLinkStateForTesting() {
  State& s = state();
  s.pendingLink.clear();
  s.mainWindow = nullptr;
  s.sendingChannel.reset();
}

}  // namespace tavrello::host
