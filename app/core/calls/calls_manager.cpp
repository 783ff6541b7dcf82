/*
 * Runs each call this client takes part in, outgoing or incoming, from the first "call" or
 * "incoming-call" message to the end of its conversation. The manager holds at most one current
 * call and one call ringing here, each a Call child object whose phase decides what state(),
 * overlays() and the event bus report. Signaling handlers registered in the constructor find the
 * call by session identifier and move it on, while timers armed on the call bound each phase.
 * Every end goes through end(), which closes only that call's own peer link, clears the pointers,
 * resyncs the bus, emits changed() and schedules the call's deletion. History, offer/answer,
 * candidate and sound coroutines are started detached, and after each await they check through
 * QPointer guards that the manager and the call still exist and are still in the expected phase.
 */
#include "core/calls/calls_manager.h"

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
#include "platform/free_memory.h"
#include "platform/log.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace tavrello {
namespace msg = signaling;
using namespace std::chrono_literals;

namespace {

// Pause in playHangup() between stopping whatever plays and starting the "finished" tone.
constexpr auto kHangupToneDelay = 100ms;
// Notice durations in milliseconds: the short one for passing information such as a caller who
// found this side busy or a call answered elsewhere, the other for outcomes and failures.
constexpr int kShortNotice = 3000;
constexpr int kNotice = 4000;

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }
// Log text for an optional value: the literal "null" when it is empty, so log lines keep one shape
// whichever value is missing.
QString orNull(const std::optional<QString>& value) { return value.value_or(QStringLiteral("null")); }

// Builds a contact from a bare username: the name doubles as the display name and the id is
// stableStringHash of the username, so the same username always yields the same id.
AppContact contactFor(const QString& username, std::optional<QString> avatar) {
  return AppContact(username, username, stableStringHash(username), std::move(avatar));
}

// Reads the session identifier field; handlers treat an empty result either as "whichever call is
// current or ringing" or as a reason to ignore the message.
std::optional<QString> sessionOf(const signaling::Message& message) {
  return msg::optionalString(message, msg::key::kSessionId);
}

// Compares phases by their enumerator values, so it relies on CallPhase being declared in the
// order a call goes through; e.g. before(ringing, linking) is true and before(linking, linking) is
// false.
bool before(CallPhase phase, CallPhase limit) { return static_cast<int>(phase) < static_cast<int>(limit); }

// Starts a coroutine that nobody waits for; its failures are its own to log.
void detach(QCoro::Task<void>&&) {}

}  // namespace

// Readable names for logs; the final return is reached only by a value outside the enumerators.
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

// One log line of the overlays that are up, e.g. a call ringing from "ann" while "bob" is still
// being placed gives "incoming ann, outgoing bob, searching"; with none up it gives "nothing".
QString toString(const CallOverlays& o) {
  QStringList parts;
  if (o.incoming) parts << QStringLiteral("incoming ") + *o.incoming;
  if (o.outgoing) parts << QStringLiteral("outgoing ") + *o.outgoing;
  if (o.searching) parts << QStringLiteral("searching");
  if (o.conversation) parts << QStringLiteral("conversation ") + *o.conversation;
  return parts.isEmpty() ? QStringLiteral("nothing") : parts.join(QStringLiteral(", "));
}

// Wires the manager to the application's singletons: the signaling is a shared
// WebSocketCallSignaling, the backend log and the callback request go through ApiService, bringing
// to front goes through the navigator key's current state and does nothing when there is none, and
// memory release uses releaseFreeMemory.
CallsServices CallsServices::instances() {
  return CallsServices{
      std::make_shared<WebSocketCallSignaling>(WebSocketService::instance()),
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
      [] {
        if (auto* navigator = navigatorKey.currentState()) navigator->bringToFront();
      },
      &releaseFreeMemory,
  };
}

// Eighteen types, one for each addHandler call in the constructor and listed in the same order;
// unlike the controller's list, "push" is included.
const std::vector<QString>& CallsManager::handledMessageTypes() {
  static const std::vector<QString> types = {
      QStringLiteral("incoming-call"),         QStringLiteral("call-initiated"),
      QStringLiteral("call-answered-elsewhere"), QStringLiteral("call-accepted"),
      QStringLiteral("webrtc-offer"),          QStringLiteral("webrtc-answer"),
      QStringLiteral("ice-candidate"),         QStringLiteral("call-rejected"),
      QStringLiteral("target-busy"),           QStringLiteral("recipient-offline"),
      QStringLiteral("user-not-registered"),   QStringLiteral("call-ended"),
      QStringLiteral("user-disconnected"),     QStringLiteral("error"),
      QStringLiteral("hangup"),                QStringLiteral("push"),
      QStringLiteral("call-already-answered"), QStringLiteral("call-canceled"),
  };
  return types;
}

// ---- Life ----

CallsManager::CallsManager(QString ownUsername, CallsServices services, QObject* parent)
    : QObject(parent), _own(std::move(ownUsername)), _s(std::move(services)) {
  // Each handler is wrapped by addHandler so that it does nothing once the manager is gone or
  // closing; the ids collected here are what the destructor removes.
  TLOG(lcCalls, QStringLiteral("Calls: registering the call handlers for ") + _own);
  addHandler(msg::type::kIncomingCall, &CallsManager::onIncomingCall);
  addHandler(msg::type::kCallInitiated, &CallsManager::onCallInitiated);
  addHandler(msg::type::kCallAnsweredElsewhere, &CallsManager::onCallAnsweredElsewhere);
  addHandler(msg::type::kCallAccepted, &CallsManager::onCallAccepted);
  addHandler(msg::type::kWebrtcOffer, &CallsManager::onWebrtcOffer);
  addHandler(msg::type::kWebrtcAnswer, &CallsManager::onWebrtcAnswer);
  addHandler(msg::type::kIceCandidate, &CallsManager::onIceCandidate);
  addHandler(msg::type::kCallRejected, &CallsManager::onCallRejected);
  addHandler(msg::type::kTargetBusy, &CallsManager::onTargetBusy);
  addHandler(msg::type::kRecipientOffline, &CallsManager::onRecipientOffline);
  addHandler(msg::type::kUserNotRegistered, &CallsManager::onUserNotRegistered);
  addHandler(msg::type::kCallEnded, &CallsManager::onCallEnded);
  addHandler(msg::type::kUserDisconnected, &CallsManager::onUserDisconnected);
  addHandler(msg::type::kError, &CallsManager::onError);
  addHandler(msg::type::kHangup, &CallsManager::onHangup);
  addHandler(msg::type::kPush, &CallsManager::onPush);
  addHandler(msg::type::kCallAlreadyAnswered, &CallsManager::onCallAlreadyAnswered);
  addHandler(msg::type::kCallCanceled, &CallsManager::onCallCanceled);

  // The pending-call hook and the call-ended listener capture a QPointer instead of this, so one
  // firing after destruction finds it null and does nothing.
  QPointer<CallsManager> self(this);
  _s.signaling->setPendingCallHook([self](QString sessionId, QString caller, std::optional<QString> avatar) {
    if (self) self->resumePendingCall(std::move(sessionId), std::move(caller), std::move(avatar));
  });
  // A call ended elsewhere in the application only asks for a history refresh here.
  _callEndedListener = CallHandlerService::instance().addCallEndedListener([self]() {
    if (self) Q_EMIT self->historyChanged();
  });
  // Both engine state streams are followed; linkStateChanged and iceStateChanged act only for the
  // current call and only while it owns the engine's session.
  connect(&_s.peer, &WebRTCService::connectionStateStream, this, &CallsManager::linkStateChanged);
  connect(&_s.peer, &WebRTCService::iceConnectionStateStream, this, &CallsManager::iceStateChanged);
  // The monitor runs for the manager's whole life; the destructor cancels it.
  startConnectionMonitoring();
}

