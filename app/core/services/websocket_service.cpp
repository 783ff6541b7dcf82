/*
 * Keeps one signaling WebSocket link: it opens the link, registers the user, sends ping/pong
 * heartbeats at the interval the server gives, arms a reconnect 10 seconds after a loss, and
 * passes each incoming JSON message to the handlers listed under its type. A connect attempt is a
 * shared ConnectAttempt whose Completion is resolved or failed by the socket's signals. After each
 * wait, _connect checks whether _attempt is still its own attempt, so _handleDisconnection and
 * forgetSession can abandon an attempt just by replacing or clearing _attempt. Failures in
 * connecting, sending and heartbeats lead to _handleDisconnection. After a "registered" message, a
 * pending call loaded from preferences at creation is accepted if it is no more than a minute old;
 * when there is none, a pending callback is replayed through the event bus.
 */
#include "core/services/websocket_service.h"

#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/preferences_service.h"
#include "platform/log.h"

#include <QUrl>
#include <QWebSocket>

#include <stdexcept>

namespace tavrello {
namespace msg = signaling;
using namespace std::chrono_literals;

namespace {
// Bounds the wait for the socket's connected signal in _connect; when it expires, the attempt
// fails and a reconnect is armed.
constexpr auto kConnectTimeout = 3s;
// Bounds the whole _connect when registerUser finds no channel; being longer than kConnectTimeout,
// it lets _connect's own time-out fire first in the usual case.
constexpr auto kRegisterConnectBound = 5s;
// How long registerUser waits for "registered"; when it expires, registerUser only logs and
// returns.
constexpr auto kRegisteredWait = 3s;
// Time after a ping within which a pong must arrive, or the link counts as lost.
constexpr auto kPongWait = 5s;
// Fixed delay; it does not grow with _reconnectAttempts.
constexpr auto kReconnectDelay = 10s;
// Not a wait the protocol names: it only keeps logout from hanging on a peer that never
// answers the closing handshake.
constexpr auto kCloseWait = 3s;

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }
// Shows an absent value as the text "null" in log lines.
QString orNull(const std::optional<QString>& value) { return value.value_or(QStringLiteral("null")); }

// Wraps a Completion as a Task so withTimeout can bound it the same way it bounds _connect().
QCoro::Task<void> awaitCompletion(Completion<> completion) { co_await completion; }
}  // namespace

WebSocketService& WebSocketService::instance() {
  // Allocated on the first call and never deleted, so the destructor runs only for instances
  // constructed directly.
  static auto* service = new WebSocketService(ConfigService::instance(), PreferencesService::instance(),
                                              EventBusService::instance(), Clock::instance());
  return *service;
}

WebSocketService::WebSocketService(ConfigService& config, PreferencesService& preferences, EventBusService& eventBus,
                                   Clock& clock)
    : _config(config), _preferences(preferences), _eventBus(eventBus), _clock(clock),
      _clientId(QString::number(clock.nowMs())) {
  _initializeService();  // started, not awaited: whenInitialized() tells when it is done
}

// Cancels the timers and unhooks socket signals so no callback reaches this object once it is
// gone; the sockets are children of this object.
WebSocketService::~WebSocketService() {
  _heartbeatTimer.cancel();
  _pongTimer.cancel();
  _reconnectTimer.cancel();
  if (_channel) _channel->disconnect(this);
  if (_attempt && _attempt->socket) _attempt->socket->disconnect(this);
}

QCoro::Task<void> WebSocketService::whenInitialized() { co_await _initialized; }

// Never throws: load errors are logged and _initialized completes in every case, so
// whenInitialized does not hang after a failure.
QCoro::Task<void> WebSocketService::_initializeService() {
  try {
    co_await _loadPendingCallState();
  } catch (const std::exception& error) {
    TLOG(lcSignaling, QStringLiteral("Error initializing WebSocketService: ") + describe(error));
  }
  _initialized.complete();
}

// ---- Handlers ----

