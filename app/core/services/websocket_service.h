#pragma once

#include "core/services/signaling_messages.h"
#include "core/util/async.h"
#include "platform/clock.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace tavrello {

class ConfigService;
class EventBusService;
class PreferencesService;

// The one signaling connection: registration, server-paced heartbeat, reconnection every 10
// seconds after a loss, dispatch of incoming messages by type, and the pending call resumed
// after registration.
class WebSocketService : public QObject {
  Q_OBJECT

 public:
  using Message = signaling::Message;
  using Handler = std::function<void(const Message&)>;
  using HandlerId = int;
  // Answers the pending call's offer once "accept-call" goes out (call control installs it):
  // (call identifier, caller, caller avatar as stored).
  using PendingOfferSetup = std::function<void(QString, QString, std::optional<QString>)>;

  static WebSocketService& instance();
  WebSocketService(ConfigService& config, PreferencesService& preferences, EventBusService& eventBus,
                   Clock& clock = Clock::instance());
  ~WebSocketService() override;

  QCoro::Task<void> registerUser(QString username);
  void sendMessage(Message message);
  void acceptCall(QString sessionId, QString callerUsername);
  HandlerId addMessageHandler(const QString& type, Handler handler);
  // Without an id: the whole list of the type.
  void removeMessageHandler(const QString& type, std::optional<HandlerId> id = std::nullopt);
  QCoro::Task<void> forceReconnect();
  QCoro::Task<void> close();
  QCoro::Task<void> clearLocalPendingCallState();
  bool isConnected() const { return !_channel.isNull(); }

  void setPendingOfferSetup(PendingOfferSetup setup) { _pendingOfferSetup = std::move(setup); }
  // Completes once the pending call has been loaded at creation.
  QCoro::Task<void> whenInitialized();

  const QString& clientId() const { return _clientId; }
  const std::optional<QString>& username() const { return _username; }
  int heartbeatInterval() const { return _heartbeatInterval; }
  int reconnectAttempts() const { return _reconnectAttempts; }
  bool isConnecting() const { return _isConnecting; }
  bool isReconnecting() const { return _isReconnecting; }

  // The pending call (an incoming call accepted before there was a connection), as loaded from
  // the preferences. Read-only: answering it belongs to call control through setPendingOfferSetup.
  const std::optional<QString>& pendingSessionId() const { return _pendingSessionId; }
  const std::optional<QString>& pendingCallerUsername() const { return _pendingcallerUsername; }
  const std::optional<QString>& pendingCallerAvatar() const { return _pendingCallerAvatar; }

  // Steps other parts of the application name; public for tests.
  QCoro::Task<void> _connect();
  void _handleDisconnection();
  void _startHeartbeat();
  void _sendHeartbeat();
  // The longest interval the timer can hold; a longer one from the server is held at it.
  static constexpr qint64 kMaxHeartbeatSeconds = std::numeric_limits<int>::max() / 1000;
  void _updateHeartbeatInterval(qint64 seconds);
  void _log(const QString& direction, const Message& message) const;
  QCoro::Task<void> _initializeService();
  QCoro::Task<void> _loadPendingCallState();
  QCoro::Task<void> _savePendingCallState();
  void _setupWebRTCOfferHandler(QString sessionId, QString callerUsername, std::optional<QString> avatar);

 private:
  struct ConnectAttempt {
    QPointer<QWebSocket> socket;
    Completion<> ready;
  };

  QWebSocket* createSocket(const std::shared_ptr<ConnectAttempt>& attempt);
  void dropSocket(QWebSocket* socket, bool orderly);
  void startConnect();  // _connect without waiting; its failure is already logged
  // Cancels every timer and attempt and forgets who was registered: nothing reconnects after it.
  void forgetSession();
  void onFrame(const QString& text);
  QCoro::Task<void> resumeAfterRegistration();
  QCoro::Task<void> replayPendingCallback();
  bool hasPendingCall() const { return _pendingSessionId && _pendingcallerUsername; }
  QString pendingCallText() const;

  ConfigService& _config;
  PreferencesService& _preferences;
  EventBusService& _eventBus;
  Clock& _clock;

  QPointer<QWebSocket> _channel;
  std::shared_ptr<ConnectAttempt> _attempt;  // the attempt under way, if any
  std::optional<QString> _username;
  std::optional<QString> _authToken;  // read at registerUser, sent with every "register"
  QString _clientId;
  std::map<QString, std::vector<std::pair<HandlerId, Handler>>> _handlers;
  HandlerId _nextHandlerId = 1;
  bool _isConnecting = false;
  bool _isReconnecting = false;
  int _reconnectAttempts = 0;
  int _heartbeatInterval = 0;
  bool _waitingForPong = false;
  TimerHandle _heartbeatTimer;
  TimerHandle _pongTimer;
  TimerHandle _reconnectTimer;
  PendingOfferSetup _pendingOfferSetup;
  std::optional<QString> _pendingSessionId;
  std::optional<QString> _pendingcallerUsername;
  std::optional<QString> _pendingCallerAvatar;
  Completion<> _initialized;
};

}  // namespace tavrello