CallsManager::~CallsManager() {
  // Set first: any message the signaling still delivers while the rest of the destructor runs is
  // dropped by the wrapper built in addHandler.
  _closing = true;
  if (Call* call = _current) {
    // An outgoing call not yet accepted gets a cancel; anything else not already ending gets a
    // hangup. An incoming current call is always at least linking, so it gets the hangup, and a
    // call the peer already hung up gets nothing more.
    if (call->isOutgoing() && before(call->phase(), CallPhase::linking)) {
      _s.signaling->send(msg::cancelCall(_own, call->sessionId(), call->peer(), false));
    } else if (call->phase() != CallPhase::ending) {
      _s.signaling->send(msg::hangup(call->sessionId(), _own, call->peer()));
    }
    end(call, CallEnd::loggedOut);
  }
  // A call ringing here is ended without any message: no decline goes out for it.
  if (Call* call = _ringing) end(call, CallEnd::loggedOut);
  // Removing the handlers and clearing the hook with an empty function stop the signaling from
  // calling into this object again.
  for (const auto& [type, id] : _handlerIds) _s.signaling->removeHandler(type, id);
  _s.signaling->setPendingCallHook({});
  if (_callEndedListener) CallHandlerService::instance().removeCallEndedListener(*_callEndedListener);
  // Both timers capture this, so they are cancelled before the object goes.
  _monitorTimer.cancel();
  _releaseTimer.cancel();
  stopSound();
  TLOG(lcCalls, QStringLiteral("Calls: handlers removed"));
}

// Registers one member handler under the Latin-1 type name. The lambda holds a QPointer, so a
// message after destruction is dropped, and _closing drops those delivered during the destructor.
void CallsManager::addHandler(const char* type, void (CallsManager::*handler)(const Message&)) {
  QPointer<CallsManager> self(this);
  const QString name = QString::fromLatin1(type);
  const int id = _s.signaling->addHandler(name, [self, handler](const Message& message) {
    if (!self || self->_closing) return;
    (self.data()->*handler)(message);
  });
  // Kept as (type, id) pairs because removeHandler needs both.
  _handlerIds.emplace_back(name, id);
}

// ---- What is shown ----

CallState CallsManager::state() const {
  // Derived rather than stored: the current call's phase decides, and only when there is none, or
  // it is already ended, does a call ringing here make it ringingIn; e.g. placing a call while
  // another rings here reports placing.
  if (Call* call = _current) {
    switch (call->phase()) {
      case CallPhase::placing: return CallState::placing;
      case CallPhase::ringing: return CallState::ringingOut;
      case CallPhase::linking: return CallState::settingUpLink;
      case CallPhase::inConversation: return CallState::inConversation;
      case CallPhase::ending: return CallState::ending;
      case CallPhase::ended: break;
    }
  }
  return _ringing ? CallState::ringingIn : CallState::idle;
}

// Several overlays can be up at once: a call ringing here keeps its overlay while a call is
// placed.
CallOverlays CallsManager::overlays() const {
  CallOverlays o;
  if (Call* call = _ringing) o.incoming = call->peer();
  if (Call* call = _current) {
    const CallPhase phase = call->phase();
    // The outgoing overlay lasts from placing through linking; searching only while the call is
    // still placing, that is until "call-initiated".
    if (call->isOutgoing() && before(phase, CallPhase::inConversation)) o.outgoing = call->peer();
    o.searching = call->isOutgoing() && phase == CallPhase::placing;
    // A call that received a hangup stays shown as a conversation while the tone plays, but only
    // if it had reached the conversation; one that went to ending from linking does not.
    if (phase == CallPhase::inConversation || (phase == CallPhase::ending && call->_wasInConversation)) {
      o.conversation = call->peer();
    }
  }
  return o;
}

// Counts Call objects still parented here, including ended ones waiting for deleteLater, so the
// count can exceed the two calls held.
int CallsManager::liveCalls() const { return int(findChildren<Call*>(Qt::FindDirectChildrenOnly).size()); }

// The longest a call can run before some bound ends it: the longer of all placing attempts and the
// ringing time-out, plus link setup, link up, ending and the grace after the link goes; e.g. if
// the attempts totalled 10 s and the time-out were 30 s, the 30 s is taken.
Milliseconds CallsManager::largestBound() const {
  const Milliseconds placing = kAttemptWait * kPlacingAttempts;
  const Milliseconds ringing = std::chrono::seconds(_s.config.callTimeout());
  return std::max(placing, ringing) + kLinkSetupBound + kLinkUpBound + kEndingBound + kLinkGoneGrace;
}

// Matches only the two calls held; end() clears a call from both pointers, so late messages for an
// ended call find nothing, and an empty id finds nothing.
Call* CallsManager::callFor(const std::optional<QString>& sessionId) const {
  if (!sessionId) return nullptr;
  if (_current && _current->sessionId() == *sessionId) return _current;
  if (_ringing && _ringing->sessionId() == *sessionId) return _ringing;
  return nullptr;
}

// Busy while placing or holding a call; a call that rings here, or one being answered, is not.
bool CallsManager::busyForIncoming() const {
  Call* call = _current;
  if (!call) return false;
  // An outgoing current call counts as busy in every phase, an incoming one only from the
  // conversation on; e.g. an incoming call still linking after its acceptance lets a second caller
  // ring here beside it.
  return call->isOutgoing() || !before(call->phase(), CallPhase::inConversation);
}

// Rewrites the event bus's call fields from the calls held; touch() and end() call it after every
// change.
void CallsManager::syncBus() {
  auto& bus = _s.bus;
  Call* current = _current;
  // The current call wins over the ringing one, so a lone ringing call fills the outgoing fields
  // too, with isOutgoingCall false.
  Call* shown = current ? current : _ringing.data();
  const bool conversation = current && (current->phase() == CallPhase::inConversation ||
                                        (current->phase() == CallPhase::ending && current->_wasInConversation));
  if (shown && !conversation) {
    bus.outgoingCallRecipient = shown->peer();
    // A detached call, marked by onError, publishes no session id.
    bus.currentSessionId = shown->isDetached() ? std::nullopt : std::optional<QString>(shown->sessionId());
    bus.currentOutgoingContact = shown->contact();
    bus.isOutgoingCall = shown->isOutgoing();
  } else {
    bus.outgoingCallRecipient.reset();
    bus.currentSessionId.reset();
    bus.currentOutgoingContact.reset();
    bus.isOutgoingCall = false;
  }
  // Starting-call covers an outgoing current call from placing through linking.
  bus.setStartingCall(current && current->isOutgoing() && before(current->phase(), CallPhase::inConversation));
  // The active-call flag is written only when it differs from the bus's value.
  if (bus.isInActiveCall() != conversation) bus.setInActiveCall(conversation);
}

// Every visible change goes through here: the bus first, then changed(), so listeners of changed()
// read an up-to-date bus.
void CallsManager::touch() {
  syncBus();
  Q_EMIT changed();
}

// ---- Calls ----

Call* CallsManager::newCall(CallDirection direction, QString sessionId, QString peer, std::optional<AppContact> contact) {
  // The call is a child of the manager, which is how liveCalls() finds it.
  auto* call = new Call(direction, std::move(sessionId), std::move(peer), std::move(contact), this);
  // The engine is prepared for every new call, incoming or outgoing, before any offer or answer is
  // made.
  _s.peer.prepareEngine();
  QPointer<CallsManager> self(this);
  // Each phase change except the final ended one refreshes the bus and emits changed(); end() does
  // its own refresh for that last one.
  connect(call, &Call::phaseChanged, this, [self](CallPhase phase) {
    if (self && phase != CallPhase::ended) self->touch();
  });
  return call;
}

void CallsManager::end(Call* call, CallEnd reason) {
  // The one path by which a call finishes; a second end for the same call is a no-op through
  // isEnded().
  if (!call || call->isEnded()) return;
  TLOG(lcCalls, QStringLiteral("Call %1 with %2 ended in %3: %4")
                 .arg(call->sessionId(), call->peer(), toString(call->phase()), toString(reason)));
  // A call ended while still placing drops the completer created in placeCall, so nothing keeps
  // waiting for its "call-initiated".
  if (call->phase() == CallPhase::placing) {
    TLOG(lcCalls, QStringLiteral("Call attempts stopped: the call has ended"));
    TLOG(lcCalls, QStringLiteral("Clearing call initiated completer"));
    _s.bus.dropCallInitiatedCompleter();
  }
  // Only this call's link: a newer call may hold the peer session by now.
  if (call->_linkOwned && _s.peer.sessionId() == call->sessionId()) detach(_s.peer.close());
  // Cleared even when another session holds the engine, so linkStateChanged and iceStateChanged
  // stop acting for this call.
  call->_linkOwned = false;
  // Pointers are cleared and the bus synced before finish(reason), so anything reacting to the
  // finish already sees the call gone.
  if (_current == call) _current = nullptr;
  if (_ringing == call) _ringing = nullptr;
  syncBus();
  call->finish(reason);
  Q_EMIT changed();
  // Deletion is deferred because the callers of end() still hold the pointer.
  call->deleteLater();
  // Memory is released a while after an end, and only if no call is current by then; each end
  // restarts the timer, so several quick ends lead to one release.
  if (_s.releaseMemory) {
    _releaseTimer.cancel();
    _releaseTimer = _s.clock.singleShot(kReleaseAfterCall, this, [this]() {
      if (!_current) _s.releaseMemory();
    });
  }
}

