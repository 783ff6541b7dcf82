/*
 * Builds a ChatServices whose functions reach the process-wide singletons for settings, history,
 * speech, sound, haptics, configuration and signaling, and reach the given peer session only
 * through a QPointer. Once that session is destroyed the pointer reads null and the session-bound
 * functions fall back: sending reports channelNotOpen, the session id and verification code are
 * none, and closing does nothing.
 */
#include "core/chat/chat_controller.h"

#include "core/services/config_service.h"
#include "core/services/history_service.h"
#include "core/services/settings_service.h"
#include "core/services/sound_service.h"
#include "core/services/tts_service.h"
#include "core/services/webrtc_service.h"
#include "core/services/websocket_service.h"
#include "platform/haptics.h"

#include <QPointer>

namespace tavrello::chat {

ChatServices ChatServices::fromServices(WebRTCService& peer) {
  ChatServices s;
  // A QPointer clears itself when the QObject it watches is destroyed, so lambdas that outlive the
  // session see null instead of a dangling pointer.
  QPointer<WebRTCService> session(&peer);
  s.sendOnChannel = [session](const QString& text) {
    if (!session) return SendOutcome::channelNotOpen;
    const auto state = session->dataChannelState();
    // A missing state counts as not open.
    const bool open = state && *state == DataChannelState::Open;
    // The limit is in UTF-8 bytes, not QChars, so a word of accented or emoji characters reaches
    // it sooner than its length suggests.
    const bool tooLarge = text.toUtf8().size() > WebRTCService::kMaxMessageBytes;
    // The session logs and drops what it cannot send; the outcome is worked out beside it.
    session->sendMessage(text);
    // A closed channel wins over size: an oversized word on a closed channel reports
    // channelNotOpen.
    if (!open) return SendOutcome::channelNotOpen;
    return tooLarge ? SendOutcome::tooLarge : SendOutcome::sent;
  };
  s.currentSessionId = [session]() -> std::optional<QString> {
    return session ? session->sessionId() : std::nullopt;
  };
  s.verificationCode = [session]() -> std::optional<QString> {
    return session ? session->verificationCode() : std::nullopt;
  };
  s.closePeer = [session]() -> QCoro::Task<void> {
    if (session) co_await session->close();
  };
  s.sendSignaling = [](const nlohmann::ordered_json& message) { WebSocketService::instance().sendMessage(message); };
  s.generalSettings = [] { return SettingsService::instance().generalSettings(); };
  s.chatSettings = [] { return SettingsService::instance().chatSettings(); };
  s.presetWords = [] { return SettingsService::instance().presetWordsSettings().presetWords; };
  s.updateGeneralSettings = [](GeneralSettings settings) {
    return SettingsService::instance().updateGeneralSettings(std::move(settings));
  };
  // No logged-in user yields an empty string.
  s.loggedInUser = [] { return SettingsService::instance().lastLoggedInUser().value_or(QString()); };
  s.debugMode = [] { return ConfigService::instance().debugMode(); };
  s.getHistory = [] { return HistoryService::instance().getHistory(); };
  s.updateHistory = [](QString username, QDateTime time, bool answered, std::optional<AppContact> contact) {
    return HistoryService::instance().updateHistory(std::move(username), std::move(time), answered, std::nullopt,
                                                    std::move(contact));
  };
  s.ttsInit = [] { return TTSService::instance().init(); };
  s.ttsSpeak = [](const QString& text) { TTSService::instance().speak(text); };
  s.ttsStop = [] { return TTSService::instance().stop(); };
  s.ttsUpdateSettings = [] { return TTSService::instance().updateSettings(); };
  s.playSound = [](const QString& name) { SoundService::instance().playSound(name); };
  s.haptics = &Haptics::instance();
  return s;
}

}  // namespace tavrello::chat
