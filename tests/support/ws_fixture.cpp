/*
 * Runs a WebSocket server on loopback for signaling tests. Each accepted socket is parented to the
 * fixture, numbered from 1 and tracked through a QPointer. Every text frame is parsed as JSON and
 * recorded. Unless the fixture is silent, a frame that is an object with a string "type" listed in
 * _replies gets that script's messages sent back on the same socket. The other methods act on all
 * tracked sockets or on the listening state, and the wait helpers run the event loop under a bound
 * of real time.
 */
#include "ws_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <stdexcept>

namespace tavrello::testing {

WsFixture::WsFixture()
    : _server(std::make_unique<QWebSocketServer>(QStringLiteral("ws-fixture"), QWebSocketServer::NonSecureMode)) {
  if (!_server->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("WsFixture: cannot listen on 127.0.0.1");
  // The port is kept so that acceptConnections() can listen on the same port again after
  // refuseConnections() has closed the server.
  _port = _server->serverPort();
  connect(_server.get(), &QWebSocketServer::newConnection, this, &WsFixture::onNewConnection);
}

WsFixture::~WsFixture() {
  for (auto& socket : _connections) {
    if (!socket) continue;
    // Only connections to this fixture are cut, so no handler reaches the fixture during teardown.
    // Sockets are deleted directly because no event loop may run afterwards.
    socket->disconnect(this);
    socket->abort();
    delete socket.data();
  }
  _server->close();
}

QString WsFixture::url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(_port); }

void WsFixture::replyWith(const QString& type, Json message) {
  // The message is captured by value, so every matching frame gets the same copy.
  reply(type, [message](const Json&) { return std::vector<Json>{message}; });
}

void WsFixture::scriptSignaling(std::optional<int> hangTime) {
  Json registered = {{"type", "registered"}};
  Json pong = {{"type", "pong"}};
  // When hangTime is given it goes into both answers, so the client sees the same value on
  // register and on ping.
  if (hangTime) {
    registered["hangTime"] = *hangTime;
    pong["hangTime"] = *hangTime;
  }
  replyWith(QStringLiteral("register"), registered);
  replyWith(QStringLiteral("ping"), pong);
}

void WsFixture::onNewConnection() {
  while (QWebSocket* socket = _server->nextPendingConnection()) {
    // With the fixture as parent, any socket still alive is deleted together with the fixture. A
    // disconnected socket deletes itself earlier through deleteLater.
    socket->setParent(this);
    const int id = ++_accepted;
    _connections.emplace_back(socket);
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket, id](const QString& text) {
      // With exceptions turned off, parse returns a discarded value for text that is not JSON.
      // That value is replaced by null, so Frame::json is null as documented.
      Frame frame{id, text, Json::parse(text.toStdString(), nullptr, false)};
      if (frame.json.is_discarded()) frame.json = Json();
      _frames.push_back(frame);
      // The frame is recorded before this check, so silence suppresses only the replies.
      if (_silent || !frame.json.is_object()) return;
      auto type = frame.json.find("type");
      if (type == frame.json.end() || !type->is_string()) return;
      // Looks the type up by exact string; a type with no script gets no answer.
      auto script = _replies.find(QString::fromStdString(type->get<std::string>()));
      if (script == _replies.end()) return;
      for (const Json& answer : script->second(frame.json)) socket->sendTextMessage(QString::fromStdString(answer.dump()));
    });
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // The greeting is sent after the handlers are connected, once for each new connection.
    if (_greeting && !_silent) socket->sendTextMessage(QString::fromStdString(_greeting->dump()));
  }
}

void WsFixture::send(const Json& message) { sendText(QString::fromStdString(message.dump())); }

void WsFixture::sendText(const QString& text) {
  for (auto& socket : _connections) {
    if (socket && socket->state() == QAbstractSocket::ConnectedState) socket->sendTextMessage(text);
  }
}

void WsFixture::dropConnections() {
  for (auto& socket : _connections) {
    if (socket) socket->abort();
  }
}

void WsFixture::refuseConnections() { _server->close(); }

bool WsFixture::acceptConnections() {
  // Returns true when the server is already listening. Otherwise it returns false if the old port
  // can no longer be bound.
  if (_server->isListening()) return true;
  return _server->listen(QHostAddress::LocalHost, _port);
}

void WsFixture::stallHandshakes(bool stall) {
  if (stall) {
    // While accepting is paused, the system still completes the TCP connection, but the server
    // never takes it up, so the WebSocket handshake is never answered.
    _server->pauseAccepting();
  } else {
    _server->resumeAccepting();
  }
}

std::vector<WsFixture::Json> WsFixture::framesOfType(const QString& type) const {
  std::vector<Json> found;
  const std::string wanted = type.toStdString();
  for (const auto& frame : _frames) {
    // Only object frames are searched, and they are compared by their "type" value.
    if (frame.json.is_object() && frame.json.value("type", std::string()) == wanted) found.push_back(frame.json);
  }
  return found;
}

int WsFixture::openConnections() const {
  int open = 0;
  for (const auto& socket : _connections) {
    if (socket && socket->state() == QAbstractSocket::ConnectedState) ++open;
  }
  return open;
}

// The condition is checked before the deadline, so a condition that already holds returns true
// even with a limit of 0. The 1 ms sleep keeps the loop from spinning while it waits on sockets.
bool WsFixture::waitUntil(const std::function<bool()>& condition, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

bool WsFixture::waitForFrames(const QString& type, int count, int limitMs) {
  return waitUntil([&]() { return static_cast<int>(framesOfType(type).size()) >= count; }, limitMs);
}

bool WsFixture::waitForConnections(int count, int limitMs) {
  // Counts every connection accepted since the fixture was made, including connections that are
  // already closed.
  return waitUntil([&]() { return _accepted >= count; }, limitMs);
}

}  // namespace tavrello::testing
