#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace tavrello::testing {

// A scriptable signaling server on 127.0.0.1: records every frame it receives, answers with
// scripted replies, and can go silent, drop its connections, stall handshakes or refuse
// connections outright. Runs on the test's event loop; waits on real I/O are bounded.
class WsFixture : public QObject {
  Q_OBJECT

 public:
  using Json = nlohmann::ordered_json;
  // Messages to send back on the same connection for one received frame.
  using Reply = std::function<std::vector<Json>(const Json& frame)>;

  struct Frame {
    int connection = 0;  // 1 for the first accepted connection, and so on
    QString text;
    Json json;  // null when the text was not JSON
  };

  WsFixture();
  ~WsFixture() override;

  QString url() const;
  quint16 port() const { return _port; }

  // Sent on every new connection; {"type": "connected"} unless changed; none sends nothing.
  void setGreeting(std::optional<Json> greeting) { _greeting = std::move(greeting); }
  // Answers every received frame whose "type" is `type` (replaces an earlier script for it).
  void reply(const QString& type, Reply reply) { _replies[type] = std::move(reply); }
  void replyWith(const QString& type, Json message);
  void removeReply(const QString& type) { _replies.erase(type); }
  // Answers "register" with "registered" (with `hangTime` when given) and "ping" with "pong".
  void scriptSignaling(std::optional<int> hangTime = std::nullopt);
  // No greeting and no replies while set (frames are still recorded).
  void setSilent(bool silent) { _silent = silent; }

  // To every open connection.
  void send(const Json& message);
  void sendText(const QString& text);
  // Aborts every open connection (the client sees the stream end).
  void dropConnections();
  // Stops listening: new connections are refused. acceptConnections() listens again on the same port.
  void refuseConnections();
  bool acceptConnections();
  // Connections are taken by the kernel but the WebSocket handshake is never answered.
  void stallHandshakes(bool stall);

  const std::vector<Frame>& frames() const { return _frames; }
  std::vector<Json> framesOfType(const QString& type) const;
  void clearFrames() { _frames.clear(); }
  int connectionCount() const { return _accepted; }
  int openConnections() const;

  // Processes events until `condition` holds or `limitMs` of real time have passed.
  static bool waitUntil(const std::function<bool()>& condition, int limitMs = 5000);
  bool waitForFrames(const QString& type, int count, int limitMs = 5000);
  bool waitForConnections(int count, int limitMs = 5000);

 private:
  void onNewConnection();

  std::unique_ptr<QWebSocketServer> _server;
  quint16 _port = 0;
  std::optional<Json> _greeting = Json{{"type", "connected"}};
  std::map<QString, Reply> _replies;
  bool _silent = false;
  std::vector<QPointer<QWebSocket>> _connections;
  std::vector<Frame> _frames;
  int _accepted = 0;
};

}  // namespace tavrello::testing
