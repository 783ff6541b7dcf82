/*
 * Builds the production ShellServices. Each member is a lambda that reaches the matching service
 * singleton only when the shell calls it. Most of them pass the service's result straight back;
 * closeChannel starts the close and returns, and createCallHandler does nothing.
 */
#include "core/shell/shell_services.h"

#include "core/calls/calls_manager.h"
#include "core/services/api_service.h"
#include "core/services/history_service.h"
#include "core/services/deep_link_service.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/services/websocket_service.h"
#include "core/services/sound_service.h"
#include "core/services/tts_service.h"
#include "core/util/detached.h"
#include "platform/log.h"

#include <stdexcept>

namespace tavrello {

ShellServices ShellServices::fromSingletons() {
  ShellServices s;
  s.initDeepLinks = []() { return DeepLinkService::instance().init(); };
  // Touching the instance is enough to make the singleton exist; nothing is returned.
  s.createSoundService = []() { SoundService::instance(); };
  s.initSettings = []() {
    SettingsService::instance().setSpeechListener(&TTSService::instance());
    return SettingsService::instance().init();
  };
  s.rememberedUser = []() { return SettingsService::instance().lastLoggedInUser(); };
  s.setLastLoggedInUser = [](std::optional<QString> name) {
    return SettingsService::instance().setLastLoggedInUser(std::move(name));
  };
  s.getUserId = []() { return PreferencesService::instance().getUserId(); };
  // Awaits the call inside a coroutine of its own, so its result is dropped and an exception
  // reaches whoever awaits connectUser.
  s.connectUser = [](QString username, std::optional<QString> userId, QString firebaseToken) -> QCoro::Task<void> {
    co_await ApiService::instance().connectUser(username, userId, firebaseToken);
  };
  s.syncHistory = []() { return HistoryService::instance().syncWithServer(); };
  s.registerUser = [](QString username) { return WebSocketService::instance().registerUser(std::move(username)); };
  s.hasOpenChannel = []() { return WebSocketService::instance().isConnected(); };
  s.closeChannel = []() { startDetached(lcSignaling, WebSocketService::instance().close(), QStringLiteral("close")); };
  s.createCallHandler = []() {};  // call control lives with the logged-in user (createCalls)
  // Each call builds a new CallsManager for that user, owned by the caller.
  s.createCalls = [](QString username) {
    return std::make_unique<CallsManager>(std::move(username), CallsServices::instances());
  };
  return s;
}

}  // namespace tavrello
