/*
 * Drives calls from the home screen through a CallView and the services in CallControllerServices.
 * start() registers a handler for each signaling message type, and dispose() removes them together
 * with the timers. Calls are placed by repeating "call" until "call-initiated" arrives, incoming
 * calls ring under a timer, and the offer/answer exchange runs through the peer service until the
 * conversation opens. State changes go through transition(), which logs them and emits
 * stateChanged. The shared call data (session id, recipient, contact, outgoing and active flags)
 * lives on the event bus. Detached coroutines check a QPointer to the controller after each await.
 */
#include "core/calls/call_controller.h"

#include "core/services/api_service.h"
#include "core/services/call_handler_service.h"
#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/history_service.h"
#include "core/services/sound_service.h"
#include "core/services/webrtc_service.h"
#include "core/services/websocket_service.h"
#include "core/util/async.h"
#include "core/util/string_hash.h"
#include "platform/log.h"

#include <QDateTime>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace tavrello {
namespace msg = signaling;
using namespace std::chrono_literals;

namespace {

// With 10 attempts of up to one second each, placing gives up after roughly ten seconds, plus the
// time spent on the remote log.
constexpr int kPlacingAttempts = 10;
constexpr auto kAttemptWait = 1s;
constexpr auto kMonitorInterval = 5s;
// This is the pause between stopping the current sound and playing the end tone on "hangup".
constexpr auto kHangupToneDelay = 100ms;
constexpr int kShortNotice = 3000;

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }
// orNull is used only in log lines, where an absent value prints as "null".
QString orNull(const std::optional<QString>& value) { return value.value_or(QStringLiteral("null")); }
QString orEmpty(const std::optional<QString>& value) { return value.value_or(QString()); }

// Builds a contact for someone not in the history from the username alone, using it in both name
// positions and passing its stableStringHash.
AppContact contactFor(const QString& username, std::optional<QString> avatar) {
  return AppContact(username, username, stableStringHash(username), std::move(avatar));
}

// Wraps the completion in a task so that withTimeout can race it against the one-second wait.
QCoro::Task<void> awaitCompletion(Completion<bool> completion) { co_await completion; }

// Starts a coroutine that nobody waits for; its failures are its own to log.
void detach(QCoro::Task<void>&&) {}

}  // namespace

// These texts appear only in the state log that transition writes.
QString toString(CallState state) {
  switch (state) {
    case CallState::idle: return QStringLiteral("idle");
    case CallState::placing: return QStringLiteral("placing");
    case CallState::ringingOut: return QStringLiteral("ringing out");
    case CallState::ringingIn: return QStringLiteral("ringing in");
    case CallState::settingUpLink: return QStringLiteral("setting up the link");
    case CallState::inConversation: return QStringLiteral("in conversation");
    case CallState::ending: return QStringLiteral("ending");
  }
  return QString();
}

QString toString(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::declined: return QStringLiteral("declined");
    case CallOutcome::busy: return QStringLiteral("busy");
    case CallOutcome::offline: return QStringLiteral("offline");
    case CallOutcome::notRegistered: return QStringLiteral("not-registered");
    case CallOutcome::timedOut: return QStringLiteral("timeout");
    case CallOutcome::canceled: return QStringLiteral("canceled");
    // A failed outcome is reported as "error".
    case CallOutcome::failed: return QStringLiteral("error");
  }
  return QString();
}

// Wires every service to its singleton. The remote log and the callback request go through
// ApiService.
CallControllerServices CallControllerServices::instances() {
  return CallControllerServices{
      WebSocketService::instance(),
      WebRTCService::instance(),
      EventBusService::instance(),
      SoundService::instance(),
      HistoryService::instance(),
      ConfigService::instance(),
      Clock::instance(),
      [](QString text) { return ApiService::instance().log(std::move(text)); },
      [](QString message, QString recipient, QString title) {
        return ApiService::instance().requestCallback(std::move(message), std::move(recipient), std::move(title));
      },
  };
}

// start() removes every handler of these types, whoever registered it, before adding its own.
const std::vector<QString>& CallController::handledMessageTypes() {
  static const std::vector<QString> types = {
      QStringLiteral("incoming-call"),      QStringLiteral("call-initiated"),
      QStringLiteral("call-answered-elsewhere"), QStringLiteral("call-accepted"),
      QStringLiteral("webrtc-offer"),       QStringLiteral("webrtc-answer"),
      QStringLiteral("ice-candidate"),      QStringLiteral("call-rejected"),
      QStringLiteral("call-ended"),         QStringLiteral("user-disconnected"),
      QStringLiteral("error"),              QStringLiteral("hangup"),
      QStringLiteral("call-already-answered"), QStringLiteral("call-canceled"),
      QStringLiteral("recipient-offline"),  QStringLiteral("user-not-registered"),
      QStringLiteral("target-busy"),
  };
  return types;
}

CallController::CallController(QString ownUsername, CallView& view, CallControllerServices services, QObject* parent)
    : QObject(parent), _ownUsername(std::move(ownUsername)), _view(&view), _services(std::move(services)) {}

CallController::~CallController() { dispose(); }

// ---- The one transition function ----

void CallController::transition(CallState to) {
  // A repeated state writes no log line and emits no signal.
  if (to == _state) return;
  log::print(QStringLiteral("Call state: ") + toString(_state) + QStringLiteral(" -> ") + toString(to));
  _state = to;
  Q_EMIT stateChanged(to);
}

// ---- Start and stop ----

void CallController::addHandler(const char* type, void (CallController::*handler)(const Message&)) {
  QPointer<CallController> self(this);
  const QString name = QString::fromLatin1(type);
  // The lambda holds only a QPointer. A message that arrives after the controller is gone, or
  // while shown() is false, is dropped.
  const int id = _services.signaling.addMessageHandler(name, [self, handler](const Message& message) {
    if (!self || !self->shown()) return;
    (self.data()->*handler)(message);
  });
  // The id is kept so that dispose removes only the handlers added here.
  _handlerIds.emplace_back(name, id);
}

