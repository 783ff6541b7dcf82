#pragma once

#include "core/calls/call_view.h"
#include "core/models/app_contact.h"
#include "core/services/signaling_messages.h"
#include "platform/clock.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tavrello {

class ConfigService;
class EventBusService;
class HistoryService;
class SoundService;
class WebRTCService;
class WebSocketService;

// The phases of one call as this client sees it.
enum class CallState {
  idle,
  placing,       // "call" repeated until "call-initiated"
  ringingOut,    // calling tone, call timer
  ringingIn,     // incoming overlay, ringing tone, call timer
  settingUpLink, // offer/answer under way (caller after "call-accepted", callee after accepting)
  inConversation,
  ending,        // a "hangup" is being played out
};
QString toString(CallState state);

// How a call that never reached (or left) the conversation came to an end, for front ends that
// report it in their own terms (the screens show the notice instead).
enum class CallOutcome {
  declined,       // the callee refused
  busy,           // the callee is in another call
  offline,        // the callee is not reachable now
  notRegistered,  // no such user
  timedOut,       // nobody answered within the call time-out (either direction)
  canceled,       // the caller gave up while it rang here
  failed,         // any error on the way
};
QString toString(CallOutcome outcome);

// Everything a call controller talks to. The backend calls are functions so that tests and
// terminal front ends can supply their own.
struct CallControllerServices {
  WebSocketService& signaling;
  WebRTCService& peer;
  EventBusService& bus;
  SoundService& sound;
  HistoryService& history;
  ConfigService& config;
  Clock& clock;
  // `log` of the backend client (never fails its caller).
  std::function<QCoro::Task<void>(QString)> remoteLog;
  // `requestCallback` of the backend client: (message, recipient, title); throws on failure.
  std::function<QCoro::Task<void>(QString, QString, QString)> requestCallback;

  static CallControllerServices instances();
};

// One owner for a call: placing, ringing, accepting, declining, cancelling, the offer and answer,
// entering and leaving the conversation, and every outcome message. It is the only writer of the
// event bus's call fields. The home screen owns it; the view is told what to show.
class CallController : public QObject {
  Q_OBJECT

 public:
  // Signaling types whose handlers this controller registers (all but "push").
  static const std::vector<QString>& handledMessageTypes();

  CallController(QString ownUsername, CallView& view, CallControllerServices services, QObject* parent = nullptr);
  ~CallController() override;

  // Registers the signaling handlers and starts the connection monitor (the screen's start-up).
  void start();
  // The screen goes: handlers removed, timers cancelled, sound stopped. Nothing acts afterwards.
  void dispose();

  CallState state() const { return _state; }
  const std::optional<QString>& incomingCaller() const { return _incomingCaller; }
  const std::optional<QString>& incomingCallerAvatar() const { return _incomingCallerAvatar; }
  const std::optional<QString>& currentPeer() const { return _currentPeer; }
  bool inConversation() const { return _inConversation; }
  const QString& ownUsername() const { return _ownUsername; }

  // ---- Actions of the screen ----
  // The call button with the peer input's text.
  void startCall(const QString& peerInput);
  // A call to a history entry or a callback event (no self test).
  void callUser(const QString& username, std::optional<AppContact> contact);
  void cancelCall(bool timeout = false);
  void acceptCall();
  void declineCall();
  // The conversation screen ended the call.
  void returnToHome();
  // The conversation screen's route was removed.
  void conversationClosed();
  // The pending-call path's end of a call.
  void handleCallEnded();
  void showCallbackRequestDialog(const QString& username, std::optional<AppContact> contact,
                                 std::optional<QString> title = std::nullopt);
  // The application came back to the foreground.
  void appResumed();

 Q_SIGNALS:
  void stateChanged(tavrello::CallState state);
  // A call ended before or while setting up its conversation; the view has shown the outcome.
  void outcome(tavrello::CallOutcome outcome);

 private:
  using Message = signaling::Message;

  void transition(CallState to);
  bool shown() const { return _view != nullptr; }
  void addHandler(const char* type, void (CallController::*handler)(const Message&));

  QCoro::Task<void> _actualStartCall(QString callee, std::optional<AppContact> contact);
  void startCallTimerOutgoing(QString party, QString sessionId);
  void startCallTimerIncoming(QString caller, std::optional<AppContact> contact, std::optional<QString> avatar);
  void _handleDataChannelOpen();
  void _navigateToChatScreen();
  void _handleError(const QString& text);
  void handleIncomingCallState(const QString& caller, const QString& sessionId);
  void recordCall(QString username, bool answered, std::optional<QString> avatar, std::optional<AppContact> contact);
  void playSound(const QString& name, bool loop);
  void stopSound();
  void closePeer();
  void sendCallbackRequest(QString username, QString message);
  void receiveCallbackRequest(QString username, std::optional<QString> avatar, std::optional<QString> body);
  QString webBase() const;

  // Handlers, in the order they are registered.
  void onIncomingCall(const Message& message);
  void onCallInitiated(const Message& message);
  void onCallAnsweredElsewhere(const Message& message);
  void onCallAccepted(const Message& message);
  void onWebrtcOffer(const Message& message);
  void onWebrtcAnswer(const Message& message);
  void onIceCandidate(const Message& message);
  void onCallRejected(const Message& message);
  void onTargetBusy(const Message& message);
  void onRecipientOffline(const Message& message);
  void onUserNotRegistered(const Message& message);
  void onCallEnded(const Message& message);
  void onUserDisconnected(const Message& message);
  void onError(const Message& message);
  void onHangup(const Message& message);
  void onPush(const Message& message);
  void onCallAlreadyAnswered(const Message& message);
  void onCallCanceled(const Message& message);

  QCoro::Task<void> offerAfterAccept(QString sessionId, QString peer);
  QCoro::Task<void> applyAnswer(QString sdp);
  QCoro::Task<void> answerOffer(QString sessionId, QString caller, QString sdp);
  QCoro::Task<void> playHangup();
  QCoro::Task<void> acceptNow();
  // True when `sessionId` names the current call.
  bool isCurrentCall(const std::optional<QString>& sessionId) const;

  void _startConnectionMonitoring();

  QString _ownUsername;
  CallView* _view;
  CallControllerServices _services;

  CallState _state = CallState::idle;
  std::optional<QString> _incomingCaller;
  std::optional<QString> _incomingCallerAvatar;
  std::optional<QString> _currentPeer;
  bool _inConversation = false;
  TimerHandle _callTimer;
  TimerHandle _monitorTimer;
  bool _lastConnected = false;
  std::vector<std::pair<QString, int>> _handlerIds;
  bool _started = false;
  std::optional<int> _callEndedListener;
};

}  // namespace tavrello
