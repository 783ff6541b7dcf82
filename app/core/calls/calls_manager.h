#pragma once

#include "core/calls/call.h"
#include "core/calls/call_signaling.h"
#include "core/models/app_contact.h"
#include "core/shell/navigator_handle.h"
#include "platform/clock.h"
#include "platform/peer_connection.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavrello {

class ConfigService;
class EventBusService;
class HistoryService;
class SoundService;
class WebRTCService;

// This client's calls summed up in one word, for front ends and logs.
enum class CallState {
  idle,
  placing,         // the current call is being placed
  ringingOut,      // it rings at the callee
  ringingIn,       // no current call; one rings here
  settingUpLink,   // accepted, offer and answer under way
  inConversation,
  ending,
};
QString toString(CallState state);

// What the home screen shows over itself. Equal values mean an equal picture.
struct CallOverlays {
  std::optional<QString> incoming;      // the ringing caller's notification
  std::optional<QString> outgoing;      // the callee's card with its hang-up button
  bool searching = false;               // "Searching for <name>..."
  std::optional<QString> conversation;  // the conversation screen with this peer
  friend bool operator==(const CallOverlays&, const CallOverlays&) = default;
};
QString toString(const CallOverlays& overlays);

// Everything call control talks to. The backend calls are functions so that tests and terminal
// front ends can supply their own.
struct CallsServices {
  std::shared_ptr<CallSignaling> signaling;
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
  // Raises the program's window; may be empty.
  std::function<void()> bringToFront;
  // Gives the memory freed by a finished call back to the system; may be empty.
  std::function<void()> releaseMemory;

  static CallsServices instances();
};