// Tells the peer in the form the phase calls for: an outgoing call not yet accepted is cancelled,
// any call linking or later is hung up, and an incoming call that has not reached linking gets
// nothing, which decline() covers.
void CallsManager::tellEnd(Call* call) {
  if (call->isOutgoing() && before(call->phase(), CallPhase::linking)) {
    _s.signaling->send(msg::cancelCall(_own, call->sessionId(), call->peer(), false));
  } else if (!before(call->phase(), CallPhase::linking)) {
    _s.signaling->send(msg::hangup(call->sessionId(), _own, call->peer()));
  }
}

void CallsManager::failLink(Call* call, const QString& text) {
  // Ends a call whose link could not be set up or did not come up, with a failure notice; the
  // hangup goes out whatever the phase.
  if (!call || call->isEnded()) return;
  // The other side would otherwise wait out its own bound.
  _s.signaling->send(msg::hangup(call->sessionId(), _own, call->peer()));
  Q_EMIT notice(text, NoticeKind::failure, kNotice);
  end(call, CallEnd::failed);
}

void CallsManager::enterLinking(Call* call) {
  // Entered on acceptance on either side; any placing attempt still due is stopped before the
  // phase changes.
  call->_attemptTimer.cancel();
  call->setPhase(CallPhase::linking);
  QPointer<Call> guard(call);
  // The setup bound fails the call with wording that depends on the direction; the QPointer lets a
  // call deleted before it fires be left alone.
  call->arm(_s.clock, kLinkSetupBound, [this, guard]() {
    if (!guard) return;
    TLOG(lcCalls, QStringLiteral("The link with ") + guard->peer() + QStringLiteral(" was not set up in time"));
    failLink(guard, guard->isOutgoing() ? QStringLiteral("Failed to establish connection")
                                        : QStringLiteral("Error establishing connection"));
  });
  touch();
}

// Reached once the remote description is set: from applyAnswer for the caller and from answer()
// for the callee.
void CallsManager::enterConversation(Call* call) {
  stopSound();
  call->setPhase(CallPhase::inConversation);
  if (call->isResumed()) TLOG(lcCalls, QStringLiteral("WS: Navigating to chat screen"));
  // If the link already reported up during linking, the setup bound is just cancelled; otherwise a
  // second bound waits for it, and linkUp cancels that one.
  if (call->isLinkUp()) {
    call->_bound.cancel();
  } else {
    QPointer<Call> guard(call);
    call->arm(_s.clock, kLinkUpBound, [this, guard]() {
      if (!guard) return;
      TLOG(lcCalls, QStringLiteral("The link with ") + guard->peer() + QStringLiteral(" did not come up"));
      failLink(guard, QStringLiteral("Error establishing connection"));
    });
  }
  touch();
  // Emitted after touch(), so listeners find the bus already showing the conversation.
  Q_EMIT conversationStarted(call);
}

// Millisecond clock values as identifiers, forced strictly increasing: e.g. two calls at clock
// 1000 get "1000" and "1001", and a clock then reading 990 still yields "1002".
QString CallsManager::nextSessionId() {
  // Two calls placed within one millisecond must not share an identifier.
  const qint64 now = std::max(_s.clock.nowMs(), _lastSessionMs + 1);
  _lastSessionMs = now;
  return QString::number(now);
}

// ---- Small helpers ----

QString CallsManager::webBase() const { return _s.config.webBaseUrl(); }

// Looping sounds are capped at the call time-out, so a ringing or calling tone cannot outlast its
// call even if no stop comes; one-off sounds get no cap.
void CallsManager::playSound(const QString& name, bool loop) {
  SoundPlayOptions options;
  options.loop = loop;
  if (loop) options.maxDuration = std::chrono::seconds(_s.config.callTimeout());
  detach(_s.sound.playSound(name, options));
}

void CallsManager::stopSound() { detach(_s.sound.stopSound()); }

// The function is optional: with none supplied nothing is brought to front.
void CallsManager::front() {
  if (_s.bringToFront) _s.bringToFront();
}

// Writes the history entry in the background with the time taken now, not when the write runs, and
// signals historyChanged() afterwards even when the write failed, as long as the manager still
// exists.
void CallsManager::recordCall(QString username, bool answered, std::optional<QString> avatar,
                              std::optional<AppContact> contact) {
  QPointer<CallsManager> self(this);
  const QDateTime when = _s.clock.now();
  // Coroutine arguments are named values: g++ 12 destroys some temporaries passed to a coroutine twice.
  detach([](QPointer<CallsManager> self, HistoryService& history, QDateTime when, QString username, bool answered,
            std::optional<QString> avatar, std::optional<AppContact> contact) -> QCoro::Task<void> {
    try {
      co_await history.updateHistory(username, when, answered, avatar, contact);
    } catch (const std::exception& error) {
      TLOG(lcCalls, QStringLiteral("Error updating call history: ") + describe(error));
    }
    if (self) Q_EMIT self->historyChanged();
  }(self, _s.history, when, username, answered, avatar, contact));
}

// ---- Placing ----

bool CallsManager::startCall(const QString& peerInput) { return callUser(peerInput, std::nullopt); }

// Returns true when a call will be attempted, which happens later, after a history lookup; false
// for empty input, for calling oneself (with a notice) or while a call is current. The self test
// compares the trimmed input case-sensitively with the own name.
bool CallsManager::callUser(const QString& username, std::optional<AppContact> contact) {
  const QString callee = username.trimmed();
  if (callee.isEmpty()) return false;
  if (callee == _own) {
    Q_EMIT notice(QStringLiteral("You cannot call yourself"), NoticeKind::failure, kNotice);
    return false;
  }
  if (_current) {
    TLOG(lcCalls, QStringLiteral("Call already in progress, skipping duplicate attempt"));
    return false;
  }
  QPointer<CallsManager> self(this);
  // A contact found in the history, matched ignoring case, wins over the one given; the given one
  // is used only when nothing matches or the lookup fails.
  detach([](QPointer<CallsManager> self, HistoryService& history, QString callee,
            std::optional<AppContact> given) -> QCoro::Task<void> {
    std::optional<AppContact> contact;
    try {
      const auto entries = co_await history.getHistory();
      for (const auto& entry : entries) {
        if (entry.username.compare(callee, Qt::CaseInsensitive) == 0) {
          contact = entry.contact;
          break;
        }
      }
    } catch (const std::exception& error) {
      TLOG(lcCalls, QStringLiteral("Error reading call history: ") + describe(error));
    }
    if (!contact) contact = given;
    // placeCall checks _current again, since another call may have become current while the
    // history was read.
    if (self) self->placeCall(callee, contact);
  }(self, _s.history, callee, std::move(contact)));
  return true;
}

void CallsManager::placeCall(QString callee, std::optional<AppContact> contact) {
  TLOG(lcCalls, QStringLiteral("Attempting to start call to: ") + callee);
  // Clearing the pending callback is started even when the call is then skipped.
  detach([](EventBusService& bus) -> QCoro::Task<void> {
    try {
      co_await bus.clearPendingCallback();
    } catch (const std::exception& error) {
      TLOG(lcCalls, QStringLiteral("Error clearing pending callback: ") + describe(error));
    }
  }(_s.bus));
  if (_current) {
    TLOG(lcCalls, QStringLiteral("Call already in progress, skipping duplicate attempt"));
    return;
  }
  // A call that rings here stays shown; the new call is the current one.
  Call* call = newCall(CallDirection::outgoing, nextSessionId(), callee, contact);
  _current = call;
  // The completer lets other code wait for "call-initiated"; onCallInitiated completes it and
  // end() drops it if the call ends while placing.
  _s.bus.createCallInitiatedCompleter();
  touch();
  Q_EMIT callStarted(call);
  // Attempts are numbered from 1; the number decides whether the backend is told about repeats and
  // when attempts run out.
  attempt(call, 1);
}

