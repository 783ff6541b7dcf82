#pragma once

#include "core/models/app_contact.h"
#include "core/services/signaling_messages.h"
#include "platform/clock.h"

#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace tavrello {

enum class CallDirection { outgoing, incoming };

// The phases of one call. Every phase short of `ended` has a bound on the clock: placing (the
// attempts), ringing (the call time-out), linking (CallsManager::kLinkSetupBound), the
// conversation (the link must come up within kLinkUpBound, then the connection-loss path),
// ending (kEndingBound).
enum class CallPhase {
  placing,         // "call" repeated until "call-initiated"
  ringing,         // ringing at the callee (outgoing) or here (incoming)
  linking,         // accepted: offer and answer under way
  inConversation,  // the conversation is open
  ending,          // the other side hung up: the end tone plays out
  ended,
};
QString toString(CallPhase phase);

// Why a call ended. toString() gives the names front ends report.
enum class CallEnd {
  hungUpHere,         // this side ended the conversation
  hungUpByPeer,       // "hangup" from the other side
  canceledHere,       // this side gave up before the answer
  canceledByCaller,   // the caller gave up while it rang here, or after it was accepted
  declinedHere,       // refused here
  declinedByPeer,     // "call-rejected"
  busy,               // "target-busy"
  offline,            // "recipient-offline"
  notRegistered,      // "user-not-registered"
  timedOut,           // nobody answered within the call time-out (either direction)
  answeredElsewhere,  // another device of this user took it
  alreadyAnswered,    // another device of this user had taken it already
  replaced,           // a newer incoming call rang instead
  failed,             // placing, offer, answer or link set-up failed
  connectionLost,     // the link went down during the conversation
  peerDisconnected,   // the other party left signaling
  callEnded,          // "call-ended"
  serverError,        // "error"
  loggedOut,          // the user logged out (or the manager went)
};
QString toString(CallEnd reason);

// One call, from placing or ringing to its end: who, which call identifier, its phase, its
// timers and the candidates that came before its link existed. CallsManager creates and drives
// it; screens and front ends observe its signals. An ended call is deleted on the next turn of
// the event loop: hold it in a QPointer.
class Call : public QObject {
  Q_OBJECT

 public:
  Call(CallDirection direction, QString sessionId, QString peer, std::optional<AppContact> contact,
       QObject* parent = nullptr);
  ~Call() override;

  CallDirection direction() const { return _direction; }
  bool isOutgoing() const { return _direction == CallDirection::outgoing; }
  const QString& sessionId() const { return _sessionId; }
  // The other party.
  const QString& peer() const { return _peer; }
  const std::optional<AppContact>& contact() const { return _contact; }
  // The caller's avatar address as it came with the call (incoming only).
  const std::optional<QString>& avatar() const { return _avatar; }
  CallPhase phase() const { return _phase; }
  bool isEnded() const { return _phase == CallPhase::ended; }
  const std::optional<CallEnd>& endReason() const { return _endReason; }
  // Resumed from the pending call of an earlier start: its conversation replaces the screens.
  bool isResumed() const { return _resumed; }
  // An "error" took the ringing call's identifier away: accept and decline do nothing until its
  // ring time-out clears it.
  bool isDetached() const { return _detached; }
  // The peer connection reports the link up.
  bool isLinkUp() const { return _linkUp; }
  // Timers of this call still armed (none once it has ended).
  int activeTimers() const;

 Q_SIGNALS:
  void phaseChanged(tavrello::CallPhase phase);
  void contactChanged();
  // Once, as the last signal of the call.
  void ended(tavrello::CallEnd reason);

 private:
  friend class CallsManager;

  void setPhase(CallPhase phase);
  void setContact(std::optional<AppContact> contact);
  // Arms the bound of the current phase; a later phase replaces it.
  void arm(Clock& clock, Milliseconds limit, std::function<void()> onExpiry);
  void finish(CallEnd reason);

  CallDirection _direction;
  QString _sessionId;
  QString _peer;
  std::optional<AppContact> _contact;
  std::optional<QString> _avatar;
  CallPhase _phase;
  std::optional<CallEnd> _endReason;
  bool _resumed = false;
  bool _detached = false;
  bool _linkUp = false;
  bool _initiated = false;      // "call-initiated" came back
  bool _offerSent = false;      // caller: the offer went out
  bool _descriptionTaken = false;  // an offer (callee) or answer (caller) is being applied
  bool _descriptionSet = false;    // the remote description is on the link: candidates go straight to it
  bool _linkLost = false;          // the link went down during the conversation
  bool _linkOwned = false;      // the peer session was set up for this call
  bool _wasInConversation = false;
  int _attempt = 0;
  TimerHandle _bound;
  TimerHandle _attemptTimer;
  std::vector<signaling::Message> _earlyCandidates;
};

}  // namespace tavrello