void CallController::start() {
  // A second call to start() does nothing, so handlers and the monitor are never doubled.
  if (_started) return;
  _started = true;
  _startConnectionMonitoring();
  QPointer<CallController> self(this);
  // History reloads whenever CallHandlerService reports an ended call, as long as the view is
  // still attached.
  _callEndedListener = CallHandlerService::instance().addCallEndedListener([self]() {
    if (self && self->_view) self->_view->reloadHistory();
  });
  for (const auto& type : handledMessageTypes()) _services.signaling.removeMessageHandler(type);
  addHandler(msg::type::kIncomingCall, &CallController::onIncomingCall);
  addHandler(msg::type::kCallInitiated, &CallController::onCallInitiated);
  addHandler(msg::type::kCallAnsweredElsewhere, &CallController::onCallAnsweredElsewhere);
  addHandler(msg::type::kCallAccepted, &CallController::onCallAccepted);
  addHandler(msg::type::kWebrtcOffer, &CallController::onWebrtcOffer);
  addHandler(msg::type::kWebrtcAnswer, &CallController::onWebrtcAnswer);
  addHandler(msg::type::kIceCandidate, &CallController::onIceCandidate);
  addHandler(msg::type::kCallRejected, &CallController::onCallRejected);
  addHandler(msg::type::kTargetBusy, &CallController::onTargetBusy);
  addHandler(msg::type::kRecipientOffline, &CallController::onRecipientOffline);
  addHandler(msg::type::kUserNotRegistered, &CallController::onUserNotRegistered);
  addHandler(msg::type::kCallEnded, &CallController::onCallEnded);
  addHandler(msg::type::kUserDisconnected, &CallController::onUserDisconnected);
  addHandler(msg::type::kError, &CallController::onError);
  addHandler(msg::type::kHangup, &CallController::onHangup);
  addHandler(msg::type::kPush, &CallController::onPush);
  addHandler(msg::type::kCallAlreadyAnswered, &CallController::onCallAlreadyAnswered);
  addHandler(msg::type::kCallCanceled, &CallController::onCallCanceled);
}

void CallController::dispose() {
  // Clearing _view at the end makes dispose run only once. This matters because the destructor
  // calls it too.
  if (!_view) return;
  log::print(QStringLiteral("HomeScreen: removing WebSocket handlers"));
  // Only our own handlers: a resumed call's candidate handler outlives the screen it replaced.
  for (const auto& [type, id] : _handlerIds) _services.signaling.removeMessageHandler(type, id);
  _handlerIds.clear();
  if (_callEndedListener) CallHandlerService::instance().removeCallEndedListener(*_callEndedListener);
  _callEndedListener.reset();
  _callTimer.cancel();
  _monitorTimer.cancel();
  // A looping tone would otherwise keep playing after the screen is gone.
  stopSound();
  _view = nullptr;
}

// ---- Small helpers ----

QString CallController::webBase() const { return _services.config.webBaseUrl(); }

// If either id is absent the result is false, so outcome messages without a session id are
// ignored.
bool CallController::isCurrentCall(const std::optional<QString>& sessionId) const {
  return sessionId && _services.bus.currentSessionId && *sessionId == *_services.bus.currentSessionId;
}

void CallController::playSound(const QString& name, bool loop) {
  SoundPlayOptions options;
  options.loop = loop;
  // A looping tone is capped at the call time-out, so it cannot outlast the ring it belongs to.
  if (loop) options.maxDuration = std::chrono::seconds(_services.config.callTimeout());
  detach(_services.sound.playSound(name, options));
}

void CallController::stopSound() { detach(_services.sound.stopSound()); }

void CallController::closePeer() { detach(_services.peer.close()); }

void CallController::recordCall(QString username, bool answered, std::optional<QString> avatar,
                                std::optional<AppContact> contact) {
  QPointer<CallController> self(this);
  // The time is taken before the history write is awaited, so the record keeps the moment of the
  // call.
  const QDateTime when = _services.clock.now();
  // Coroutine arguments are named values: g++ 12 destroys some temporaries passed to a coroutine twice.
  detach([](QPointer<CallController> self, HistoryService& history, QDateTime when, QString username, bool answered,
            std::optional<QString> avatar, std::optional<AppContact> contact) -> QCoro::Task<void> {
    try {
      co_await history.updateHistory(username, when, answered, avatar, contact);
    } catch (const std::exception& error) {
      log::print(QStringLiteral("Error updating call history: ") + describe(error));
    }
    // History reloads after the write even when the write failed.
    if (self && self->_view) self->_view->reloadHistory();
  }(self, _services.history, when, username, answered, avatar, contact));
}

// ---- Placing ----

void CallController::startCall(const QString& peerInput) {
  // The self-call check below compares exactly, while the history lookup ignores case.
  const QString callee = peerInput.trimmed();
  if (callee.isEmpty() || !shown()) return;
  if (callee == _ownUsername) {
    _view->showNotice(QStringLiteral("You cannot call yourself"), NoticeKind::failure);
    Q_EMIT outcome(CallOutcome::failed);
    return;
  }
  QPointer<CallController> self(this);
  // The contact is looked up in the history first. A read error is only logged, and the call goes
  // out without a contact.
  detach([](QPointer<CallController> self, QString callee) -> QCoro::Task<void> {
    std::optional<AppContact> contact;
    try {
      const auto entries = co_await self->_services.history.getHistory();
      for (const auto& entry : entries) {
        if (entry.username.compare(callee, Qt::CaseInsensitive) == 0) {
          contact = entry.contact;
          break;
        }
      }
    } catch (const std::exception& error) {
      log::print(QStringLiteral("Error reading call history: ") + describe(error));
    }
    if (!self || !self->shown()) co_return;
    co_await self->_actualStartCall(callee, contact);
  }(self, callee));
}

// Unlike startCall, this skips the history lookup and uses the contact the caller supplies.
void CallController::callUser(const QString& username, std::optional<AppContact> contact) {
  if (username.trimmed().isEmpty() || !shown()) return;
  const QString callee = username.trimmed();
  detach(_actualStartCall(callee, contact));
}