WebSocketService::HandlerId WebSocketService::addMessageHandler(const QString& type, Handler handler) {
  // Ids start at 1 and increase across all types, so an id never repeats within one service.
  const HandlerId id = _nextHandlerId++;
  auto list = _handlers[type];  // a new list, so a dispatch walking the old one is undisturbed
  list.emplace_back(id, std::move(handler));
  _handlers[type] = std::move(list);
  return id;
}

void WebSocketService::removeMessageHandler(const QString& type, std::optional<HandlerId> id) {
  if (!id) {
    // Removing by type alone also drops handlers that other callers installed for that type.
    _handlers.erase(type);
    return;
  }
  auto found = _handlers.find(type);
  if (found == _handlers.end()) return;
  auto& list = found->second;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == *id; });
  // Erases in place; a dispatch already under way is unaffected because onFrame walks a copy.
  // Unknown types or ids are ignored.
  if (it != list.end()) list.erase(it);
}

// ---- Logging ----

void WebSocketService::_log(const QString& direction, const Message& message) const {
  // Masks a copy, so only the log text changes and the message sent stays intact.
  Message shown = message;
  // The auth token rides in "register" but never reaches the console.
  if (shown.is_object() && shown.contains(msg::key::kToken)) shown[msg::key::kToken] = "<redacted>";
  // A callback request's body is text a person typed: it shows only where conversation content may.
  if (shown.is_object() && shown.contains(msg::key::kBody) && !lcSignalingContent().isDebugEnabled()) {
    shown[msg::key::kBody] = "<hidden>";
  }
  TLOG(lcSignaling, QStringLiteral("WebSocket ") + direction + QStringLiteral(": ") + msg::toText(shown));
}

// Gives e.g. "123, alice", or "null, null" when there is no pending call.
QString WebSocketService::pendingCallText() const {
  return orNull(_pendingSessionId) + QStringLiteral(", ") + orNull(_pendingcallerUsername);
}

// ---- Connecting ----

QWebSocket* WebSocketService::createSocket(const std::shared_ptr<ConnectAttempt>& attempt) {
  // Parented to the service, so the socket is deleted along with it if dropSocket never runs.
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  // A weak reference, so the socket's lambdas do not keep an abandoned attempt alive; once
  // _connect releases it, those signals find nothing to resolve.
  std::weak_ptr<ConnectAttempt> weak = attempt;
  connect(socket, &QWebSocket::connected, this, [weak]() {
    if (auto a = weak.lock()) a->ready.complete();
  });
  // Frames from every socket created here reach onFrame, including one not yet adopted as the
  // channel.
  connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) { onFrame(text); });
  connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, socket, weak](QAbstractSocket::SocketError error) {
    // Once the socket is the live channel, an error counts as a lost link; before that, it only
    // fails the attempt's wait, and _connect takes its failure path.
    if (socket == _channel) {
      // A closed stream also arrives as an error; it is reported once, as the end of the stream.
      if (error == QAbstractSocket::RemoteHostClosedError) return;
      TLOG(lcSignaling, QStringLiteral("WebSocket error: ") + socket->errorString());
      _handleDisconnection();
    } else if (auto a = weak.lock()) {
      a->ready.fail(std::make_exception_ptr(std::runtime_error(socket->errorString().toStdString())));
    }
  });
  connect(socket, &QWebSocket::disconnected, this, [this, socket, weak]() {
    if (socket == _channel) {
      TLOG(lcSignaling, QStringLiteral("Disconnected from signaling server"));
      _handleDisconnection();
    } else if (auto a = weak.lock()) {
      a->ready.fail(std::make_exception_ptr(std::runtime_error("The connection closed before it was ready")));
    }
  });
  return socket;
}

// orderly closes with the closing handshake, otherwise the socket is aborted at once.
// Disconnecting first keeps the signals this causes from reaching createSocket's lambdas and
// starting _handleDisconnection again.
void WebSocketService::dropSocket(QWebSocket* socket, bool orderly) {
  if (!socket) return;
  socket->disconnect(this);
  if (orderly) {
    socket->close();
  } else {
    socket->abort();
  }
  // deleteLater rather than delete, since this can run inside one of the socket's own signal
  // handlers.
  socket->deleteLater();
}