void CallsManager::attempt(QPointer<Call> call, int number) { detach(sendAttempt(call, number)); }

// One placing attempt re-sends "call" with the same session id; after kAttemptWait it either
// schedules the next attempt or, after the last, fails the call with a notice naming the contact
// or the peer. From the second attempt on it first logs to the backend and checks again that the
// call is still placing, since "call-initiated" may have arrived meanwhile.
QCoro::Task<void> CallsManager::sendAttempt(QPointer<Call> call, int number) {
  QPointer<CallsManager> self(this);
  if (!call || call->phase() != CallPhase::placing) co_return;
  TLOG(lcCalls, QStringLiteral("Attempt %1 to start call...").arg(number));
  if (number > 1 && _s.remoteLog) {
    // Bounded: a slow backend must not stretch the attempts.
    try {
      co_await withTimeout(_s.clock, kAttemptWait,
                           _s.remoteLog(QStringLiteral("Multiple attempts (%1) to start call...").arg(number)),
                           QStringLiteral("The backend log took too long"));
    } catch (const std::exception& error) {
      TLOG(lcCalls, QStringLiteral("Error sending call message: ") + describe(error));
    }
    if (!self || !call || call->phase() != CallPhase::placing) co_return;
  }
  _s.signaling->send(msg::call(_own, call->peer(), call->sessionId()));
  // Stored on the call so that onCallInitiated and enterLinking can cancel it; e.g. if
  // kPlacingAttempts were 3, the timers of attempts 1 and 2 each start the next one and that of
  // attempt 3 ends the call.
  call->_attemptTimer = _s.clock.singleShot(kAttemptWait, call, [this, call, number]() {
    if (!call || call->phase() != CallPhase::placing) return;
    if (number < kPlacingAttempts) {
      attempt(call, number + 1);
      return;
    }
    TLOG(lcCalls, QStringLiteral("Error starting call: Failed to start call after %1 attempts").arg(kPlacingAttempts));
    const QString name = call->contact() ? call->contact()->name : call->peer();
    Q_EMIT notice(QStringLiteral("Unfortunately, we were unable to connect you to ") + name +
                      QStringLiteral(". Please try again later."),
                  NoticeKind::failure, kNotice);
    end(call, CallEnd::failed);
  });
}

void CallsManager::onCallInitiated(const Message& message) {
  // The bus's completer is completed for every such message, even one that matches no call;
  // without a session id the message applies to the current call.
  TLOG(lcCalls, QStringLiteral("Call initiated event received"));
  TLOG(lcCalls, QStringLiteral("Data: ") + msg::toText(message));
  _s.bus.completeCallInitiated();
  const auto sessionId = sessionOf(message);
  Call* call = sessionId ? callFor(sessionId) : _current.data();
  if (!call || !call->isOutgoing()) {
    TLOG(lcCalls, QStringLiteral("Invalid state for call initiation, outgoingCallRecipient: ") +
               orNull(_s.bus.outgoingCallRecipient) + QStringLiteral(", currentSessionId: ") +
               orNull(_s.bus.currentSessionId));
    return;
  }
  // A repeated "call" is answered again: the tone and the timer start once per call.
  if (call->phase() != CallPhase::placing) return;
  TLOG(lcCalls, QStringLiteral("Call successfully initiated"));
  TLOG(lcCalls, QStringLiteral("Clearing call initiated completer"));
  _s.bus.dropCallInitiatedCompleter();
  call->_attemptTimer.cancel();
  call->setPhase(CallPhase::ringing);
  const int timeout = _s.config.callTimeout();
  TLOG(lcCalls, QStringLiteral("Call timeout: %1 seconds").arg(timeout));
  // The calling tone loops, capped at the time-out by playSound.
  playSound(QStringLiteral("calling.wav"), true);
  QPointer<Call> guard(call);
  // Ringing bound: on time-out the callee gets a cancel flagged as a time-out, unavailable() is
  // emitted, and only then does the call end.
  call->arm(_s.clock, std::chrono::seconds(timeout), [this, guard]() {
    if (!guard) return;
    TLOG(lcCalls, QStringLiteral("Call timeout reached"));
    TLOG(lcCalls, QStringLiteral("Canceling call due to timeout"));
    stopSound();
    _s.signaling->send(msg::cancelCall(_own, guard->sessionId(), guard->peer(), true));
    // Offered while the call still stands, so that its end already finds the request under way.
    Q_EMIT unavailable(guard->peer(), guard->contact());
    end(guard, CallEnd::timedOut);
  });
  touch();
}

// The caller's own giving up, allowed from placing through linking. Both branches send the same
// cancel: tellEnd picks it for a call not yet accepted, and the linking branch sends it where
// tellEnd would send a hangup.
void CallsManager::cancel() {
  Call* call = _current;
  if (!call || !call->isOutgoing() || !before(call->phase(), CallPhase::inConversation)) return;
  stopSound();
  if (call->phase() == CallPhase::linking) {
    // Accepted already: the callee is told through the call it holds.
    _s.signaling->send(msg::cancelCall(_own, call->sessionId(), call->peer(), false));
  } else {
    tellEnd(call);
  }
  end(call, CallEnd::canceledHere);
}

void CallsManager::onCallAccepted(const Message& message) {
  // The sound stops for every acceptance, even one then ignored.
  const auto accepted = msg::readCallAccepted(message);
  stopSound();
  Call* call = callFor(accepted.sessionId);
  // A late acceptance of a call this side already gave up must not revive it.
  if (!call || !call->isOutgoing() || !before(call->phase(), CallPhase::linking)) {
    TLOG(lcCalls, QStringLiteral("Ignoring call-accepted for another call: ") + orNull(accepted.sessionId));
    return;
  }
  // The avatar reference from the message is resolved against the web base.
  const auto recipientAvatar = msg::avatarAddress(accepted.recipientAvatar, webBase());
  TLOG(lcCalls, QStringLiteral("Recipient avatar: ") + orNull(recipientAvatar));
  // Without a contact, one is built from the username the message reports, falling back to the
  // dialled peer; with one, only its avatar is replaced, and only when a new one came.
  if (!call->contact()) {
    call->setContact(contactFor(accepted.recipientUsername.value_or(call->peer()), recipientAvatar));
  } else if (recipientAvatar) {
    call->setContact(call->contact()->copyWith(recipientAvatar));
  }
  const auto contact = call->contact();
  // Recorded as answered at acceptance, before any link exists.
  recordCall(call->peer(), true, contact ? contact->avatarPath : std::nullopt, contact);
  // Linking is entered before the offer starts, so the phase checks inside offer() pass.
  enterLinking(call);
  detach(offer(call));
}

// Caller side of the link: initialize the engine for this session as offerer, create the offer and
// send it, then wait for "webrtc-answer". After each await it stops quietly if the manager went or
// the call left linking, since it may have been cancelled or ended meanwhile. _linkOwned is set
// before the first await so end() closes the engine for this call whatever point it reached.
QCoro::Task<void> CallsManager::offer(QPointer<Call> call) {
  QPointer<CallsManager> self(this);
  const QString sessionId = call->sessionId();
  const QString peer = call->peer();
  // The lambda reads the QPointer by reference, so each check sees whether the call still exists
  // at that moment.
  const auto linking = [&call]() { return call && call->phase() == CallPhase::linking; };
  std::optional<QString> failure;
  call->_linkOwned = true;
  try {
    co_await _s.peer.initializePeerConnection(sessionId, peer, true);
    if (!self || !linking()) co_return;
    const QString sdp = co_await _s.peer.createOffer();
    if (!self || !linking()) co_return;
    _s.signaling->send(msg::webrtcOffer(sessionId, sdp, peer));
    // onWebrtcAnswer ignores any answer until this is set.
    call->_offerSent = true;
    playSound(QStringLiteral("accepted.wav"), false);
    touch();
  } catch (const std::exception& error) {
    failure = describe(error);
  }
  // A failure fails the link only if the call is still linking; a call that ended meanwhile is
  // left alone.
  if (failure && self && linking()) {
    TLOG(lcCalls, QStringLiteral("Error creating offer: ") + *failure);
    failLink(call, QStringLiteral("Failed to establish connection"));
  }
}