QCoro::Task<void> CallController::_actualStartCall(QString callee, std::optional<AppContact> contact) {
  QPointer<CallController> self(this);
  auto& bus = _services.bus;
  log::print(QStringLiteral("Attempting to start call to: ") + callee);
  try {
    // A failure to clear the pending callback is logged and the call still goes ahead.
    co_await bus.clearPendingCallback();
  } catch (const std::exception& error) {
    log::print(QStringLiteral("Error clearing pending callback: ") + describe(error));
  }
  if (!self || !self->shown()) co_return;
  // If the bus refuses to start a call, nothing has been shown yet, so the return leaves no dialog
  // behind.
  if (!bus.tryStartCall()) co_return;

  const QString name = contact ? contact->name : callee;
  _view->showSearchingDialog(name);
  // The session id is the clock's millisecond count written in decimal. For example, 1234567 ms
  // gives "1234567".
  const QString sessionId = QString::number(_services.clock.nowMs());
  // A ringing incoming call stays shown; the new call's identifier and party replace its own.
  bus.setCallState(contact, sessionId, true, callee);
  bus.createCallInitiatedCompleter();
  // A copy is held so that the wait continues if the bus later drops its own completer.
  const Completion<bool> initiated = *bus.callInitiatedCompleter();
  transition(CallState::placing);
  if (_view) _view->refreshCall();

  std::optional<QString> failure;
  // An outcome for this call (offline, not registered, busy, error) already told the user and
  // cleared the call: repeating "call" would only repeat that outcome and, once the attempts run
  // out, report a failure over a call the user may have placed since.
  bool ended = false;
  // Any outcome that clears or replaces the bus's session id makes this true and stops the
  // attempts.
  const auto callEnded = [&bus, &sessionId]() { return bus.currentSessionId != sessionId; };
  // For example, if "call-initiated" arrives 2.5 s after the first frame, attempts 1, 2 and 3 are
  // sent, and the third wait sees the completion and breaks out.
  for (int attempt = 1; attempt <= kPlacingAttempts; ++attempt) {
    if (initiated.isDone()) break;
    if (callEnded()) {
      ended = true;
      break;
    }
    log::print(QStringLiteral("Attempt %1 to start call...").arg(attempt));
    try {
      // From the second attempt on, the count goes to the remote log. That is an await, so self is
      // checked afterwards.
      if (attempt > 1) co_await _services.remoteLog(QStringLiteral("Multiple attempts (%1) to start call...").arg(attempt));
      if (!self) co_return;
      if (initiated.isDone()) {
        log::print(QStringLiteral("Call successfully initiated"));
        break;
      }
      Message frame = msg::call(_ownUsername, callee, sessionId);
      _services.signaling.sendMessage(std::move(frame));
      try {
        co_await withTimeout(_services.clock, kAttemptWait, awaitCompletion(initiated),
                             QStringLiteral("No call-initiated within a second"));
      } catch (const TimeoutError&) {
        // the next attempt, if any
      }
      if (!self) co_return;
      if (initiated.isDone()) {
        log::print(QStringLiteral("Call successfully initiated"));
        break;
      }
    } catch (const std::exception& error) {
      log::print(QStringLiteral("Error sending call message: ") + describe(error));
      // An exception on an earlier attempt only leads to the next attempt. Only the last attempt's
      // error becomes the failure text.
      if (attempt == kPlacingAttempts) failure = describe(error);
    }
  }
  if (!self) co_return;
  if (ended) log::print(QStringLiteral("Call attempts stopped: the call has ended"));
  // Ten unanswered attempts, with no exception and no ended call, produce the general failure
  // text.
  if (!initiated.isDone() && !failure && !ended) failure = QStringLiteral("Failed to start call after 10 attempts");
  // Ends the waits that time-outs left running in the background.
  if (!initiated.isDone()) {
    Completion<bool> release = initiated;
    release.complete(false);
  }

  if (failure) {
    log::print(QStringLiteral("Error starting call: ") + *failure);
    bus.clearCallState();
    // The state falls back only if it is still placing, to ringingIn if an incoming call is
    // ringing and to idle otherwise.
    if (_state == CallState::placing) transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
    if (_view) {
      _view->closeSearchingDialog();
      _view->refreshCall();
      _view->showNotice(QStringLiteral("Unfortunately, we were unable to connect you to ") + name +
                            QStringLiteral(". Please try again later."),
                        NoticeKind::failure);
    }
    Q_EMIT outcome(CallOutcome::failed);
  }
  log::print(QStringLiteral("Clearing call initiated completer"));
  // A call placed after this one ended keeps its own completion and dialog.
  const bool newerCall = bus.currentSessionId && *bus.currentSessionId != sessionId;
  if (newerCall) co_return;
  bus.dropCallInitiatedCompleter();
  if (_view) _view->closeSearchingDialog();
  // Once the bus no longer marks the call as outgoing, because a failure or an outcome cleared it,
  // endCall runs and a state still at placing falls back. After a successful placing, both are
  // left as they are.
  if (!bus.isOutgoingCall) {
    bus.endCall();
    if (_state == CallState::placing) transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
  }
}

void CallController::onCallInitiated(const Message& message) {
  auto& bus = _services.bus;
  log::print(QStringLiteral("Call initiated event received"));
  log::print(QStringLiteral("Data: ") + msg::toText(message));
  // The completion is set before any check, so the placing loop stops even when the state turns
  // out to be invalid.
  bus.completeCallInitiated();
  const auto party = bus.outgoingCallRecipient;
  const auto sessionId = bus.currentSessionId;
  if (!party || !sessionId) {
    log::print(QStringLiteral("Invalid state for call initiation, outgoingCallRecipient: ") + orNull(party) +
               QStringLiteral(", currentSessionId: ") + orNull(sessionId));
    return;
  }
  // A repeated "call" is answered again: the tone and the timer start once per call. A stray
  // "call-initiated" while a call rings in must not turn it into an outgoing one.
  if (_state == CallState::ringingOut || !bus.isOutgoingCall) return;
  transition(CallState::ringingOut);
  _view->refreshCall();
  startCallTimerOutgoing(*party, *sessionId);
}