// The calls of the logged-in user. The shell creates it at login and destroys it at logout; no
// screen owns it. It registers the signaling handlers once, routes every message by its call
// identifier to its Call, holds the current call and at most one ringing incoming call, decides
// busy replies, and is the only writer of the event bus's call fields. Screens and front ends
// observe its signals and the calls' signals and use its actions.
class CallsManager : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPlacingAttempts = 10;
  static constexpr Milliseconds kAttemptWait{1000};
  // Accepted to conversation: two relayed messages, the engine's work and at most the TURN
  // credentials' own 3-second wait.
  static constexpr Milliseconds kLinkSetupBound{15000};
  // Conversation open to link up; past it the engine's own failure report is not coming.
  static constexpr Milliseconds kLinkUpBound{60000};
  // The end tone after the other side hung up.
  static constexpr Milliseconds kEndingBound{2000};
  // A conversation whose link the server reported gone stays this long with its notice.
  static constexpr Milliseconds kLinkGoneGrace{4000};
  static constexpr Milliseconds kMonitorInterval{5000};
  // After a call ends, by when its connection is closed and its screen gone: then the memory they
  // freed is given back, unless another call has begun.
  static constexpr Milliseconds kReleaseAfterCall{5000};

  // Signaling types whose handlers the manager registers.
  static const std::vector<QString>& handledMessageTypes();

  CallsManager(QString ownUsername, CallsServices services, QObject* parent = nullptr);
  // Ends every call, telling the other side, and removes the handlers.
  ~CallsManager() override;

  const QString& ownUsername() const { return _own; }
  // The call being placed, set up or held; none when idle.
  Call* current() const { return _current; }
  // The incoming call that rings; none when nothing rings.
  Call* ringing() const { return _ringing; }
  CallState state() const;
  CallOverlays overlays() const;
  // Calls not yet deleted (ended ones linger until the next turn of the event loop).
  int liveCalls() const;
  // The longest any call stays short of ended without events.
  Milliseconds largestBound() const;

  // ---- Actions ----
  // The call button with the peer input's text. False when nothing is placed: an empty name,
  // one's own name (a red notice says so) or a call already under way.
  bool startCall(const QString& peerInput);
  // A call to a named user (history entry, callback event, received callback request): the same
  // checks as the call button; `contact` serves when the history has none.
  bool callUser(const QString& username, std::optional<AppContact> contact = std::nullopt);
  // The outgoing card's hang-up button.
  void cancel();
  // Accepts the ringing call (a call being placed is given up for it).
  void accept();
  void decline();
  // Ends the current call in whatever phase, telling the other side.
  void hangUp();
  // The conversation screen ended `call`: its user hung up (it sent "hangup" and closed the
  // link), or its link went down (`connectionLost`).
  void conversationEnded(Call* call, CallEnd reason = CallEnd::hungUpHere);
  // The conversation screen of `call` went by other means.
  void conversationClosed(Call* call);
  // "Send" of the compose-mode callback dialog.
  void sendCallbackRequest(QString username, QString message);
  void appResumed();

 Q_SIGNALS:
  // Something the overlays or state() show changed.
  void changed();
  // A new call, either direction.
  void callStarted(tavrello::Call* call);
  // `call` entered the conversation: open its screen (as the root when it is resumed).
  void conversationStarted(tavrello::Call* call);
  void notice(QString text, tavrello::NoticeKind kind, int milliseconds);
  void userNotFound(QString username);
  // Our call went unanswered: offer a callback request titled "Unavailable".
  void unavailable(QString username, std::optional<tavrello::AppContact> contact);
  // A received callback request; "Call" is callUser(username, contact).
  void callbackRequestReceived(QString username, tavrello::AppContact contact, std::optional<QString> body);
  void infoReceived(QString title, QString body);
  // A history write finished: lists reload.
  void historyChanged();

 private:
  using Message = signaling::Message;

  void addHandler(const char* type, void (CallsManager::*handler)(const Message&));
  Call* callFor(const std::optional<QString>& sessionId) const;
  bool busyForIncoming() const;
  void syncBus();
  void touch();  // syncBus, then changed()

  Call* newCall(CallDirection direction, QString sessionId, QString peer, std::optional<AppContact> contact);
  void end(Call* call, CallEnd reason);
  // Tells the other side that this side ends `call`: "cancel-call" before the acceptance, "hangup" after.
  void tellEnd(Call* call);
  // Offer, answer or link set-up failed: the other side is told, the user sees `text`.
  void failLink(Call* call, const QString& text);
  void enterLinking(Call* call);
  void enterConversation(Call* call);

  void placeCall(QString callee, std::optional<AppContact> contact);
  void attempt(QPointer<Call> call, int number);
  QCoro::Task<void> sendAttempt(QPointer<Call> call, int number);
  QCoro::Task<void> lookUpCaller(QPointer<Call> call);
  QCoro::Task<void> offer(QPointer<Call> call);
  QCoro::Task<void> applyAnswer(QPointer<Call> call, QString sdp);
  QCoro::Task<void> answer(QPointer<Call> call, QString sdp, QString sdpType);
  QCoro::Task<void> playHangup(QPointer<Call> call);
  void addCandidate(Call* call, const Message& message);
  void replayCandidates(Call* call);
  void resumePendingCall(QString sessionId, QString caller, std::optional<QString> avatar);
  void linkStateChanged(PeerConnectionState state);
  void iceStateChanged(IceConnectionState state);
  void linkUp(Call* call);
  void linkLost(Call* call);
  void linkGone(Call* call, CallEnd reason);

  void recordCall(QString username, bool answered, std::optional<QString> avatar, std::optional<AppContact> contact);
  void playSound(const QString& name, bool loop);
  void stopSound();
  void front();
  QString webBase() const;
  QString nextSessionId();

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

  void receiveCallbackRequest(QString username, std::optional<QString> avatar, std::optional<QString> body);
  void startConnectionMonitoring();

  QString _own;
  CallsServices _s;
  QPointer<Call> _current;
  QPointer<Call> _ringing;
  std::vector<std::pair<QString, int>> _handlerIds;
  std::optional<int> _callEndedListener;
  TimerHandle _monitorTimer;
  TimerHandle _releaseTimer;
  bool _lastConnected = false;
  qint64 _lastSessionMs = 0;
  bool _closing = false;
};

}  // namespace tavrello