void CallsManager::onWebrtcAnswer(const Message& message) {
  // One answer per outgoing call: _descriptionTaken is set before the asynchronous apply, so a
  // duplicate arriving meanwhile is ignored. A missing sdp goes on as an empty string.
  const auto answer = msg::readWebrtcAnswer(message);
  Call* call = callFor(answer.sessionId);
  if (!call || !call->isOutgoing() || call->phase() != CallPhase::linking || !call->_offerSent ||
      call->_descriptionTaken) {
    TLOG(lcCalls, QStringLiteral("Ignoring webrtc-answer for: ") + orNull(answer.sessionId));
    return;
  }
  call->_descriptionTaken = true;
  detach(applyAnswer(call, answer.sdp.value_or(QString())));
}

// Sets the received answer as the remote description; once set, early candidates are replayed and
// the conversation begins, and a failure while still linking fails the link.
QCoro::Task<void> CallsManager::applyAnswer(QPointer<Call> call, QString sdp) {
  QPointer<CallsManager> self(this);
  std::optional<QString> failure;
  try {
    co_await _s.peer.setRemoteDescription(sdp, QString::fromLatin1(msg::kSdpTypeAnswer));
    if (!self || !call || call->phase() != CallPhase::linking) co_return;
    // Switches addCandidate from storing to adding at once; set before the replay so candidates
    // arriving from here on go straight to the engine.
    call->_descriptionSet = true;
    replayCandidates(call);
    enterConversation(call);
  } catch (const std::exception& error) {
    failure = describe(error);
  }
  if (failure && self && call && call->phase() == CallPhase::linking) {
    TLOG(lcCalls, QStringLiteral("Error handling WebRTC answer: ") + *failure);
    failLink(call, QStringLiteral("Error establishing connection"));
  }
}

// ---- Receiving ----

void CallsManager::onIncomingCall(const Message& message) {
  // Checks run in order: caller and session id present, not a repeat of a call already held, not
  // busy; then any ringing call is replaced and this one starts ringing.
  const auto incoming = msg::readIncomingCall(message);
  TLOG(lcCalls, QStringLiteral("=== Incoming Call Handler ==="));
  TLOG(lcCalls, QStringLiteral("Caller: ") + orNull(incoming.callerUsername));
  if (!incoming.callerUsername) return;
  // Without an identifier the call can be neither answered nor refused.
  if (!incoming.sessionId) {
    TLOG(lcCalls, QStringLiteral("Ignoring incoming call without session id"));
    return;
  }
  const QString caller = *incoming.callerUsername;
  const QString sessionId = *incoming.sessionId;
  // A repeat for a session already held, ringing or current, is dropped so it restarts neither the
  // tone nor the time-out.
  if (callFor(sessionId)) {
    TLOG(lcCalls, QStringLiteral("Ignoring a repeated incoming call: ") + sessionId);
    return;
  }
  if (busyForIncoming()) {
    TLOG(lcCalls, QStringLiteral("Already in a call, sending busy response"));
    // The busy reply and a short notice are all that happen; no Call object is made.
    _s.signaling->send(msg::busy(sessionId, caller));
    Q_EMIT notice(caller + QStringLiteral(" is trying to call"), NoticeKind::info, kShortNotice);
    return;
  }
  // The newer caller replaces the older one, without a busy reply.
  if (Call* older = _ringing) {
    TLOG(lcCalls, QStringLiteral("A newer call replaces the ringing one from ") + older->peer());
    end(older, CallEnd::replaced);
  }
  const auto avatar = msg::avatarAddress(incoming.callerAvatar, webBase());
  Call* call = newCall(CallDirection::incoming, sessionId, caller, contactFor(caller, avatar));
  call->_avatar = avatar;
  _ringing = call;
  // Brought to front before the tone starts and the time-out is armed.
  front();
  const int timeout = _s.config.callTimeout();
  TLOG(lcCalls, QStringLiteral("Incoming call timeout: %1 seconds").arg(timeout));
  playSound(QStringLiteral("ringing.mp3"), true);
  QPointer<Call> guard(call);
  // Unanswered time-out: the call is recorded as missed and ended, and no message goes to the
  // caller.
  call->arm(_s.clock, std::chrono::seconds(timeout), [this, guard]() {
    if (!guard) return;
    TLOG(lcCalls, QStringLiteral("Incoming call timeout reached"));
    TLOG(lcCalls, QStringLiteral("Call was not answered - timing out"));
    stopSound();
    recordCall(guard->peer(), false, guard->avatar(), guard->contact());
    end(guard, CallEnd::timedOut);
  });
  touch();
  Q_EMIT callStarted(call);
  // The history lookup starts only after the call is shown, and may refine its contact later.
  detach(lookUpCaller(call));
}

// An entry of the history keeps its contact, with the received photo when one came.
QCoro::Task<void> CallsManager::lookUpCaller(QPointer<Call> call) {
  // Exact, case-sensitive match on the username, unlike the case-insensitive lookup in callUser.
  const QString caller = call->peer();
  std::optional<AppContact> found;
  try {
    const auto entries = co_await _s.history.getHistory();
    for (const auto& entry : entries) {
      if (entry.username == caller) {
        found = entry.contact;
        break;
      }
    }
  } catch (const std::exception& error) {
    TLOG(lcCalls, QStringLiteral("Error reading call history: ") + describe(error));
  }
  // Nothing changes if the call ended during the lookup or no entry matched.
  if (!call || call->isEnded() || !found) co_return;
  // E.g. a stored contact with an older photo takes the avatar that came with "incoming-call".
  if (call->avatar()) found = found->copyWith(call->avatar());
  call->setContact(found);
  touch();
}

void CallsManager::accept() {
  // A detached call cannot be answered: it publishes no session id.
  Call* call = _ringing;
  if (!call || call->isDetached()) return;
  // Answering gives up a call being placed or another being answered.
  if (Call* other = _current) {
    TLOG(lcCalls, QStringLiteral("Giving up the call with ") + other->peer() + QStringLiteral(" to answer ") + call->peer());
    tellEnd(other);
    end(other, CallEnd::canceledHere);
  }
  // Moved from _ringing to _current before anything is sent, so state() and the bus already show
  // it as being set up.
  _ringing = nullptr;
  _current = call;
  front();
  TLOG(lcCalls, QStringLiteral("=== Accepting Call ==="));
  TLOG(lcCalls, QStringLiteral("Caller: ") + call->peer() + QStringLiteral(", contact: ") +
             (call->contact() ? call->contact()->name : QStringLiteral("null")) + QStringLiteral(", avatar: ") +
             orNull(call->avatar()));
  stopSound();
  _s.signaling->send(msg::acceptCall(call->sessionId(), _own, call->peer()));
  // Recorded as answered at acceptance, before the link is set up.
  recordCall(call->peer(), true, call->avatar(), call->contact());
  // From here the callee waits in linking for the caller's "webrtc-offer", under the setup bound.
  enterLinking(call);
}

// Sends a decline and ends the ringing call; unlike the time-out and cancel paths, nothing is
// written to the history here.
void CallsManager::decline() {
  Call* call = _ringing;
  if (!call || call->isDetached()) return;
  front();
  stopSound();
  _s.signaling->send(msg::declineCall(call->sessionId(), call->peer()));
  end(call, CallEnd::declinedHere);
}