void WebSocketService::startConnect() {
  // The QPointer lets the detached task skip the call if the service is gone; every exception is
  // swallowed so none escapes a task that nobody awaits.
  [](QPointer<WebSocketService> self) -> QCoro::Task<void> {
    try {
      if (self) co_await self->_connect();
    } catch (...) {
      // already logged by _connect, and the reconnect timer is armed
    }
  }(this);
}

QCoro::Task<void> WebSocketService::_connect() {
  // A second call while an attempt is under way returns at once without error, so callers such as
  // registerUser then find no _channel.
  if (_isConnecting) co_return;
  _isConnecting = true;
  TLOG(lcSignaling, QStringLiteral("Attempting to connect to WebSocket server..."));

  auto attempt = std::make_shared<ConnectAttempt>();
  // Publishing the attempt lets _handleDisconnection or forgetSession abandon it by resetting
  // _attempt while it waits.
  _attempt = attempt;
  std::exception_ptr failure;
  QString failureText;
  try {
    QWebSocket* socket = createSocket(attempt);
    attempt->socket = socket;
    socket->open(QUrl(_config.wsUrl()));
    co_await withTimeout(_clock, kConnectTimeout, awaitCompletion(attempt->ready),
                         QStringLiteral("Connection timed out"));
    // This check follows every resume, because the wait can end after a disconnection or close has
    // already moved on.
    if (_attempt != attempt) {
      // A disconnection gave this attempt up while it waited; a newer one owns the link.
      dropSocket(socket, true);
      co_return;
    }
    // _isConnecting stays true until the server's "connected" message clears it in onFrame, or
    // until a disconnection does; until then, further _connect calls return early.
    _attempt.reset();
    _channel = socket;
    TLOG(lcSignaling, QStringLiteral("WebSocket connection established"));
    // Only a link opened after a loss (_isReconnecting) with a known user registers itself here;
    // the first connection leaves registration to registerUser.
    if (_username && _isReconnecting) {
      TLOG(lcSignaling, QStringLiteral("Reconnecting - registering as: ") + *_username);
      sendMessage(msg::registerReconnect(*_username, _authToken));
    }
    // With _heartbeatInterval at 0, as after every disconnection, this only logs; heartbeats start
    // once "registered" or "pong" carries a hang time.
    _startHeartbeat();
  } catch (const std::exception& error) {
    failure = std::current_exception();
    failureText = describe(error);
  }
  // On failure, the socket's wait is failed, the socket is discarded, and the error is rethrown to
  // whoever awaits.
  if (!failure) co_return;
  // Ends the wait that a time-out left running in the background.
  attempt->ready.fail(std::make_exception_ptr(std::runtime_error("Connection attempt given up")));

  // The attempt was replaced or cleared while it waited, and whoever did that has already dealt
  // with the loss, so only this socket is discarded.
  if (_attempt != attempt) {
    dropSocket(attempt->socket, false);
    co_return;
  }
  _attempt.reset();
  TLOG(lcSignaling, QStringLiteral("Error connecting to WebSocket: ") + failureText);
  _isConnecting = false;
  dropSocket(attempt->socket, false);
  // The socket is adopted only after the wait succeeds, so the only way to reach this point with
  // it as the channel is a throw from registration sending or _startHeartbeat.
  if (_channel == attempt->socket) _channel = nullptr;
  // Arms the next try in 10 seconds before the failure is rethrown.
  _handleDisconnection();
  std::rethrow_exception(failure);
}

