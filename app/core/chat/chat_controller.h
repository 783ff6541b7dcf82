#pragma once

#include "core/chat/composer.h"
#include "core/chat/payloads.h"
#include "core/models/app_contact.h"
#include "core/models/call_history_entry.h"
#include "core/models/message.h"
#include "core/models/settings.h"
#include "platform/clock.h"
#include "platform/peer_connection.h"

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavrello {
class Haptics;
class WebRTCService;
}  // namespace tavrello

namespace tavrello::chat {

// The answer of the "End Call" dialog; none when it was dismissed.
struct HangupConfirmation {
  bool confirmed = false;
  bool doNotAskAgain = false;
};

// The conversation screen as its logic sees it.
class ChatView : public ComposerField {
 public:
  virtual QCoro::Task<std::optional<HangupConfirmation>> confirmHangup() = 0;
  // The settings screen on one of its tabs ("Chat", "TTS"); returns when it is closed.
  virtual QCoro::Task<void> openSettings(QString tab) = 0;
  virtual void requestKeyListenerFocus() = 0;
  virtual void showTextInput() = 0;
  virtual void hideTextInput() = 0;
  // Whether the platform has an on-screen keyboard at all, and whether it covers part of the window.
  virtual bool hasOnScreenKeyboard() const = 0;
  virtual bool isKeyboardVisible() const = 0;
};

// What the conversation needs from the rest of the application. fromServices() binds the
// process-wide services; tests give their own.
struct ChatServices {
  std::function<SendOutcome(const QString&)> sendOnChannel;  // the peer session's sendMessage
  std::function<std::optional<QString>()> currentSessionId;
  std::function<QCoro::Task<void>()> closePeer;
  std::function<void(const nlohmann::ordered_json&)> sendSignaling;
  // The peer session's verification code; none before the offer/answer exchange has completed.
  std::function<std::optional<QString>()> verificationCode;

  std::function<GeneralSettings()> generalSettings;
  std::function<ChatSettings()> chatSettings;
  std::function<QStringList()> presetWords;
  std::function<QCoro::Task<void>(GeneralSettings)> updateGeneralSettings;
  std::function<QString()> loggedInUser;
  std::function<bool()> debugMode;
  // The enlarged avatar's diameter (AVATAR_SIZE).
  std::function<int()> avatarSize;

  std::function<QCoro::Task<QList<CallHistoryEntry>>()> getHistory;
  std::function<QCoro::Task<void>(QString, QDateTime, bool, std::optional<AppContact>)> updateHistory;

  std::function<QCoro::Task<void>()> ttsInit;
  std::function<void(const QString&)> ttsSpeak;
  std::function<QCoro::Task<void>()> ttsStop;
  std::function<QCoro::Task<void>()> ttsUpdateSettings;
  std::function<void(const QString&)> playSound;
  Haptics* haptics = nullptr;

  // The singletons, with `peer` as the session whose channel carries the words.
  static ChatServices fromServices(WebRTCService& peer);
};

// What the opener gives the conversation.
struct ChatParams {
  QString targetUsername;
  std::optional<AppContact> contact;
  // The call identifier; when empty the peer session's current one is used.
  QString sessionId;
  // Run once, when the conversation has ended.
  std::function<void()> onHangup;
  // onSendMessage; when empty words go onto the channel like the markers.
  std::function<SendOutcome(const QString&)> onSendMessage;
};

// The conversation's logic: opening, composing (through Composer), receiving words and markers,
// haptics and speech of incoming words, connection loss and the hang-up sequence.
class ChatController : public QObject {
  Q_OBJECT

 public:
  static constexpr Milliseconds kGreetingDelay{500};
  static constexpr Milliseconds kPeerTypingTimeout{3500};
  static constexpr Milliseconds kWordLife{13000};
  static constexpr Milliseconds kKeyboardPoll{100};
  static constexpr Milliseconds kSecondImpact{100};

  ChatController(ChatParams params, ChatServices services, ChatView* view, Clock& clock = Clock::instance(),
                 QObject* parent = nullptr);
  ~ChatController() override;

  // The opening steps; subscribes to `peer`'s streams when given.
  void open(WebRTCService* peer);
  // Cancels every timer and subscription and stops speech; no stop marker is sent.
  void dispose();

  Composer& composer() { return *_composer; }
  const Composer& composer() const { return *_composer; }

  // Stream handlers (public so that a front end without a peer session can feed them).
  void receive(const Message& message);
  void _handleConnectionStateChange(PeerConnectionState state);
  void _handleIceConnectionStateChange(IceConnectionState state);
  QCoro::Task<void> _handleHangup(bool isUserInitiated = false);
  void addIncomingWord();
  bool _shouldVibrate();

  QCoro::Task<void> toggleSpeech();
  QCoro::Task<void> openSettings(QString tab);
  void _startKeyboardVisibilityMonitoring();
  void lifecycleChanged(const QString& state);

  const QString& targetUsername() const { return _params.targetUsername; }
  const std::optional<AppContact>& contact() const { return _contact; }
  QStringList incomingWords() const { return _incomingWords.texts(); }
  QStringList outgoingWords() const { return _composer->outgoingWords(); }
  const ShownWords& incomingWordList() const { return _incomingWords.words(); }
  const ShownWords& outgoingWordList() const { return _composer->outgoingWordList(); }
  bool isPeerTyping() const { return _isPeerTyping; }
  // The code to compare with the peer, known once the channel is open; none before (and for a
  // conversation without a peer session).
  const std::optional<QString>& verificationCode() const { return _verificationCode; }
  bool isHangingUp() const { return _isHangingUp; }
  bool isDisposed() const { return _disposed; }
  bool showsSettingsChip() const;
  bool isSpeechOn() const;
  // The diameter of the contact's enlarged picture.
  int avatarSize() const;
  QStringList presetWords() const;
  ChatSettings chatSettings() const;
  GeneralSettings generalSettings() const;

 Q_SIGNALS:
  void changed();
  void peerTypingChanged(bool typing);
  // A word from the peer (not the greeting), for screen readers.
  void incomingWordArrived(const QString& word);

 private:
  QCoro::Task<void> handleWord(QString text);
  QCoro::Task<void> _loadContactInfo();
  void sendCallMessage(bool hangup);
  QString sessionId() const;
  void cancelSubscriptions();
  void runOnHangup();
  void learnVerificationCode();

  ChatParams _params;
  ChatServices _services;
  ChatView* _view;
  Clock& _clock;
  Composer* _composer;

  std::optional<AppContact> _contact;
  WordList _incomingWords;
  bool _isPeerTyping = false;
  bool _isHangingUp = false;
  bool _disposed = false;
  std::optional<QDateTime> _lastIncomingTime;
  std::optional<QString> _verificationCode;
  TimerHandle _peerTypingTimer;
  TimerHandle _keyboardTimer;
  std::vector<QMetaObject::Connection> _subscriptions;
  // Shared with a hang-up still running after the controller went.
  std::shared_ptr<bool> _hangupReported = std::make_shared<bool>(false);
};

}  // namespace tavrello::chat