void CallsManager::onWebrtcOffer(const Message& message) {
  // Three cases by session id: a held call takes the offer only if it is incoming, linking and has
  // no description yet, which rules out a call still ringing here; an offer for no held call while
  // another call is current is ignored; with no current call a new incoming call is made straight
  // in linking.
  const auto offer = msg::readWebrtcOffer(message);
  TLOG(lcCalls, QStringLiteral("** WebRTC offer handler 2 called with: ") + msg::toText(message));
  if (!offer.callerUsername) {
    TLOG(lcCalls, QStringLiteral("Error: No caller username found in WebRTC offer"));
    return;
  }
  if (!offer.sessionId) return;
  Call* call = callFor(offer.sessionId);
  if (call) {
    if (call->isOutgoing() || call->phase() != CallPhase::linking || call->_descriptionTaken) {
      TLOG(lcCalls, QStringLiteral("Ignoring a repeated or early offer for: ") + *offer.sessionId);
      return;
    }
  } else if (Call* current = _current) {
    TLOG(lcCalls, QStringLiteral("** WebRTC offer handler 2 received offer from: ") + *offer.sessionId +
               QStringLiteral(" but current session id is: ") + current->sessionId());
    return;
  } else {
    // With no current call, the offer is taken.
    call = newCall(CallDirection::incoming, *offer.sessionId, *offer.callerUsername,
                   contactFor(*offer.callerUsername, std::nullopt));
    _current = call;
    enterLinking(call);
    Q_EMIT callStarted(call);
  }
  call->_descriptionTaken = true;
  // The sdp type defaults to an offer when the message gives none.
  detach(answer(call, offer.sdp.value_or(QString()), offer.sdpType.value_or(QString::fromLatin1(msg::kSdpTypeOffer))));
}

// Callee side of the link: initialize the engine as answerer, set the received offer, create and
// send the answer, then replay early candidates and enter the conversation. After each await the
// same existence and phase checks as in offer() stop it quietly, and _linkOwned is set before the
// first await for the same reason.
QCoro::Task<void> CallsManager::answer(QPointer<Call> call, QString sdp, QString sdpType) {
  QPointer<CallsManager> self(this);
  const QString sessionId = call->sessionId();
  const QString caller = call->peer();
  const auto linking = [&call]() { return call && call->phase() == CallPhase::linking; };
  if (call->isResumed()) TLOG(lcCalls, QStringLiteral("Received WebRTC offer for pending call"));
  std::optional<QString> failure;
  call->_linkOwned = true;
  try {
    co_await _s.peer.initializePeerConnection(sessionId, caller, false);
    if (!self || !linking()) co_return;
    co_await _s.peer.setRemoteDescription(sdp, sdpType);
    if (!self || !linking()) co_return;
    const QString answerSdp = co_await _s.peer.createAnswer();
    if (!self || !linking()) co_return;
    _s.signaling->send(msg::webrtcAnswer(sessionId, answerSdp, caller));
    call->_descriptionSet = true;
    replayCandidates(call);
    enterConversation(call);
  } catch (const std::exception& error) {
    failure = describe(error);
  }
  if (failure && self && linking()) {
    TLOG(lcCalls, QStringLiteral("Error handling WebRTC offer: ") + *failure);
    failLink(call, QStringLiteral("Error establishing connection"));
  }
}

// The pending call of an earlier start: "accept-call" goes out right after this.
void CallsManager::resumePendingCall(QString sessionId, QString caller, std::optional<QString> avatar) {
  // A hand-over for a session already held, or while any call is current, is ignored; no busy or
  // decline goes out for it.
  if (callFor(sessionId)) return;
  if (Call* current = _current) {
    TLOG(lcCalls, QStringLiteral("Not resuming the pending call: a call with ") + current->peer() +
               QStringLiteral(" is under way"));
    return;
  }
  const auto address = msg::avatarAddress(avatar, webBase());
  Call* call = newCall(CallDirection::incoming, sessionId, caller, contactFor(caller, address));
  call->_avatar = address;
  // In the code here the flag only changes what enterConversation and answer() log.
  call->_resumed = true;
  _current = call;
  // The resumed call waits in linking for the caller's offer, like a call accepted here.
  enterLinking(call);
  TLOG(lcCalls, QStringLiteral("WebRTC handlers set up successfully"));
  Q_EMIT callStarted(call);
}

// ---- Candidates ----

void CallsManager::onIceCandidate(const Message& message) {
  // Candidates count for a held call once it is past placing and ringing, including one that is
  // ending; those for no held call are dropped.
  const auto received = msg::readIceCandidate(message);
  Call* call = callFor(received.sessionId);
  if (!call || call->phase() == CallPhase::ringing || call->phase() == CallPhase::placing) {
    TLOG(lcCalls, QStringLiteral("Ignoring ICE candidate for another call: ") + orNull(received.sessionId));
    return;
  }
  addCandidate(call, message);
}

void CallsManager::addCandidate(Call* call, const Message& message) {
  if (!call->_descriptionSet) {
    // Before the remote description every candidate is kept, in order: the peer session itself
    // would keep only the last one of each media section.
    TLOG(lcCalls, QStringLiteral("Received ICE candidate: ") + msg::readIceCandidate(message).candidateLine.value_or(QString()));
    TLOG(lcCalls, QStringLiteral("Storing ICE candidate for later"));
    // The whole message is stored and re-read at replay.
    call->_earlyCandidates.push_back(message);
    return;
  }
  // addIceCandidate logs its own failures and never throws.
  detach([](nlohmann::ordered_json candidate, WebRTCService& peer) -> QCoro::Task<void> {
    try {
      co_await peer.addIceCandidate(candidate);
      TLOG(lcCalls, QStringLiteral("Successfully added ICE candidate"));
    } catch (const std::exception& error) {
      TLOG(lcCalls, QStringLiteral("Error handling ICE candidate: ") + describe(error));
    }
  }(msg::readIceCandidate(message).candidate, _s.peer));
}

void CallsManager::replayCandidates(Call* call) {
  // std::exchange empties the store first, so a second replay for the same call adds nothing
  // twice; each stored candidate goes in its own detached task, started in arrival order.
  const auto stored = std::exchange(call->_earlyCandidates, {});
  TLOG(lcCalls, QStringLiteral("Processing %1 stored ICE candidates").arg(stored.size()));
  for (const auto& candidate : stored) {
    detach([](nlohmann::ordered_json candidate, WebRTCService& peer) -> QCoro::Task<void> {
      try {
        co_await peer.addIceCandidate(candidate);
      } catch (const std::exception& error) {
        TLOG(lcCalls, QStringLiteral("Error adding stored ICE candidate: ") + describe(error));
      }
    }(msg::readIceCandidate(candidate).candidate, _s.peer));
  }
}

// ---- The link ----

void CallsManager::linkStateChanged(PeerConnectionState state) {
  Call* call = _current;
  // Ignored unless the current call owns the engine and the engine's session is that call's, so
  // events from an older session never touch a newer call.
  if (!call || !call->_linkOwned || _s.peer.sessionId() != call->sessionId()) return;
  // Connected marks the link up; disconnected, failed or closed marks it lost; any other state
  // changes nothing.
  if (state == PeerConnectionState::Connected) {
    linkUp(call);
  } else if (state == PeerConnectionState::Disconnected || state == PeerConnectionState::Failed ||
             state == PeerConnectionState::Closed) {
    linkLost(call);
  }
}

void CallsManager::iceStateChanged(IceConnectionState state) {
  Call* call = _current;
  if (!call || !call->_linkOwned || _s.peer.sessionId() != call->sessionId()) return;
  // Connected and Completed both count as up; both streams feed the same linkUp and linkLost, so
  // whichever reports first acts.
  if (state == IceConnectionState::Connected || state == IceConnectionState::Completed) {
    linkUp(call);
  } else if (state == IceConnectionState::Disconnected || state == IceConnectionState::Failed ||
             state == IceConnectionState::Closed) {
    linkLost(call);
  }
}

// Marks the link up in any phase, so enterConversation can see that it came up during linking. In
// conversation it cancels the call's bound timer if one runs or if the link had been lost.
void CallsManager::linkUp(Call* call) {
  const bool lost = call->_linkLost;
  call->_linkUp = true;
  call->_linkLost = false;
  if (call->phase() == CallPhase::inConversation && (call->_bound.isActive() || lost)) call->_bound.cancel();
}