void WebSocketService::_handleDisconnection() {
  TLOG(lcSignaling, QStringLiteral("Handling disconnection..."));
  _heartbeatTimer.cancel();
  _pongTimer.cancel();
  _waitingForPong = false;
  _heartbeatInterval = 0;
  _isConnecting = false;
  // Marks the next successful link as a reconnection, so _connect registers _username again by
  // itself.
  _isReconnecting = true;
  if (hasPendingCall()) TLOG(lcSignaling, QStringLiteral("Disconnection with pending call: ") + pendingCallText());

  _attempt.reset();  // an attempt still waiting gives up its socket when it wakes
  if (_channel) {
    QWebSocket* channel = _channel;
    _channel = nullptr;
    // _channel is cleared before the drop, so isConnected already reports false and no signal path
    // treats the closing socket as the live link.
    dropSocket(channel, true);
  }

  // Counts losses since the last "connected" message, which resets it to 0; the count is only
  // logged.
  ++_reconnectAttempts;
  TLOG(lcSignaling, QStringLiteral("Attempting to reconnect (%1)...").arg(_reconnectAttempts));
  _reconnectTimer.cancel();
  TLOG(lcSignaling, QStringLiteral("Will retry in 10 seconds"));
  _reconnectTimer = _clock.singleShot(kReconnectDelay, this, [this]() {
    // A link opened meanwhile (forceReconnect) stays the only one.
    if (_channel) return;
    startConnect();
  });
}

// Tears the link down and connects at once instead of after 10 seconds; the reconnect timer stays
// armed but does nothing if this connection succeeded.
QCoro::Task<void> WebSocketService::forceReconnect() {
  TLOG(lcSignaling, QStringLiteral("Forcing reconnection..."));
  _handleDisconnection();
  try {
    co_await _connect();
  } catch (...) {
    // logged by _connect; the reconnect timer tries again
  }
}

// ---- Receiving ----

void WebSocketService::onFrame(const QString& text) {
  try {
    const Message message = Message::parse(text.toStdString());
    _log(QStringLiteral("IN"), message);
    // The message is logged before this check, so non-object messages still appear in the log.
    if (!message.is_object()) throw std::invalid_argument("The message is not a JSON object");
    const QString type = msg::typeOf(message);

    // A pong is consumed here and never reaches the handlers.
    if (type == QLatin1String(msg::type::kPong)) {
      _waitingForPong = false;
      _pongTimer.cancel();
      // Only a hang time present in the pong resets the heartbeat, and doing so restarts the
      // period.
      if (auto seconds = msg::hangTime(message)) _updateHeartbeatInterval(*seconds);
      return;
    }
    if (type == QLatin1String(msg::type::kRegistered)) {
      TLOG(lcSignaling, QStringLiteral("****** Registered to signaling server"));
      resumeAfterRegistration();  // started; its first steps run before the handlers
      // E.g. a hang time of 30 sends a ping every 30 seconds.
      if (auto seconds = msg::hangTime(message)) _updateHeartbeatInterval(*seconds);
    }
    // "connected" and "registered" update state here and then also go to the handlers below.
    if (type == QLatin1String(msg::type::kConnected)) {
      TLOG(lcSignaling, QStringLiteral("Connected to signaling server"));
      _isConnecting = false;
      _reconnectAttempts = 0;
      _isReconnecting = false;
    }
    auto found = _handlers.find(type);
    if (found == _handlers.end()) return;
    const auto handlers = found->second;  // handlers may add or remove handlers meanwhile
    // Handlers run in the order they were added; if one throws, the rest are skipped and the error
    // is logged below.
    for (const auto& entry : handlers) entry.second(message);
  } catch (const std::exception& error) {
    TLOG(lcSignaling, QStringLiteral("Error processing message: ") + describe(error));
  }
}

// ---- Sending ----