void CallController::startCallTimerOutgoing(QString party, QString sessionId) {
  // Any earlier ring timer is cancelled so that only this call's time-out can fire.
  _callTimer.cancel();
  const int timeout = _services.config.callTimeout();
  log::print(QStringLiteral("Call timeout: %1 seconds").arg(timeout));
  playSound(QStringLiteral("calling.wav"), true);
  // When the timer fires, it acts only if an outgoing call is still marked. It sends a cancel with
  // the time-out flag set, clears the call, and offers a callback request titled "Unavailable".
  _callTimer = _services.clock.singleShot(std::chrono::seconds(timeout), this, [this, party, sessionId]() {
    log::print(QStringLiteral("Call timeout reached"));
    auto& bus = _services.bus;
    if (!bus.isOutgoingCall || !_view) return;
    log::print(QStringLiteral("Canceling call due to timeout"));
    stopSound();
    Message frame = msg::cancelCall(_ownUsername, sessionId, party, true);
    _services.signaling.sendMessage(std::move(frame));
    const auto contact = bus.currentOutgoingContact;
    bus.clearCallState();
    transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
    _view->refreshCall();
    showCallbackRequestDialog(party, contact, QStringLiteral("Unavailable"));
    Q_EMIT outcome(CallOutcome::timedOut);
  });
}

// This applies only to an outgoing call that has an id. A missing recipient is sent as an empty
// string.
void CallController::cancelCall(bool timeout) {
  auto& bus = _services.bus;
  if (!shown() || !bus.isOutgoingCall || !bus.currentSessionId) return;
  stopSound();
  Message frame = msg::cancelCall(_ownUsername, *bus.currentSessionId, orEmpty(bus.outgoingCallRecipient), timeout);
  _services.signaling.sendMessage(std::move(frame));
  bus.clearCallState();
  transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
  _view->refreshCall();
}

void CallController::onCallAccepted(const Message& message) {
  auto& bus = _services.bus;
  const auto accepted = msg::readCallAccepted(message);
  // The tone stops even when the acceptance belongs to another call and is ignored below.
  stopSound();
  // A late acceptance of a call this side already gave up must not revive it.
  if (!isCurrentCall(accepted.sessionId)) {
    log::print(QStringLiteral("Ignoring call-accepted for another call: ") + orNull(accepted.sessionId));
    return;
  }
  const auto recipientAvatar = msg::avatarAddress(accepted.recipientAvatar, webBase());
  log::print(QStringLiteral("Recipient avatar: ") + orNull(recipientAvatar));
  // With no contact yet, one is built from the recipient's username. An existing contact only
  // takes the new avatar.
  if (!bus.currentOutgoingContact) {
    if (accepted.recipientUsername) bus.currentOutgoingContact = contactFor(*accepted.recipientUsername, recipientAvatar);
  } else if (recipientAvatar) {
    bus.updateCurrentOutgoingContactAvatar(recipientAvatar);
  }
  if (bus.outgoingCallRecipient && bus.isOutgoingCall) {
    const auto contact = bus.currentOutgoingContact;
    // An accepted outgoing call is recorded as answered under its recipient.
    recordCall(*bus.outgoingCallRecipient, true, contact ? contact->avatarPath : std::nullopt, contact);
  }
  if (!bus.isOutgoingCall && accepted.callerUsername) {
    log::print(QStringLiteral("Handling incoming call acceptance"));
    recordCall(*accepted.callerUsername, true, msg::avatarAddress(accepted.callerAvatar, webBase()),
               bus.currentOutgoingContact);
  }
  // The peer is the outgoing recipient if there is one, otherwise the caller named in the message.
  const QString peer = bus.outgoingCallRecipient ? *bus.outgoingCallRecipient : orEmpty(accepted.callerUsername);
  _callTimer.cancel();
  transition(CallState::settingUpLink);
  // The session id has a value here because isCurrentCall returned true.
  detach(offerAfterAccept(*accepted.sessionId, peer));
}

QCoro::Task<void> CallController::offerAfterAccept(QString sessionId, QString peer) {
  QPointer<CallController> self(this);
  std::optional<QString> failure;
  try {
    // This side is initialised with true here and with false in answerOffer.
    co_await _services.peer.initializePeerConnection(sessionId, peer, true);
    if (!self) co_return;
    const QString offer = co_await _services.peer.createOffer();
    if (!self || !self->shown()) co_return;
    Message frame = msg::webrtcOffer(sessionId, offer, peer);
    _services.signaling.sendMessage(std::move(frame));
    playSound(QStringLiteral("accepted.wav"), false);
    // The peer is stored only after the offer has gone out. _navigateToChatScreen needs it once
    // the answer is applied.
    _currentPeer = peer;
    _view->refreshCall();
  } catch (const std::exception& error) {
    failure = describe(error);
  }
  // Errors that come after the controller is gone are dropped without a notice.
  if (failure && self) {
    log::print(QStringLiteral("Error creating offer: ") + *failure);
    _handleError(QStringLiteral("Failed to establish connection"));
  }
}

void CallController::onWebrtcAnswer(const Message& message) {
  const auto answer = msg::readWebrtcAnswer(message);
  // Answers for any call other than the current one are ignored.
  if (!isCurrentCall(answer.sessionId)) return;
  const QString sdp = orEmpty(answer.sdp);
  detach(applyAnswer(sdp));
}

QCoro::Task<void> CallController::applyAnswer(QString sdp) {
  QPointer<CallController> self(this);
  std::optional<QString> failure;
  try {
    co_await _services.peer.setRemoteDescription(sdp, QString::fromLatin1(msg::kSdpTypeAnswer));
    if (!self || !self->shown()) co_return;
    // Applying the answer is what opens the conversation on the caller's side.
    _handleDataChannelOpen();
  } catch (const std::exception& error) {
    failure = describe(error);
  }
  if (failure && self) {
    log::print(QStringLiteral("Error handling WebRTC answer: ") + *failure);
    _handleError(QStringLiteral("Error establishing connection"));
  }
}