// The conversation's own loss handling ends the call first; this is the bound when nothing does.
void CallsManager::linkLost(Call* call) {
  // Arms once per loss and only in conversation: a second loss report changes nothing, while a
  // linkUp in between clears the flag so a later loss arms again.
  if (call->phase() != CallPhase::inConversation || call->_linkLost) return;
  call->_linkLost = true;
  QPointer<Call> guard(call);
  call->arm(_s.clock, kEndingBound, [this, guard]() {
    if (!guard || guard->phase() != CallPhase::inConversation) return;
    TLOG(lcCalls, QStringLiteral("Connection lost, ending the call with ") + guard->peer());
    end(guard, CallEnd::connectionLost);
  });
}

// ---- Outcomes ----

void CallsManager::onCallRejected(const Message& message) {
  // The sound stops before the call is matched, so even a rejection for another call silences the
  // current tone; only an outgoing call not yet in conversation ends.
  stopSound();
  Call* call = callFor(msg::readCallFailure(message).sessionId);
  if (!call || !call->isOutgoing() || !before(call->phase(), CallPhase::inConversation)) return;
  playSound(QStringLiteral("decline.wav"), false);
  Q_EMIT notice(QStringLiteral("Call was rejected"), NoticeKind::info, kNotice);
  end(call, CallEnd::declinedByPeer);
}

void CallsManager::onTargetBusy(const Message& message) {
  stopSound();
  const auto failure = msg::readCallFailure(message);
  Call* call = callFor(failure.sessionId);
  if (!call || !call->isOutgoing() || !before(call->phase(), CallPhase::inConversation)) return;
  playSound(QStringLiteral("decline.wav"), false);
  // The notice names the user the server reports busy, falling back to the peer.
  Q_EMIT notice(failure.targetUsername.value_or(call->peer()) + QStringLiteral(" is busy"), NoticeKind::busy, kNotice);
  end(call, CallEnd::busy);
}

void CallsManager::onRecipientOffline(const Message& message) {
  TLOG(lcCalls, QStringLiteral("*** Recipient offline, data: ") + msg::toText(message));
  stopSound();
  const auto failure = msg::readCallFailure(message);
  Call* call = callFor(failure.sessionId);
  if (!call || !call->isOutgoing() || !before(call->phase(), CallPhase::inConversation)) return;
  playSound(QStringLiteral("notonline.wav"), false);
  // The server's own text is shown when the message carries one.
  Q_EMIT notice(failure.message.value_or(QStringLiteral("Recipient is offline")), NoticeKind::failure, kNotice);
  end(call, CallEnd::offline);
}

void CallsManager::onUserNotRegistered(const Message& message) {
  TLOG(lcCalls, QStringLiteral("*** User not registered, data: ") + msg::toText(message));
  stopSound();
  const auto failure = msg::readCallFailure(message);
  Call* call = callFor(failure.sessionId);
  if (!call || !call->isOutgoing() || !before(call->phase(), CallPhase::inConversation)) return;
  playSound(QStringLiteral("notonline.wav"), false);
  const QString name = failure.recipientUsername.value_or(call->peer());
  // Ended before userNotFound is emitted, so its listeners find no current call.
  end(call, CallEnd::notRegistered);
  Q_EMIT userNotFound(name);
}

// Acted on whatever its identifier: it ends the call being placed or set up. A ringing call keeps
// ringing without its identifier until its time-out; a conversation carries on over its link.
void CallsManager::onError(const Message& message) {
  const auto text = msg::readErrorMessage(message);
  stopSound();
  // The not-online tone plays only when the text contains "not online"; any other error just stops
  // the sound.
  if (text && text->contains(QStringLiteral("not online"))) playSound(QStringLiteral("notonline.wav"), false);
  Q_EMIT notice(text.value_or(QStringLiteral("An error occurred")), NoticeKind::failure, kNotice);
  // A call ringing here with nothing current is marked detached rather than ended: accept() and
  // decline() refuse it and the bus drops its session id.
  if (Call* ringing = _ringing; ringing && !_current) ringing->_detached = true;
  if (Call* call = _current; call && before(call->phase(), CallPhase::inConversation)) {
    // An accepted call is held by the other side too: it is told.
    if (call->phase() == CallPhase::linking) _s.signaling->send(msg::hangup(call->sessionId(), _own, call->peer()));
    end(call, CallEnd::serverError);
  }
  // Runs even when no call ended, so the detached flag reaches the bus.
  touch();
}

void CallsManager::onCallCanceled(const Message& message) {
  stopSound();
  const auto sessionId = sessionOf(message);
  Call* ringing = _ringing;
  Call* current = _current;
  // Without an identifier it concerns whatever rings here and whatever is being placed.
  const bool forRinging = ringing && (!sessionId || ringing->sessionId() == *sessionId);
  const bool forCurrent = current && (!sessionId || current->sessionId() == *sessionId);
  if (forRinging) {
    recordCall(ringing->peer(), false, ringing->avatar(), std::nullopt);
    end(ringing, CallEnd::canceledByCaller);
  }
  if (!forCurrent) return;
  // An outgoing current call not yet in conversation answers with a cancel of its own, with no
  // time-out flag, and ends; one in conversation or ending carries on.
  if (current->isOutgoing()) {
    if (!before(current->phase(), CallPhase::inConversation)) return;
    _s.signaling->send(msg::cancelCall(_own, current->sessionId(), current->peer(), std::nullopt));
    end(current, CallEnd::callEnded);
  } else if (!sessionId || current->phase() != CallPhase::ending) {
    // The caller gave up after this side accepted: nothing more will come for this call.
    if (sessionId) end(current, CallEnd::canceledByCaller);
  }
}

void CallsManager::onCallAlreadyAnswered(const Message& message) {
  stopSound();
  const auto sessionId = sessionOf(message);
  // Without an id it applies to the call ringing here; only incoming calls not yet in conversation
  // end.
  Call* call = sessionId ? callFor(sessionId) : _ringing.data();
  if (!call || call->isOutgoing() || !before(call->phase(), CallPhase::inConversation)) return;
  Q_EMIT notice(QStringLiteral("Call was already answered elsewhere"), NoticeKind::info, kShortNotice);
  end(call, CallEnd::alreadyAnswered);
}

void CallsManager::onCallAnsweredElsewhere(const Message& message) {
  stopSound();
  TLOG(lcCalls, QStringLiteral("Call was answered on another device"));
  const auto sessionId = sessionOf(message);
  // The calls are collected as QPointers before any is ended, since each end() changes _ringing
  // and _current; without an id they are the ringing call and an outgoing current one.
  std::vector<QPointer<Call>> affected;
  if (sessionId) {
    if (Call* call = callFor(sessionId)) affected.emplace_back(call);
  } else {
    if (_ringing) affected.emplace_back(_ringing);
    if (_current && _current->isOutgoing()) affected.emplace_back(_current);
  }
  for (const auto& call : affected) {
    if (call && before(call->phase(), CallPhase::inConversation)) end(call, CallEnd::answeredElsewhere);
  }
  // The notice shows even when no call matched.
  Q_EMIT notice(QStringLiteral("Call was answered on another device"), NoticeKind::info, kShortNotice);
}

void CallsManager::onCallEnded(const Message& message) {
  TLOG(lcCalls, QStringLiteral("=== Call Ended Handler ==="));
  const auto ended = msg::readCallEnded(message);
  const auto sessionId = sessionOf(message);
  // The peer for the history comes from the matched call, else from the message, so an entry is
  // written whenever a peer is known, even for no held call.
  Call* call = sessionId ? callFor(sessionId) : _current.data();
  const auto peer = call ? std::optional<QString>(call->peer()) : ended.peerUsername;
  const auto avatar = msg::avatarAddress(ended.peerAvatar, webBase());
  if (peer) recordCall(*peer, true, avatar, std::nullopt);
  // A conversation gets a grace period with its link closed; any other held call not already
  // ending ends now, and the notice shows even when nothing matched.
  if (call && call->phase() == CallPhase::inConversation) {
    linkGone(call, CallEnd::callEnded);
    return;
  }
  if (call && call->phase() != CallPhase::ending) end(call, CallEnd::callEnded);
  Q_EMIT notice(QStringLiteral("Call ended"), NoticeKind::info, kNotice);
}