void WebSocketService::sendMessage(Message message) {
  // With no link, the message is dropped rather than queued, and only a connect is started.
  if (!_channel) {
    TLOG(lcSignaling, QStringLiteral("WebSocket is not connected, attempting to reconnect..."));
    startConnect();
    return;
  }
  bool written = false;
  QString failure;
  try {
    Message stamped = std::move(message);
    // Every outgoing message carries this client's id under kUuid, replacing any value the caller
    // set.
    stamped[msg::key::kUuid] = _clientId.toStdString();
    _log(QStringLiteral("OUT"), stamped);
    if (!_channel->isValid()) throw std::runtime_error("The WebSocket is not open");
    _channel->sendTextMessage(msg::toText(stamped));
    written = true;
  } catch (const std::exception& error) {
    failure = describe(error);
  }
  // Any failure, whether in logging or in sending, is treated as a lost link.
  if (!written) {
    TLOG(lcSignaling, QStringLiteral("Error sending message: ") + failure);
    _handleDisconnection();
  }
}

void WebSocketService::acceptCall(QString sessionId, QString callerUsername) {
  // An unknown username is sent as an empty string.
  sendMessage(msg::acceptCall(sessionId, _username.value_or(QString()), callerUsername));
}

// ---- Heartbeat ----

void WebSocketService::_startHeartbeat() {
  if (_heartbeatInterval > 0) {
    _heartbeatTimer.cancel();
    // Replaces any previous periodic timer; e.g. an interval of 30 calls _sendHeartbeat every 30
    // seconds.
    _heartbeatTimer = _clock.periodic(std::chrono::seconds(_heartbeatInterval), this, [this]() { _sendHeartbeat(); });
  } else {
    TLOG(lcSignaling, QStringLiteral("Heartbeat disabled by server"));
  }
}

void WebSocketService::_sendHeartbeat() {
  // The previous tick's ping is still unanswered; when the interval is shorter than kPongWait,
  // this catches a dead link before the pong timer does.
  if (_waitingForPong) {
    TLOG(lcSignaling, QStringLiteral("No pong received - connection might be dead"));
    _handleDisconnection();
    return;
  }
  _waitingForPong = true;
  // With no channel, sendMessage only starts a connect; the pong timer below is still armed and
  // later counts as a loss.
  sendMessage(msg::ping(_username));
  _pongTimer.cancel();
  _pongTimer = _clock.singleShot(kPongWait, this, [this]() {
    if (!_waitingForPong) return;
    TLOG(lcSignaling, QStringLiteral("Heartbeat timeout - no pong received"));
    _handleDisconnection();
  });
}

// A hang time of zero or less stops heartbeats until a later message gives a positive one.
void WebSocketService::_updateHeartbeatInterval(int seconds) {
  TLOG(lcSignaling, QStringLiteral("Updating heartbeat interval to %1 seconds").arg(seconds));
  _heartbeatInterval = seconds;
  _heartbeatTimer.cancel();
  _pongTimer.cancel();
  // A new interval also forgets any unanswered ping.
  _waitingForPong = false;
  if (_heartbeatInterval > 0) _startHeartbeat();
}

// ---- Registration ----

QCoro::Task<void> WebSocketService::registerUser(QString username) {
  TLOG(lcSignaling, QStringLiteral("Registering user: ") + username);
  if (hasPendingCall()) TLOG(lcSignaling, QStringLiteral("Registering with pending call: ") + pendingCallText());
  // Stored before any wait, so _connect can register this user after a loss.
  _username = username;
  try {
    _authToken = co_await _preferences.getAuthToken();
  } catch (const std::exception&) {
    _authToken.reset();  // no token: the server decides whether a bare registration is enough
  }

  if (!_channel) {
    QString failure;
    try {
      co_await withTimeout(_clock, kRegisterConnectBound, _connect(), QStringLiteral("Connection timed out"));
    } catch (const TimeoutError& error) {
      TLOG(lcSignaling, QStringLiteral("Connection attempt timed out"));
      failure = describe(error);
    } catch (const std::exception& error) {
      failure = describe(error);
    }
    if (!failure.isEmpty()) TLOG(lcSignaling, QStringLiteral("Failed to connect to WebSocket server: ") + failure);
  }
  // If another attempt was already under way, _connect returned at once and no channel exists yet,
  // so registration is skipped here.
  if (!_channel) {
    TLOG(lcSignaling, QStringLiteral("Proceeding without active WebSocket connection"));
    co_return;
  }

  Completion<> registered;
  const HandlerId temporary =
      addMessageHandler(QString::fromLatin1(msg::type::kRegistered), [registered](const Message&) mutable {
        registered.complete();
      });
  sendMessage(msg::registerUser(username, _authToken));
  try {
    co_await withTimeout(_clock, kRegisteredWait, awaitCompletion(registered),
                         QStringLiteral("Registration response timed out"));
  } catch (const std::exception&) {
    TLOG(lcSignaling, QStringLiteral("Registration response timed out"));
  }
  registered.complete();  // ends the wait a time-out left running in the background
  // Removing by id leaves the other "registered" handlers in place.
  removeMessageHandler(QString::fromLatin1(msg::type::kRegistered), temporary);
}