void CallController::onIceCandidate(const Message& message) {
  const auto received = msg::readIceCandidate(message);
  // addIceCandidate logs its own failures and never throws.
  detach([](nlohmann::ordered_json candidate, WebRTCService& peer) -> QCoro::Task<void> {
    try {
      co_await peer.addIceCandidate(candidate);
    } catch (const std::exception& error) {
      log::print(QStringLiteral("Error handling ICE candidate: ") + describe(error));
    }
  }(received.candidate, _services.peer));
}

// ---- Entering and leaving the conversation ----

void CallController::_handleDataChannelOpen() {
  // The bus's call state is cleared before the conversation opens.
  _services.bus.clearCallState();
  if (_view) _view->refreshCall();
  _navigateToChatScreen();
}

void CallController::_navigateToChatScreen() {
  stopSound();
  // Without a peer no conversation opens, and the state falls back instead.
  if (!_currentPeer) {
    log::print(QStringLiteral("Error: Cannot navigate to chat screen without peer username"));
    transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
    return;
  }
  _inConversation = true;
  _services.bus.setInActiveCall(true);
  transition(CallState::inConversation);
  if (_view) _view->openConversation(*_currentPeer, _services.bus.currentOutgoingContact);
}

void CallController::conversationClosed() {
  _inConversation = false;
  _services.bus.setInActiveCall(false);
  // The peer is kept if the view is already gone.
  if (_view) _currentPeer.reset();
  // Other states, such as ringingIn for a call that came in meanwhile, are left unchanged.
  if (_state == CallState::inConversation || _state == CallState::ending) {
    transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
  }
}

void CallController::returnToHome() {
  // This acts only while a conversation is marked. It also drops any incoming caller, so the state
  // always ends at idle.
  if (!_view || !_inConversation) return;
  log::print(QStringLiteral("Returning to home screen"));
  _inConversation = false;
  _services.bus.setInActiveCall(false);
  _incomingCaller.reset();
  _incomingCallerAvatar.reset();
  _services.bus.clearCallState();
  _currentPeer.reset();
  transition(CallState::idle);
  _view->refreshCall();
  _view->popToHome();
}

void CallController::handleCallEnded() {
  log::print(QStringLiteral("** Hangup: Handling call ended"));
  if (_view) _view->reloadHistory();
  _inConversation = false;
  _services.bus.setInActiveCall(false);
  _services.bus.clearCallState();
  transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
}

// After dispose this does nothing: no state change, no notice and no outcome.
void CallController::_handleError(const QString& text) {
  if (!_view) return;
  _services.bus.clearCallState();
  _currentPeer.reset();
  transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
  _view->refreshCall();
  _view->showNotice(text, NoticeKind::failure);
  Q_EMIT outcome(CallOutcome::failed);
}

// ---- Receiving ----

void CallController::onIncomingCall(const Message& message) {
  auto& bus = _services.bus;
  const auto incoming = msg::readIncomingCall(message);
  log::print(QStringLiteral("=== Incoming Call Handler ==="));
  log::print(QStringLiteral("Caller: ") + orNull(incoming.callerUsername));
  // A message without a caller is dropped without a log line of its own.
  if (!incoming.callerUsername) return;
  // Without an identifier the call can be neither answered nor refused.
  if (!incoming.sessionId) {
    log::print(QStringLiteral("Ignoring incoming call without session id"));
    return;
  }
  const QString caller = *incoming.callerUsername;
  const QString sessionId = *incoming.sessionId;
  // A second call while one rings or is being answered would take over the first call's identity.
  const bool otherCallRinging = _state == CallState::ringingIn && bus.currentSessionId && !bus.isOutgoingCall &&
                                *bus.currentSessionId != sessionId;
  const bool answering = _state == CallState::settingUpLink && !bus.isOutgoingCall;
  // The caller gets a busy reply, and the user sees a short notice that someone tried to call.
  if (bus.isStartingCall() || bus.isInActiveCall() || _inConversation || otherCallRinging || answering) {
    log::print(QStringLiteral("Already in a call, sending busy response"));
    Message frame = msg::busy(sessionId, caller);
    _services.signaling.sendMessage(std::move(frame));
    _view->showNotice(caller + QStringLiteral(" is trying to call"), NoticeKind::info, kShortNotice);
    return;
  }
  QPointer<CallController> self(this);
  detach([](QPointer<CallController> self, QString caller, QString sessionId,
            std::optional<QString> avatarReference) -> QCoro::Task<void> {
    co_await self->_view->bringToFront();
    if (!self || !self->shown()) co_return;
    std::optional<AppContact> contact;
    try {
      const auto entries = co_await self->_services.history.getHistory();
      for (const auto& entry : entries) {
        // This match is exact, whereas startCall ignores case.
        if (entry.username == caller) {
          contact = entry.contact;
          break;
        }
      }
    } catch (const std::exception& error) {
      log::print(QStringLiteral("Error reading call history: ") + describe(error));
    }
    if (!self || !self->shown()) co_return;
    auto& bus = self->_services.bus;
    // Something else took over while the window came forward.
    if (bus.isStartingCall() || bus.isInActiveCall() || self->_inConversation) co_return;
    const auto avatar = msg::avatarAddress(avatarReference, self->webBase());
    // A contact from the history keeps its data but takes the newer avatar. An unknown caller gets
    // a contact built from the username.
    if (contact) {
      if (avatar) contact = contact->copyWith(avatar);
    } else {
      contact = contactFor(caller, avatar);
    }
    self->_incomingCaller = caller;
    self->_incomingCallerAvatar = avatar;
    bus.setCallState(contact, sessionId, false, caller);
    self->transition(CallState::ringingIn);
    self->_view->refreshCall();
    self->startCallTimerIncoming(caller, contact, avatar);
  }(self, caller, sessionId, incoming.callerAvatar));
}

