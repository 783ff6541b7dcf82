#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrello::host {

inline constexpr char kDeepLinkChannel[] = "com.qorlu.tavrello/windows_deep_link";

// A map of texts: the only kind of argument the host sends.
using MethodArguments = std::vector<std::pair<std::string, std::string>>;

struct MethodReply {
  enum class Kind { success, notImplemented };
  Kind kind = Kind::success;
  std::string value;  // the text result on success
};

using MethodCallHandler = std::function<MethodReply(const std::string& method)>;

// A named channel on the engine's messenger, as the host uses it.
class HostMethodChannel {
 public:
  virtual ~HostMethodChannel() = default;
  // Invokes a method on the application; no reply is awaited.
  virtual void InvokeMethod(const std::string& method, const MethodArguments& arguments) = 0;
  // Answers the application's calls; stays registered after this object is released.
  virtual void SetMethodCallHandler(MethodCallHandler handler) = 0;
};

// The embedded application as the host sees it: its messenger and its plugin registrars.
class HostEngine {
 public:
  virtual ~HostEngine() = default;
  virtual std::unique_ptr<HostMethodChannel> CreateChannel(const std::string& name) = 0;
  virtual void RegisterPlugin(const std::string& name) = 0;
  virtual void ReloadSystemFonts() {}
};

class HostViewController {
 public:
  virtual ~HostViewController() = default;
  virtual HostEngine* engine() = 0;
};

class HostMainWindow {
 public:
  virtual ~HostMainWindow() = default;
  virtual HostViewController* view_controller() = 0;
};

// The platform plugins, in the order they are registered.
inline constexpr std::array<const char*, 10> kPluginNames = {
    "audio_player", "file_selector", "push_messaging_core", "text_to_speech", "peer_connection",
    "permission_handler", "screen_query", "share", "url_launcher", "window_manager"};

// The deep link of this process: found on the command line or received later; replaced by every
// later link, never cleared.
const std::string& PendingDeepLink();
void SetPendingDeepLink(std::string link);

// The main window, reached by HandleDeepLink; nullptr when there is none.
void SetMainWindow(HostMainWindow* window);
HostMainWindow* MainWindow();

void RegisterAllPlugins(HostEngine& engine);

// Answers the application's calls on the deep-link channel.
void RegisterDeepLinkChannel(HostEngine& engine);
MethodReply HandleDeepLinkMethodCall(const std::string& method);

// Makes the link pending and tells the application ("onDeepLink" with {"url": link}).
void HandleDeepLink(const std::string& link);

// Forgets the pending link, the main window and the sending channel.
void ResetDeepLinkStateForTesting();

}  // namespace tavrello::host