// ---- Closing ----

QCoro::Task<void> WebSocketService::close() {
  TLOG(lcSignaling, QStringLiteral("Closing WebSocket connection"));
  if (!_channel) {
    TLOG(lcSignaling, QStringLiteral("No active channel to close"));
    // A lost link still has a reconnect armed and maybe an attempt under way; left alone they
    // would register the logged-out user again with the old token.
    forgetSession();
    co_return;
  }
  // A QPointer, because the socket may be deleted during the awaits below.
  QPointer<QWebSocket> socket = _channel;
  try {
    TLOG(lcSignaling, QStringLiteral("Active channel found, sending close message"));
    // The end of this stream is ours, not a loss: no reconnect may follow it.
    socket->disconnect(this);
    if (socket->isValid()) {
      // Written straight to the socket rather than through sendMessage, so it carries no client
      // id, is not logged, and a failure here never starts a reconnect.
      socket->sendTextMessage(msg::toText(msg::closeMessage(_username.value_or(QString()))));
      TLOG(lcSignaling, QStringLiteral("Close message sent successfully"));
    } else {
      TLOG(lcSignaling, QStringLiteral("Error sending close message: The WebSocket is not open"));
    }
    _heartbeatTimer.cancel();
    _pongTimer.cancel();
    _reconnectTimer.cancel();

    if (socket->state() != QAbstractSocket::UnconnectedState) {
      Completion<> closed;
      // Connected after the earlier disconnect(this), so only this connection reacts when the
      // socket ends.
      connect(socket, &QWebSocket::disconnected, this, [closed]() mutable { closed.complete(); });
      socket->close();
      QString failure;
      try {
        co_await withTimeout(_clock, kCloseWait, awaitCompletion(closed), QStringLiteral("Closing timed out"));
      } catch (const std::exception& error) {
        failure = describe(error);
      }
      closed.complete();  // ends the wait a time-out left running in the background
      if (failure.isEmpty()) {
        TLOG(lcSignaling, QStringLiteral("Channel closed successfully"));
      } else {
        TLOG(lcSignaling, QStringLiteral("Error closing channel: ") + failure);
      }
    } else {
      TLOG(lcSignaling, QStringLiteral("Channel closed successfully"));
    }

    // After a time-out the socket may still be closing; abort forces it down before it is deleted.
    if (socket) {
      socket->disconnect(this);
      socket->abort();
      socket->deleteLater();
    }
    // Cleared only if no other socket was adopted during the awaits.
    if (_channel == socket) _channel = nullptr;
    // Forgets the user and token, so no later reconnect registers them again.
    forgetSession();
  } catch (const std::exception& error) {
    TLOG(lcSignaling, QStringLiteral("Error in close method: ") + describe(error));
  }
}

