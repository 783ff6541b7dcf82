/*
 * Holds the state of one call and converts the call enums into the text used in logs and reports.
 * Only CallsManager, as a friend, changes it through setPhase, setContact, arm and finish. `ended`
 * is final: setPhase ignores every change after it, and finish runs only once. finish cancels both
 * timers and drops the early candidates, then emits phaseChanged followed by ended.
 */
#include "core/calls/call.h"

namespace tavrello {

QString toString(CallPhase phase) {
  switch (phase) {
    case CallPhase::placing: return QStringLiteral("placing");
    case CallPhase::ringing: return QStringLiteral("ringing");
    case CallPhase::linking: return QStringLiteral("setting up the link");
    case CallPhase::inConversation: return QStringLiteral("in conversation");
    case CallPhase::ending: return QStringLiteral("ending");
    case CallPhase::ended: return QStringLiteral("ended");
  }
  // This is reached only by a value outside the enum, which gets an empty string.
  return QString();
}

QString toString(CallEnd reason) {
  switch (reason) {
    case CallEnd::hungUpHere: return QStringLiteral("hangup-local");
    case CallEnd::hungUpByPeer: return QStringLiteral("hangup-remote");
    case CallEnd::canceledHere: return QStringLiteral("canceled-here");
    case CallEnd::canceledByCaller: return QStringLiteral("canceled");
    case CallEnd::declinedHere: return QStringLiteral("declined");
    // declinedHere and declinedByPeer give the same text, as do failed and serverError, so the
    // text alone cannot tell these pairs apart.
    case CallEnd::declinedByPeer: return QStringLiteral("declined");
    case CallEnd::busy: return QStringLiteral("busy");
    case CallEnd::offline: return QStringLiteral("offline");
    case CallEnd::notRegistered: return QStringLiteral("not-registered");
    case CallEnd::timedOut: return QStringLiteral("timeout");
    case CallEnd::answeredElsewhere: return QStringLiteral("answered-elsewhere");
    case CallEnd::alreadyAnswered: return QStringLiteral("already-answered");
    case CallEnd::replaced: return QStringLiteral("replaced");
    case CallEnd::failed: return QStringLiteral("error");
    case CallEnd::connectionLost: return QStringLiteral("connection-lost");
    case CallEnd::peerDisconnected: return QStringLiteral("peer-disconnected");
    case CallEnd::callEnded: return QStringLiteral("call-ended");
    case CallEnd::serverError: return QStringLiteral("error");
    case CallEnd::loggedOut: return QStringLiteral("logged-out");
  }
  return QString();
}

Call::Call(CallDirection direction, QString sessionId, QString peer, std::optional<AppContact> contact, QObject* parent)
    : QObject(parent),
      _direction(direction),
      _sessionId(std::move(sessionId)),
      _peer(std::move(peer)),
      _contact(std::move(contact)),
      _phase(direction == CallDirection::outgoing ? CallPhase::placing : CallPhase::ringing) {}

Call::~Call() {
  // Both timers are cancelled so that their callbacks can never run on a deleted call.
  _bound.cancel();
  _attemptTimer.cancel();
}

// The count is between 0 and 2, one for each of _bound and _attemptTimer.
int Call::activeTimers() const { return int(_bound.isActive()) + int(_attemptTimer.isActive()); }

void Call::setPhase(CallPhase phase) {
  // Repeating the current phase emits nothing. Ending a call must go through finish, so that its
  // reason is set and the ended signal is sent.
  if (phase == _phase || _phase == CallPhase::ended) return;
  _phase = phase;
  // This flag is never reset, so it still says whether the call reached the conversation after the
  // call has ended.
  if (phase == CallPhase::inConversation) _wasInConversation = true;
  Q_EMIT phaseChanged(phase);
}

void Call::setContact(std::optional<AppContact> contact) {
  _contact = std::move(contact);
  Q_EMIT contactChanged();
}

void Call::arm(Clock& clock, Milliseconds limit, std::function<void()> onExpiry) {
  // Only one bound is armed at a time: arming a new one cancels the previous one first.
  _bound.cancel();
  _bound = clock.singleShot(limit, this, std::move(onExpiry));
}

void Call::finish(CallEnd reason) {
  if (_phase == CallPhase::ended) return;
  _bound.cancel();
  _attemptTimer.cancel();
  // Candidates held for a link that will never exist are dropped with the call.
  _earlyCandidates.clear();
  _endReason = reason;
  _phase = CallPhase::ended;
  Q_EMIT phaseChanged(CallPhase::ended);
  Q_EMIT ended(reason);
}

}  // namespace tavrello