void CallController::startCallTimerIncoming(QString caller, std::optional<AppContact> contact,
                                            std::optional<QString> avatar) {
  _callTimer.cancel();
  const int timeout = _services.config.callTimeout();
  log::print(QStringLiteral("Incoming call timeout: %1 seconds").arg(timeout));
  playSound(QStringLiteral("ringing.mp3"), true);
  // If the caller is still ringing when this fires, the call is recorded as unanswered, cleared,
  // and reported as timed out.
  _callTimer = _services.clock.singleShot(std::chrono::seconds(timeout), this, [this, caller, contact, avatar]() {
    log::print(QStringLiteral("Incoming call timeout reached"));
    if (!_incomingCaller || !_view) return;
    log::print(QStringLiteral("Call was not answered - timing out"));
    stopSound();
    _incomingCaller.reset();
    _incomingCallerAvatar.reset();
    _services.bus.clearCallState();
    transition(CallState::idle);
    _view->refreshCall();
    recordCall(caller, false, avatar, contact);
    Q_EMIT outcome(CallOutcome::timedOut);
  });
}

void CallController::acceptCall() {
  // This needs a ringing caller and a session id. After an "error" cleared the id, accepting does
  // nothing.
  if (!shown() || !_incomingCaller || !_services.bus.currentSessionId) return;
  detach(acceptNow());
}

QCoro::Task<void> CallController::acceptNow() {
  QPointer<CallController> self(this);
  // The values are copied before they are cleared below, because the rest of the coroutine uses
  // these copies.
  const QString caller = *_incomingCaller;
  const QString sessionId = *_services.bus.currentSessionId;
  const auto avatar = _incomingCallerAvatar;
  // Taken now, so a second press while the window comes forward accepts nothing more.
  _incomingCaller.reset();
  _incomingCallerAvatar.reset();
  _currentPeer = caller;
  transition(CallState::settingUpLink);
  _view->refreshCall();
  co_await _view->bringToFront();
  if (!self || !self->shown()) co_return;
  const auto contact = _services.bus.currentOutgoingContact;
  log::print(QStringLiteral("=== Accepting Call ==="));
  log::print(QStringLiteral("Caller: ") + caller + QStringLiteral(", contact: ") +
             (contact ? contact->name : QStringLiteral("null")) + QStringLiteral(", avatar: ") + orNull(avatar));
  stopSound();
  // Accepting only sends the acceptance. The conversation opens when the caller's "webrtc-offer"
  // arrives and answerOffer applies it.
  _services.signaling.acceptCall(sessionId, caller);
  recordCall(caller, true, avatar, contact);
}

void CallController::declineCall() {
  auto& bus = _services.bus;
  if (!shown() || !_incomingCaller || !bus.currentSessionId) return;
  // Bringing the window forward is not awaited, so the decline goes out at once.
  detach(_view->bringToFront());
  stopSound();
  // The frame is built from the current id and caller before both are cleared.
  Message frame = msg::declineCall(*bus.currentSessionId, *_incomingCaller);
  _services.signaling.sendMessage(std::move(frame));
  _incomingCaller.reset();
  _incomingCallerAvatar.reset();
  bus.clearCallState();
  transition(CallState::idle);
  _view->refreshCall();
}

void CallController::onWebrtcOffer(const Message& message) {
  const auto offer = msg::readWebrtcOffer(message);
  log::print(QStringLiteral("** WebRTC offer handler 2 called with: ") + msg::toText(message));
  if (!offer.callerUsername) {
    log::print(QStringLiteral("Error: No caller username found in WebRTC offer"));
    return;
  }
  if (!offer.sessionId) return;
  const auto& current = _services.bus.currentSessionId;
  // An offer for a different call is ignored. If no call is current, any offer is taken.
  if (current && *current != *offer.sessionId) {
    log::print(QStringLiteral("** WebRTC offer handler 2 received offer from: ") + *offer.sessionId +
               QStringLiteral(" but current session id is: ") + *current);
    return;
  }
  const QString sdp = orEmpty(offer.sdp);
  detach(answerOffer(*offer.sessionId, *offer.callerUsername, sdp));
}

QCoro::Task<void> CallController::answerOffer(QString sessionId, QString caller, QString sdp) {
  QPointer<CallController> self(this);
  std::optional<QString> failure;
  try {
    co_await _services.peer.initializePeerConnection(sessionId, caller, false);
    if (!self) co_return;
    co_await _services.peer.setRemoteDescription(sdp, QString::fromLatin1(msg::kSdpTypeOffer));
    if (!self) co_return;
    const QString answer = co_await _services.peer.createAnswer();
    if (!self || !self->shown()) co_return;
    Message frame = msg::webrtcAnswer(sessionId, answer, caller);
    _services.signaling.sendMessage(std::move(frame));
    // This sets the peer and marks the call active before _handleDataChannelOpen, which needs the
    // peer to open the conversation.
    handleIncomingCallState(caller, sessionId);
    _handleDataChannelOpen();
  } catch (const std::exception& error) {
    failure = describe(error);
  }
  if (failure && self) {
    log::print(QStringLiteral("Error handling WebRTC offer: ") + *failure);
    _handleError(QStringLiteral("Error establishing connection"));
  }
}

void CallController::handleIncomingCallState(const QString& caller, const QString& sessionId) {
  _currentPeer = caller;
  _services.bus.currentSessionId = sessionId;
  _inConversation = true;
  _services.bus.setInActiveCall(true);
}

// ---- Outcomes ----

void CallController::onCallRejected(const Message& message) {
  stopSound();
  // The tone stops first. A rejection of any call other than the current one changes nothing else.
  if (!isCurrentCall(msg::readCallFailure(message).sessionId)) return;
  playSound(QStringLiteral("decline.wav"), false);
  _services.bus.clearCallState();
  transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
  _view->refreshCall();
  _view->showNotice(QStringLiteral("Call was rejected"), NoticeKind::info);
  Q_EMIT outcome(CallOutcome::declined);
}