void WebSocketService::forgetSession() {
  _heartbeatTimer.cancel();
  _pongTimer.cancel();
  _reconnectTimer.cancel();
  // An attempt still waiting finds itself abandoned when it wakes and drops its socket.
  if (auto abandoned = std::exchange(_attempt, nullptr)) {
    // Unhooked so the abandoned socket's signals can no longer fail or resolve anything.
    if (abandoned->socket) abandoned->socket->disconnect(this);
    // Resumes the waiting attempt at once, so it must already find itself replaced.
    abandoned->ready.fail(std::make_exception_ptr(std::runtime_error("Connection closed")));
  }
  _username.reset();
  _authToken.reset();
  // Both flags are reset, so the next registerUser connects as a fresh first link.
  _isConnecting = false;
  _isReconnecting = false;
  // The next link starts without a heartbeat until the server gives one again.
  _heartbeatInterval = 0;
  _waitingForPong = false;
}

// ---- Pending call ----

QCoro::Task<void> WebSocketService::_loadPendingCallState() {
  try {
    TLOG(lcSignaling, QStringLiteral("Loading pending call state..."));
    auto sessionId = co_await _preferences.getPendingCallSessionId();
    auto caller = co_await _preferences.getPendingCallcallerUsername();
    auto avatar = co_await _preferences.getPendingCallcallerAvatar();
    TLOG(lcSignaling, QStringLiteral("Pending session ID: ") + orNull(sessionId));
    TLOG(lcSignaling, QStringLiteral("Pending caller username: ") + orNull(caller));
    TLOG(lcSignaling, QStringLiteral("Pending caller avatar: ") + orNull(avatar));
    _pendingSessionId = sessionId;
    _pendingcallerUsername = caller;
    _pendingCallerAvatar = avatar;
    // A session without its caller, or a caller without a session, is discarded in memory and in
    // preferences; the avatar field keeps whatever was loaded.
    if (sessionId && !caller) {
      TLOG(lcSignaling, QStringLiteral("Invalid state: Have session ID: ") + *sessionId +
                 QStringLiteral(" but no caller username, clearing state"));
      _pendingSessionId.reset();
      co_await _preferences.clearPendingCallState();
    } else if (caller && !sessionId) {
      TLOG(lcSignaling, QStringLiteral("Invalid state: Have caller username: ") + *caller +
                 QStringLiteral(" but no session ID, clearing state"));
      _pendingcallerUsername.reset();
      co_await _preferences.clearPendingCallState();
    } else if (sessionId && caller) {
      TLOG(lcSignaling, QStringLiteral("Loaded pending call state - Session: ") + *sessionId + QStringLiteral(", Caller: ") +
                 *caller);
    }
  } catch (const std::exception& error) {
    TLOG(lcSignaling, QStringLiteral("Error loading pending call state: ") + describe(error));
    // Any load error leaves no pending call, so nothing is resumed from partial state.
    _pendingSessionId.reset();
    _pendingcallerUsername.reset();
    _pendingCallerAvatar.reset();
  }
}

QCoro::Task<void> WebSocketService::_savePendingCallState() {
  try {
    if (hasPendingCall()) {
      TLOG(lcSignaling, QStringLiteral("Saving pending call state - Session: ") + *_pendingSessionId +
                 QStringLiteral(", Caller: ") + *_pendingcallerUsername + QStringLiteral(", Avatar: ") +
                 orNull(_pendingCallerAvatar));
      // Copies are taken before the awaits, since the fields can change while they run.
      const QString sessionId = *_pendingSessionId;
      const QString caller = *_pendingcallerUsername;
      const auto avatar = _pendingCallerAvatar;
      co_await _preferences.setPendingCallSessionId(sessionId);
      co_await _preferences.setPendingCallcallerUsername(caller);
      // An absent avatar leaves any stored avatar entry as it is.
      if (avatar) co_await _preferences.setPendingCallcallerAvatar(*avatar);
      TLOG(lcSignaling, QStringLiteral("Pending call state saved successfully"));
    } else {
      // Logs "Clearing pending call state"; the avatar entry means nothing without the other two.
      co_await _preferences.clearPendingCallState();
    }
  } catch (const std::exception& error) {
    TLOG(lcSignaling, QStringLiteral("Error saving pending call state: ") + describe(error));
  }
}