void CallsManager::onUserDisconnected(const Message& message) {
  const auto username = msg::readDisconnectedUser(message);
  const auto sessionId = sessionOf(message);
  Call* call = _current;
  // Only the current call with the disconnected user counts, and a session id, when given, must be
  // its own.
  if (!username || !call || call->peer() != *username) return;
  if (sessionId && *sessionId != call->sessionId()) return;
  // Before the acceptance the server follows up with the call's own outcome.
  if (call->phase() != CallPhase::linking && call->phase() != CallPhase::inConversation) return;
  Q_EMIT notice(QStringLiteral("Peer disconnected"), NoticeKind::info, kNotice);
  if (call->phase() == CallPhase::inConversation) {
    linkGone(call, CallEnd::peerDisconnected);
  } else {
    end(call, CallEnd::peerDisconnected);
  }
}

// The conversation stays a moment with its notice, its link closed, then ends.
void CallsManager::linkGone(Call* call, CallEnd reason) {
  // Closes the engine only if it still serves this call; the call stays in conversation until
  // kLinkGoneGrace runs out, so its screen keeps showing it meanwhile.
  if (call->_linkOwned && _s.peer.sessionId() == call->sessionId()) detach(_s.peer.close());
  call->_linkOwned = false;
  QPointer<Call> guard(call);
  call->arm(_s.clock, kLinkGoneGrace, [this, guard, reason]() {
    if (guard) end(guard, reason);
  });
}

void CallsManager::onHangup(const Message& message) {
  const auto sessionId = sessionOf(message);
  // Only the current call, linking or in conversation, is hung up by the peer; a hangup naming the
  // ringing call or an ended one is ignored.
  Call* call = sessionId ? callFor(sessionId) : _current.data();
  if (!call || call != _current || (call->phase() != CallPhase::linking && call->phase() != CallPhase::inConversation)) {
    TLOG(lcCalls, QStringLiteral("Ignoring hangup for another call: ") + orNull(sessionId));
    return;
  }
  QPointer<Call> guard(call);
  // Ending is entered at once, so hangUp() and conversationClosed() send no hangup back; the bound
  // ends the call if the tone never finishes.
  call->setPhase(CallPhase::ending);
  call->arm(_s.clock, kEndingBound, [this, guard]() {
    if (guard) end(guard, CallEnd::hungUpByPeer);
  });
  detach(playHangup(call));
}

// Stops the current sound, waits briefly, plays the finished tone once and ends the call; after
// each await it stops if the call was ended meanwhile, by the bound or by anything else.
QCoro::Task<void> CallsManager::playHangup(QPointer<Call> call) {
  QPointer<CallsManager> self(this);
  co_await _s.sound.stopSound();
  if (!self || !call || call->isEnded()) co_return;
  co_await delay(_s.clock, kHangupToneDelay);
  if (!self || !call || call->isEnded()) co_return;
  SoundPlayOptions once;
  co_await _s.sound.playSound(QStringLiteral("finished.wav"), once);
  if (!self || !call || call->isEnded()) co_return;
  Q_EMIT historyChanged();
  end(call, CallEnd::hungUpByPeer);
}

// The user's hang-up: an outgoing call not yet in conversation is cancelled instead; otherwise a
// conversation is recorded as answered, a hangup goes out unless the peer already hung up, and the
// call ends.
void CallsManager::hangUp() {
  Call* call = _current;
  if (!call) return;
  if (call->isOutgoing() && before(call->phase(), CallPhase::inConversation)) {
    cancel();
    return;
  }
  stopSound();
  if (call->phase() == CallPhase::inConversation) recordCall(call->peer(), true, std::nullopt, std::nullopt);
  if (call->phase() != CallPhase::ending) _s.signaling->send(msg::hangup(call->sessionId(), _own, call->peer()));
  end(call, CallEnd::hungUpHere);
}

void CallsManager::conversationEnded(Call* call, CallEnd reason) {
  // Acts only for the current live call and, unlike conversationClosed, sends nothing to the peer.
  if (!call || call != _current || call->isEnded()) return;
  TLOG(lcCalls, QStringLiteral("Returning to home screen"));
  end(call, reason);
}

void CallsManager::conversationClosed(Call* call) {
  if (!call || call != _current || call->isEnded()) return;
  // Nothing may stay behind its screen: the other side is told and the link closed.
  TLOG(lcCalls, QStringLiteral("The conversation with ") + call->peer() + QStringLiteral(" was closed"));
  // No hangup when the peer's own hangup already put the call in ending.
  if (call->phase() != CallPhase::ending) _s.signaling->send(msg::hangup(call->sessionId(), _own, call->peer()));
  end(call, CallEnd::hungUpHere);
}

// ---- Push notices and callback requests ----

void CallsManager::onPush(const Message& message) {
  Call* call = _current;
  // Pushes are dropped while a call is placed or once one is in conversation; an incoming call
  // still linking, or a call ringing here, does not block them.
  if (call && (call->isOutgoing() || !before(call->phase(), CallPhase::inConversation))) {
    TLOG(lcCalls, QStringLiteral("Ignoring push notification - call in progress"));
    return;
  }
  // A payload that is missing or not an object is dropped before anything is read.
  if (!message.contains(msg::key::kPayload) || !message[msg::key::kPayload].is_object()) return;
  const auto push = msg::readPush(message);
  const QString type = push.payloadType.value_or(QString());
  // A call payload needs a username; an info payload needs both a title and a body; other types
  // are only logged.
  if (type == QLatin1String(msg::kPushPayloadCall) && push.username) {
    receiveCallbackRequest(*push.username, push.avatar, push.body);
  } else if (type == QLatin1String(msg::kPushPayloadInfo)) {
    if (!push.title || !push.body) return;
    front();
    playSound(QStringLiteral("attention.wav"), false);
    Q_EMIT infoReceived(*push.title, *push.body);
  } else {
    TLOG(lcCalls, QStringLiteral("Ignoring push of type: ") + type);
  }
}

void CallsManager::receiveCallbackRequest(QString username, std::optional<QString> avatarReference,
                                          std::optional<QString> body) {
  // The avatar reference is resolved against the web base before the contact is built.
  const AppContact contact = contactFor(username, msg::avatarAddress(avatarReference, webBase()));
  front();
  playSound(QStringLiteral("attention.wav"), false);
  Q_EMIT callbackRequestReceived(username, contact, body);
}

void CallsManager::sendCallbackRequest(QString username, QString message) {
  // The success notice appears before the request is sent; a failure later adds a failure notice,
  // and with no request function nothing is sent at all.
  Q_EMIT notice(QStringLiteral("Callback request sent"), NoticeKind::success, kNotice);
  QPointer<CallsManager> self(this);
  detach([](QPointer<CallsManager> self, std::function<QCoro::Task<void>(QString, QString, QString)> request,
            QString own, QString username, QString message) -> QCoro::Task<void> {
    if (!request) co_return;
    std::optional<QString> failure;
    try {
      // The title is the own name with " wants a callback", e.g. "ann wants a callback".
      co_await request(message, username, own + QStringLiteral(" wants a callback"));
    } catch (const std::exception& error) {
      failure = describe(error);
    }
    if (failure && self) {
      Q_EMIT self->notice(QStringLiteral("Failed to send callback request: ") + *failure, NoticeKind::failure, kNotice);
    }
  }(self, _s.requestCallback, _own, username, message));
}

// ---- Connection monitor and life cycle ----

void CallsManager::startConnectionMonitoring() {
  // _lastConnected starts false, so reconnect is asked only when a connection seen up is later
  // seen down, once per drop rather than on every tick.
  _monitorTimer.cancel();
  _lastConnected = false;
  _monitorTimer = _s.clock.periodic(kMonitorInterval, this, [this]() {
    const bool connected = _s.signaling->isConnected();
    if (connected == _lastConnected) return;
    _lastConnected = connected;
    if (!connected) {
      TLOG(lcCalls, QStringLiteral("Connection lost - attempting to restore..."));
      _s.signaling->reconnect();
    }
  });
}

// Only asks for a history refresh; held calls are left as they are.
void CallsManager::appResumed() {
  TLOG(lcCalls, QStringLiteral("App resumed, refreshing history"));
  Q_EMIT historyChanged();
}

}  // namespace tavrello