void CallController::onTargetBusy(const Message& message) {
  stopSound();
  const auto failure = msg::readCallFailure(message);
  if (!isCurrentCall(failure.sessionId)) return;
  playSound(QStringLiteral("decline.wav"), false);
  _services.bus.clearCallState();
  transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
  _view->refreshCall();
  // A missing target name leaves only " is busy" in the notice.
  _view->showNotice(orEmpty(failure.targetUsername) + QStringLiteral(" is busy"), NoticeKind::busy);
  Q_EMIT outcome(CallOutcome::busy);
}

void CallController::onRecipientOffline(const Message& message) {
  log::print(QStringLiteral("*** Recipient offline, data: ") + msg::toText(message));
  stopSound();
  const auto failure = msg::readCallFailure(message);
  if (!isCurrentCall(failure.sessionId)) return;
  playSound(QStringLiteral("notonline.wav"), false);
  _services.bus.clearCallState();
  transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
  _view->refreshCall();
  // The server's own message is shown when the reply carries one.
  _view->showNotice(failure.message.value_or(QStringLiteral("Recipient is offline")), NoticeKind::failure);
  Q_EMIT outcome(CallOutcome::offline);
}

void CallController::onUserNotRegistered(const Message& message) {
  log::print(QStringLiteral("*** User not registered, data: ") + msg::toText(message));
  stopSound();
  const auto failure = msg::readCallFailure(message);
  if (!isCurrentCall(failure.sessionId)) return;
  playSound(QStringLiteral("notonline.wav"), false);
  _services.bus.clearCallState();
  transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
  _view->refreshCall();
  // A missing recipient passes an empty name to the "user not found" view.
  _view->showUserNotFound(orEmpty(failure.recipientUsername));
  Q_EMIT outcome(CallOutcome::notRegistered);
}

void CallController::onError(const Message& message) {
  const auto text = msg::readErrorMessage(message);
  stopSound();
  // An error whose text contains "not online" plays the not-online tone, and every other error
  // plays nothing.
  if (text && text->contains(QStringLiteral("not online"))) playSound(QStringLiteral("notonline.wav"), false);
  _services.bus.clearCallState();
  // A ringing overlay stays (without an identifier its buttons do nothing) until its timer.
  if (_state != CallState::ringingIn && _state != CallState::inConversation) transition(CallState::idle);
  _view->refreshCall();
  _view->showNotice(text.value_or(QStringLiteral("An error occurred")), NoticeKind::failure);
  // An error beside a ringing call or a conversation ends neither.
  if (_state == CallState::idle) Q_EMIT outcome(CallOutcome::failed);
}

void CallController::onCallCanceled(const Message&) {
  auto& bus = _services.bus;
  stopSound();
  const bool ringingHere = _incomingCaller.has_value();
  if (_incomingCaller) {
    // A call cancelled while it rang here is recorded as missed, without a contact.
    recordCall(*_incomingCaller, false, _incomingCallerAvatar, std::nullopt);
    _incomingCaller.reset();
    _incomingCallerAvatar.reset();
    bus.clearCallState();
    transition(CallState::idle);
  }
  // An outgoing call of this side is cancelled as well, with no time-out flag.
  if (bus.isOutgoingCall && bus.currentSessionId) {
    Message frame = msg::cancelCall(_ownUsername, *bus.currentSessionId, orEmpty(bus.outgoingCallRecipient), std::nullopt);
    _services.signaling.sendMessage(std::move(frame));
    bus.clearCallState();
    transition(CallState::idle);
  }
  _view->refreshCall();
  // An outcome is reported only for a call that was ringing here.
  if (ringingHere) Q_EMIT outcome(CallOutcome::canceled);
}

void CallController::onCallAlreadyAnswered(const Message&) {
  stopSound();
  // This message matters only while a call rings here.
  if (!_incomingCaller) return;
  _incomingCaller.reset();
  _incomingCallerAvatar.reset();
  _services.bus.clearCallState();
  transition(CallState::idle);
  _view->refreshCall();
  _view->showNotice(QStringLiteral("Call was already answered elsewhere"), NoticeKind::info, kShortNotice);
}

void CallController::onCallAnsweredElsewhere(const Message&) {
  auto& bus = _services.bus;
  stopSound();
  log::print(QStringLiteral("Call was answered on another device"));
  if (_incomingCaller) {
    _incomingCaller.reset();
    _incomingCallerAvatar.reset();
    bus.clearCallState();
    transition(CallState::idle);
  }
  // An outgoing call that was taken by another device of this user is cleared too.
  if (bus.isOutgoingCall) {
    bus.clearCallState();
    transition(CallState::idle);
  }
  _view->refreshCall();
  _view->showNotice(QStringLiteral("Call was answered on another device"), NoticeKind::info, kShortNotice);
}

void CallController::onCallEnded(const Message& message) {
  log::print(QStringLiteral("=== Call Ended Handler ==="));
  const auto ended = msg::readCallEnded(message);
  // The stored peer wins. Otherwise the peer named in the message is used, and with neither
  // nothing is recorded.
  const auto peer = _currentPeer ? _currentPeer : ended.peerUsername;
  const auto avatar = msg::avatarAddress(ended.peerAvatar, webBase());
  if (peer) recordCall(*peer, true, avatar, std::nullopt);
  closePeer();
  _currentPeer.reset();
  _services.bus.clearCallState();
  // The conversation screen stays until its own hang-up returns to the home screen.
  if (_state != CallState::inConversation) transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
  _view->refreshCall();
  // The notice is shown only on the home screen. The conversation screen handles its own ending.
  if (_view->isHomeOnTop()) {
    _view->showNotice(QStringLiteral("Call ended"), NoticeKind::info);
  }
}

void CallController::onUserDisconnected(const Message& message) {
  const auto username = msg::readDisconnectedUser(message);
  // Only the disconnect of the current peer closes the link.
  if (!username || !_currentPeer || *username != *_currentPeer) return;
  closePeer();
  _currentPeer.reset();
  _view->showNotice(QStringLiteral("Peer disconnected"), NoticeKind::info);
}