QCoro::Task<void> WebSocketService::clearLocalPendingCallState() {
  TLOG(lcSignaling, QStringLiteral("Clearing local pending call state"));
  _pendingSessionId.reset();
  _pendingcallerUsername.reset();
  _pendingCallerAvatar.reset();
  co_await _savePendingCallState();
}

void WebSocketService::_setupWebRTCOfferHandler(QString sessionId, QString callerUsername,
                                                std::optional<QString> avatar) {
  TLOG(lcSignaling, QStringLiteral("Setting up WebRTC offer handler for session: ") + sessionId + QStringLiteral(", caller: ") +
             callerUsername);
  // With no setup installed, the offer step is skipped silently and acceptCall still goes out.
  if (_pendingOfferSetup) _pendingOfferSetup(std::move(sessionId), std::move(callerUsername), std::move(avatar));
}

QCoro::Task<void> WebSocketService::resumeAfterRegistration() {
  TLOG(lcSignaling, QStringLiteral("Checking pending call acceptance..."));
  TLOG(lcSignaling, QStringLiteral("Pending session ID: ") + orNull(_pendingSessionId));
  TLOG(lcSignaling, QStringLiteral("Pending caller username: ") + orNull(_pendingcallerUsername));
  if (!hasPendingCall()) {
    TLOG(lcSignaling, QStringLiteral("No pending call acceptance found"));
    TLOG(lcSignaling, QStringLiteral("Checking for pending callbacks..."));
    replayPendingCallback();  // started, not awaited
    co_return;
  }
  bool isNumber = false;
  // The session id is read as a start time in milliseconds; a non-numeric id leaves the pending
  // call in place and unaccepted.
  const qint64 startedAt = _pendingSessionId->toLongLong(&isNumber);
  if (!isNumber) co_return;
  const double ageMinutes = static_cast<double>(_clock.nowMs() - startedAt) / 60000.0;
  // E.g. a session id of 1000 with the clock at 91000 gives 1.5 minutes, which is too old; exactly
  // 1 minute is still accepted.
  if (ageMinutes > 1) {
    TLOG(lcSignaling, QStringLiteral("**** Pending call state is too old (") + QString::number(ageMinutes, 'f', 2) +
               QStringLiteral(" minutes), clearing it"));
    co_await clearLocalPendingCallState();
    co_return;
  }
  TLOG(lcSignaling, QStringLiteral("Found pending call acceptance, processing now..."));
  const QString sessionId = *_pendingSessionId;
  const QString caller = *_pendingcallerUsername;
  try {
    // A throwing setup is logged and does not stop the acceptance below.
    _setupWebRTCOfferHandler(sessionId, caller, _pendingCallerAvatar);
  } catch (const std::exception& error) {
    TLOG(lcSignaling, QStringLiteral("Error handling WebRTC offer: ") + describe(error));
  }
  acceptCall(sessionId, caller);
  // The avatar is not reset here; _savePendingCallState then finds no pending call and clears all
  // stored entries.
  _pendingSessionId.reset();
  _pendingcallerUsername.reset();
  co_await _savePendingCallState();
}

QCoro::Task<void> WebSocketService::replayPendingCallback() {
  bool failed = false;
  try {
    const auto event = co_await _eventBus.checkPendingCallback();
    if (!event) {
      TLOG(lcSignaling, QStringLiteral("No pending callbacks found"));
    } else {
      TLOG(lcSignaling, QStringLiteral("Found pending callback for: ") + event->username);
      co_await _eventBus.requestCallback(event->username, event->contact);
    }
  } catch (const std::exception& error) {
    TLOG(lcSignaling, QStringLiteral("Error checking pending callbacks: ") + describe(error));
    failed = true;
  }
  // The stored callback is cleared only when checking or replaying throws; after success, nothing
  // is cleared here.
  if (failed) {
    try {
      co_await _eventBus.clearPendingCallback();
    } catch (const std::exception&) {
      // nothing more to do: the next registration checks again
    }
  }
}

}  // namespace tavrello
