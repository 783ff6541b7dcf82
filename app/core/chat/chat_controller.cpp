/*
 * Runs the conversation screen's logic over a WebRTC data channel: incoming words are shown for a
 * limited time, may be spoken and may vibrate, typing markers drive a peer-typing flag, and
 * outgoing words go through the owned Composer. open() announces the call, subscribes to the
 * engine's streams and learns the verification code once the data channel is open. A lost link or
 * the user's hang-up runs _handleHangup, which records history, sometimes tells the other side,
 * closes the engine and reports to the opener at most once through _hangupReported. dispose()
 * stops timers, composer, subscriptions and speech, and later callbacks check _disposed.
 */
#include "core/chat/chat_controller.h"

#include "core/services/signaling_messages.h"
#include "core/services/webrtc_service.h"
#include "core/util/detached.h"
#include "core/util/error_text.h"
#include "platform/haptics.h"
#include "platform/log.h"

#include <QPointer>

#include <exception>

namespace tavrello::chat {


ChatController::ChatController(ChatParams params, ChatServices services, ChatView* view, Clock& clock,
                               QObject* parent)
    : QObject(parent), _params(std::move(params)), _services(std::move(services)), _view(view), _clock(clock) {
  Composer::Hooks hooks;
  // A caller-supplied send for words replaces the data channel, but typing markers always go over
  // the channel.
  hooks.sendWord = _params.onSendMessage ? _params.onSendMessage : _services.sendOnChannel;
  hooks.sendMarker = _services.sendOnChannel;
  hooks.generalSettings = _services.generalSettings;
  hooks.chatSettings = _services.chatSettings;
  _composer = new Composer(std::move(hooks), view, clock, this);
  connect(_composer, &Composer::changed, this, &ChatController::changed);
  // A contact passed by the opener is used as is; open() loads one from history only when it is
  // absent.
  _contact = _params.contact;
}

ChatController::~ChatController() { dispose(); }

QString ChatController::sessionId() const {
  // The session from the parameters wins; otherwise the service's current session, else an empty
  // string.
  if (!_params.sessionId.isEmpty()) return _params.sessionId;
  if (_services.currentSessionId) return _services.currentSessionId().value_or(QString());
  return {};
}

void ChatController::sendCallMessage(bool hangup) {
  // Without a signaling sender nothing is sent; without a logged-in-user getter the own name is
  // empty.
  if (!_services.sendSignaling) return;
  const QString me = _services.loggedInUser ? _services.loggedInUser() : QString();
  const auto message = hangup ? signaling::hangup(sessionId(), me, _params.targetUsername)
                              : signaling::callEstablished(sessionId(), me, _params.targetUsername);
  _services.sendSignaling(message);
}

void ChatController::open(WebRTCService* peer) {
  if (!_contact) startDetached(lcChat, _loadContactInfo(), QStringLiteral("_loadContactInfo"));
  sendCallMessage(false);
  if (_view) _view->requestKeyListenerFocus();
  if (generalSettings().showWelcomeMessage) addIncomingWord();
  if (peer) {
    // Connections are kept in _subscriptions so that hang-up and dispose can cut them all at once.
    _subscriptions.push_back(connect(peer, &WebRTCService::messageStream, this, &ChatController::receive));
    _subscriptions.push_back(connect(peer, &WebRTCService::connectionStateStream, this,
                                     &ChatController::_handleConnectionStateChange));
    _subscriptions.push_back(connect(peer, &WebRTCService::iceConnectionStateStream, this,
                                     &ChatController::_handleIceConnectionStateChange));
    _subscriptions.push_back(connect(peer, &WebRTCService::dataChannelStateStream, this, [this](DataChannelState state) {
      if (state == DataChannelState::Open) learnVerificationCode();
    }));
    // The data channel may already be open before the subscription exists, and then no Open event
    // would arrive to trigger this.
    if (peer->dataChannelState() == DataChannelState::Open) learnVerificationCode();
  }
}

void ChatController::learnVerificationCode() {
  if (_disposed || !_services.verificationCode) return;
  _verificationCode = _services.verificationCode();
  Q_EMIT changed();
}

void ChatController::cancelSubscriptions() {
  for (const auto& connection : _subscriptions) disconnect(connection);
  _subscriptions.clear();
}

void ChatController::dispose() {
  // Idempotent, so the destructor's call after an explicit dispose does nothing.
  if (_disposed) return;
  _disposed = true;
  _keyboardTimer.cancel();
  _peerTypingTimer.cancel();
  _composer->dispose();
  cancelSubscriptions();
  if (_services.ttsStop) startDetached(lcChat, _services.ttsStop(), QStringLiteral("stopping speech"));
}

QCoro::Task<void> ChatController::_loadContactInfo() {
  QPointer<ChatController> self(this);
  try {
    if (!_services.getHistory) co_return;
    const QList<CallHistoryEntry> history = co_await _services.getHistory();
    if (!self || self->_disposed) co_return;
    for (const CallHistoryEntry& entry : history) {
      // The first history entry with the target username supplies the contact; with no match the
      // contact stays empty and changed() still fires.
      if (entry.username == _params.targetUsername) {
        _contact = entry.contact;
        break;
      }
    }
    Q_EMIT changed();
  } catch (...) {
    TLOG(lcChat, QStringLiteral("Error loading contact info: ") + describeError(std::current_exception()));
    if (self && !self->_disposed) Q_EMIT self->changed();
  }
}

void ChatController::addIncomingWord() {
  // The greeting appears kGreetingDelay after open and is removed kWordLife plus kGreetingDelay
  // after it appeared, so it stays one extra delay longer than an ordinary word.
  _clock.singleShot(kGreetingDelay, this, [this] {
    if (_disposed) return;
    const quint64 id = _incomingWords.add(kGreetingWord);
    _lastIncomingTime = _clock.now();
    Q_EMIT changed();
    _clock.singleShot(kWordLife + kGreetingDelay, this, [this, id] {
      if (_disposed) return;
      TLOG(lcChat, QStringLiteral("Removing added word: ") + kGreetingWord);
      _incomingWords.remove(id);
      Q_EMIT changed();
    });
  });
}

void ChatController::receive(const Message& message) {
  if (_disposed || message.isMe()) return;
  if (isTypingStart(message.text)) {
    TLOG(lcChat, QStringLiteral("Received typing start indicator from peer"));
    _isPeerTyping = true;
    Q_EMIT peerTypingChanged(true);
    Q_EMIT changed();
    _peerTypingTimer.cancel();
    // Each start marker restarts the timeout, so the flag stays up while markers keep coming and
    // drops kPeerTypingTimeout after the last one unless a stop marker comes first.
    _peerTypingTimer = _clock.singleShot(kPeerTypingTimeout, this, [this] {
      if (_disposed) return;
      TLOG(lcChat, QStringLiteral("Typing timeout reached, stopping animation"));
      _isPeerTyping = false;
      Q_EMIT peerTypingChanged(false);
      Q_EMIT changed();
    });
    return;
  }
  if (isTypingStop(message.text)) {
    TLOG(lcChat, QStringLiteral("Received typing stop indicator from peer"));
    _isPeerTyping = false;
    Q_EMIT peerTypingChanged(false);
    Q_EMIT changed();
    _peerTypingTimer.cancel();
    return;
  }
  handleWord(message.text);  // each word its own invocation, so display keeps arrival order
}

QCoro::Task<void> ChatController::handleWord(QString text) {
  TLOG_CONTENT(lcChat, QStringLiteral("Received message: ") + text);
  // Decided before _lastIncomingTime is updated below, because the decision compares against the
  // previous word's arrival.
  const bool vibrate = _shouldVibrate();
  // Each word gets its own identifier, so identical words shown together are removed separately.
  const quint64 id = _incomingWords.add(text);
  _lastIncomingTime = _clock.now();
  Q_EMIT changed();
  Q_EMIT incomingWordArrived(text);
  _clock.singleShot(kWordLife, this, [this, id, text] {
    if (_disposed) return;
    TLOG_CONTENT(lcChat, QStringLiteral("Removing message: ") + text);
    _incomingWords.remove(id);
    Q_EMIT changed();
  });

  QPointer<ChatController> self(this);
  try {
    // The speech engine is initialised on every word, then asked to speak unless the controller
    // went away during the wait or the text is empty; speech errors are logged and do not stop the
    // vibration.
    if (_services.ttsInit) co_await _services.ttsInit();
    if (self && !self->_disposed && !text.isEmpty() && self->_services.ttsSpeak) self->_services.ttsSpeak(text);
  } catch (...) {
    TLOG(lcChat, QStringLiteral("Error in TTS processing: ") + describeError(std::current_exception()));
  }
  if (!self || self->_disposed || !vibrate) co_return;
  TLOG_CONTENT(lcChat, QStringLiteral("Triggering haptic feedback for word: ") + text);
  Haptics* haptics = _services.haptics;
  if (!haptics) co_return;
  // Two pulses: a heavy one now and a medium one kSecondImpact later.
  haptics->heavyImpact();
  _clock.singleShot(kSecondImpact, this, [haptics] { haptics->mediumImpact(); });
}

bool ChatController::_shouldVibrate() {
  if (!generalSettings().hapticFeedback) {
    TLOG(lcChat, QStringLiteral("Haptic feedback disabled in settings"));
    return false;
  }
  // With no earlier incoming word, the first one vibrates whenever haptics are on.
  if (!_lastIncomingTime) {
    TLOG(lcChat, QStringLiteral("First message ever - should vibrate"));
    return true;
  }
  const auto& lastOutgoing = _composer->lastOutgoingTime();
  // A word that follows our own outgoing word vibrates however soon it comes.
  if (lastOutgoing && *lastOutgoing > *_lastIncomingTime) {
    TLOG(lcChat, QStringLiteral("First message after outgoing - should vibrate"));
    return true;
  }
  // Whole seconds, truncated: a word 2.9 s after the last gives 2 and stays silent, one 3.0 s
  // after gives 3 and vibrates.
  const qint64 seconds = _lastIncomingTime->msecsTo(_clock.now()) / 1000;
  const bool result = seconds > 2;
  TLOG(lcChat, QStringLiteral("Should vibrate: ") + (result ? QStringLiteral("true") : QStringLiteral("false")) +
             QStringLiteral(" (Last incoming: ") + QString::number(seconds) + QStringLiteral("s ago)"));
  return result;
}

void ChatController::runOnHangup() {
  // Once, whichever path ends the conversation first: the opener acts on it only once.
  if (*_hangupReported) return;
  *_hangupReported = true;
  if (_params.onHangup) _params.onHangup();
}

void ChatController::_handleConnectionStateChange(PeerConnectionState state) {
  // Only Disconnected and Failed end the call. The opener is told right away here, before the
  // history write in _handleHangup finishes.
  if (state != PeerConnectionState::Disconnected && state != PeerConnectionState::Failed) return;
  if (_disposed || _isHangingUp) return;
  TLOG(lcChat, QStringLiteral("Connection lost, initiating hangup"));
  startDetached(lcChat, _handleHangup(false), QStringLiteral("_handleHangup"));
  runOnHangup();
}

void ChatController::_handleIceConnectionStateChange(IceConnectionState state) {
  // ICE loss plays the end sound and starts the same hang-up, but reports to the opener only
  // through that hang-up.
  if (state != IceConnectionState::Disconnected && state != IceConnectionState::Failed) return;
  if (_disposed || _isHangingUp) return;
  if (_services.playSound) _services.playSound(QStringLiteral("finished.wav"));
  TLOG(lcChat, QStringLiteral("ICE Connection lost, initiating hangup"));
  startDetached(lcChat, _handleHangup(false), QStringLiteral("_handleHangup"));
}

QCoro::Task<void> ChatController::_handleHangup(bool isUserInitiated) {
  QPointer<ChatController> self(this);
  // Only a user-initiated hang-up can ask for confirmation; a dismissed dialog with no answer
  // keeps the call.
  if (isUserInitiated && generalSettings().confirmHangup && _view) {
    const std::optional<HangupConfirmation> answer = co_await _view->confirmHangup();
    if (!self || !answer) co_return;
    // The do-not-ask choice is saved even when the hang-up itself is then not confirmed.
    if (answer->doNotAskAgain && _services.updateGeneralSettings) {
      GeneralSettings updated = generalSettings();
      updated.confirmHangup = false;
      co_await _services.updateGeneralSettings(updated);
      if (!self) co_return;
    }
    if (!answer->confirmed) co_return;
  }
  // Checked after the dialog, so whichever hang-up reaches this point second stops here.
  if (_isHangingUp) co_return;
  _isHangingUp = true;
  _composer->setHangingUp();
  _keyboardTimer.cancel();
  if (_view && !_disposed) _view->hideTextInput();

  // Whatever happens to the history, the link is closed and the opener is told: it leaves the screen.
  // Everything below runs from copies, since the opener may remove the screen along the way.
  const QString target = _params.targetUsername;
  const std::optional<AppContact> contact = _contact;
  const ChatServices services = _services;
  const auto onHangup = [told = _params.onHangup, reported = _hangupReported] {
    if (*reported) return;
    *reported = true;
    if (told) told();
  };
  const QString session = sessionId();
  try {
    if (services.updateHistory) {
      const QDateTime now = _clock.now();
      // The call is recorded as answered with the contact copied above; a failed write is logged
      // and the hang-up goes on.
      co_await services.updateHistory(target, now, true, contact);
    }
  } catch (...) {
    TLOG(lcChat, QStringLiteral("Error recording call: ") + describeError(std::current_exception()));
  }
  try {
    if (self) self->cancelSubscriptions();
    // Only the user's own hang-up sends "hangup"; a lost link sends nothing to the other side.
    if (isUserInitiated && services.sendSignaling) {
      const QString me = services.loggedInUser ? services.loggedInUser() : QString();
      services.sendSignaling(signaling::hangup(session, me, target));
    }
    TLOG(lcChat, QStringLiteral("** Closing WebRTC"));
    if (services.closePeer) {
      // Closing the engine runs on its own and is not awaited, so the opener is told before the
      // link has closed.
      [](std::function<QCoro::Task<void>()> close) -> QCoro::Task<void> {
        try {
          co_await close();
          TLOG(lcChat, QStringLiteral("** WebRTC closed"));
        } catch (...) {
          TLOG(lcChat, QStringLiteral("Error during hangup: ") + describeError(std::current_exception()));
        }
      }(services.closePeer);
    }
    onHangup();
  } catch (...) {
    TLOG(lcChat, QStringLiteral("Error during hangup: ") + describeError(std::current_exception()));
    // Reported on failure too, so an error here does not keep the opener on the screen.
    onHangup();
  }
}

QCoro::Task<void> ChatController::toggleSpeech() {
  QPointer<ChatController> self(this);
  GeneralSettings updated = generalSettings();
  // Flips text-to-speech in the saved settings, then lets the speech service reread them.
  updated.textToSpeech = !updated.textToSpeech;
  if (_services.updateGeneralSettings) co_await _services.updateGeneralSettings(updated);
  if (!self) co_return;
  if (_services.ttsUpdateSettings) co_await _services.ttsUpdateSettings();
  if (self) Q_EMIT self->changed();
}

QCoro::Task<void> ChatController::openSettings(QString tab) {
  QPointer<ChatController> self(this);
  _keyboardTimer.cancel();
  if (!_view) co_return;
  co_await _view->openSettings(tab);
  if (!self) co_return;
  // The keyboard poll stops while settings are open and restarts afterwards, unless the call is
  // ending or the controller is disposed.
  if (!_disposed && !_isHangingUp) _startKeyboardVisibilityMonitoring();
  if (tab == QLatin1String("TTS") && _services.ttsUpdateSettings) co_await _services.ttsUpdateSettings();
  if (self) Q_EMIT self->changed();
}

void ChatController::_startKeyboardVisibilityMonitoring() {
  TLOG(lcChat, QStringLiteral("***************************** ChatScreen _startKeyboardVisibilityMonitoring"));
  _keyboardTimer.cancel();
  // Every kKeyboardPoll an on-screen keyboard that was hidden is brought back; a disposed
  // controller stops its own timer on the next tick.
  _keyboardTimer = _clock.periodic(kKeyboardPoll, this, [this] {
    if (_disposed) {
      _keyboardTimer.cancel();
      return;
    }
    // Without an on-screen keyboard there is nothing to bring back, and resetting the field would
    // cut the word being typed.
    if (_isHangingUp || !_view || !_view->hasOnScreenKeyboard() || _view->isKeyboardVisible()) return;
    // Replaces whatever the field held with one space before focusing it and showing the input.
    _composer->setFieldText(QStringLiteral(" "));
    _view->moveCaretToEnd();
    _view->focusField();
    _view->showTextInput();
  });
}

void ChatController::lifecycleChanged(const QString& state) {
  TLOG(lcChat, QStringLiteral("******** ChatScreen didChangeAppLifecycleState: ") + state);
}

// The settings chip is hidden only when a debug-mode getter exists and reports true.
bool ChatController::showsSettingsChip() const { return !(_services.debugMode && _services.debugMode()); }

bool ChatController::isSpeechOn() const { return generalSettings().textToSpeech; }

// 200 is used when no size getter is given.
int ChatController::avatarSize() const { return _services.avatarSize ? _services.avatarSize() : 200; }

QStringList ChatController::presetWords() const { return _services.presetWords ? _services.presetWords() : QStringList(); }

ChatSettings ChatController::chatSettings() const { return _services.chatSettings ? _services.chatSettings() : ChatSettings(); }

GeneralSettings ChatController::generalSettings() const {
  return _services.generalSettings ? _services.generalSettings() : GeneralSettings();
}

}  // namespace tavrello::chat