void CallController::onHangup(const Message&) {
  // A hang-up carries no session check, and the state moves to ending at once.
  transition(CallState::ending);
  detach(playHangup());
}

QCoro::Task<void> CallController::playHangup() {
  QPointer<CallController> self(this);
  // The sequence is: stop the current sound, wait 100 ms, play the end tone once, close any open
  // conversation, then reload the history and clear the call.
  co_await _services.sound.stopSound();
  if (!self) co_return;
  co_await delay(_services.clock, kHangupToneDelay);
  if (!self) co_return;
  SoundPlayOptions once;
  co_await _services.sound.playSound(QStringLiteral("finished.wav"), once);
  if (!self || !self->shown()) co_return;
  if (_inConversation) _view->closeConversation();
  if (!self || !self->shown()) co_return;
  _view->reloadHistory();
  _services.bus.clearCallState();
  // Only a state still at ending falls back. A state that changed during the waits is left alone.
  if (_state == CallState::ending) transition(_incomingCaller ? CallState::ringingIn : CallState::idle);
}

void CallController::onPush(const Message& message) {
  auto& bus = _services.bus;
  // Every push is ignored while a call is being started or is active.
  if (bus.isStartingCall() || bus.isInActiveCall() || _inConversation) {
    log::print(QStringLiteral("Ignoring push notification - call in progress"));
    return;
  }
  // Pushes without an object payload are dropped before they are read.
  if (!message.contains(msg::key::kPayload) || !message[msg::key::kPayload].is_object()) return;
  const auto push = msg::readPush(message);
  const QString type = orEmpty(push.payloadType);
  // A call push with a username becomes a received callback request. An info push needs both a
  // title and a body.
  if (type == QLatin1String(msg::kPushPayloadCall) && push.username) {
    receiveCallbackRequest(*push.username, push.avatar, push.body);
  } else if (type == QLatin1String(msg::kPushPayloadInfo)) {
    if (!push.title || !push.body) return;
    QPointer<CallController> self(this);
    detach([](QPointer<CallController> self, QString title, QString body) -> QCoro::Task<void> {
      co_await self->_view->bringToFront();
      if (!self || !self->shown()) co_return;
      self->playSound(QStringLiteral("attention.wav"), false);
      self->_view->showInfoDialog(title, body);
    }(self, *push.title, *push.body));
  } else {
    log::print(QStringLiteral("Ignoring push of type: ") + type);
  }
}

// ---- Callback requests ----

void CallController::showCallbackRequestDialog(const QString& username, std::optional<AppContact> contact,
                                               std::optional<QString> title) {
  if (!_view) return;
  log::print(QStringLiteral("** Showing callback request dialog with title: ") + orNull(title));
  CallbackDialogRequest request;
  request.username = username;
  request.contact = std::move(contact);
  request.title = std::move(title);
  QPointer<CallController> self(this);
  // The action sends the typed text as a callback request to this user, but only while the
  // controller exists.
  request.action = [self, username](const QString& text) {
    if (self) self->sendCallbackRequest(username, text);
  };
  _view->showCallbackDialog(std::move(request));
}

void CallController::sendCallbackRequest(QString username, QString message) {
  // The success notice appears before the request is sent. If the request fails, a second notice
  // follows with the error.
  if (_view) _view->showNotice(QStringLiteral("Callback request sent"), NoticeKind::success);
  QPointer<CallController> self(this);
  detach([](QPointer<CallController> self, CallControllerServices services, QString own, QString username,
            QString message) -> QCoro::Task<void> {
    std::optional<QString> failure;
    try {
      // The request's title is the own username followed by " wants a callback".
      co_await services.requestCallback(message, username, own + QStringLiteral(" wants a callback"));
    } catch (const std::exception& error) {
      failure = describe(error);
    }
    if (failure && self && self->_view) {
      self->_view->showNotice(QStringLiteral("Failed to send callback request: ") + *failure, NoticeKind::failure);
    }
  }(self, _services, _ownUsername, username, message));
}

void CallController::receiveCallbackRequest(QString username, std::optional<QString> avatarReference,
                                            std::optional<QString> body) {
  QPointer<CallController> self(this);
  detach([](QPointer<CallController> self, QString username, std::optional<QString> avatarReference,
            std::optional<QString> body) -> QCoro::Task<void> {
    const auto avatar = msg::avatarAddress(avatarReference, self->webBase());
    const AppContact contact = contactFor(username, avatar);
    co_await self->_view->bringToFront();
    if (!self || !self->shown()) co_return;
    self->playSound(QStringLiteral("attention.wav"), false);
    CallbackDialogRequest request;
    request.username = username;
    request.contact = contact;
    request.receivedMode = true;
    request.body = body;
    // In received mode the typed text is ignored, and the action calls the requester back with the
    // contact built here.
    request.action = [self, username, contact](const QString&) {
      if (self) self->callUser(username, contact);
    };
    self->_view->showCallbackDialog(std::move(request));
  }(self, username, avatarReference, body));
}

// ---- Connection monitor and life cycle ----

void CallController::_startConnectionMonitoring() {
  _monitorTimer.cancel();
  // The first tick only records a working link. A reconnect is forced only when the link changes
  // from connected to not connected, so a link that has never been seen as connected is not
  // forced.
  _lastConnected = false;
  _monitorTimer = _services.clock.periodic(kMonitorInterval, this, [this]() {
    if (!_view) return;
    const bool connected = _services.signaling.isConnected();
    if (connected == _lastConnected) return;
    _lastConnected = connected;
    if (!connected) {
      log::print(QStringLiteral("Connection lost - attempting to restore..."));
      detach(_services.signaling.forceReconnect());
    }
  });
}

void CallController::appResumed() {
  // After dispose a resume does nothing.
  if (!_view) return;
  log::print(QStringLiteral("App resumed, refreshing history"));
  _view->reloadHistory();
}

}  // namespace tavrello
