#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace tavrello::testing {

// One request as it arrived on the wire.
struct RecordedRequest {
  QByteArray method;
  QByteArray path;  // with the query, exactly as sent
  std::vector<std::pair<QByteArray, QByteArray>> headers;  // in arrival order, names as sent
  QByteArray body;  // the exact bytes

  // The value of a header (name compared without letter case); none when absent.
  std::optional<QByteArray> header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const { return header(name).has_value(); }
};

// A scripted answer.
struct ScriptedReply {
  int status = 200;
  QByteArray body = "{}";
  QByteArray contentType = "application/json";
  // Held back until HttpFixture::releaseHeld(), to let a test act while a request waits.
  bool held = false;
  // Close the connection instead of answering.
  bool dropConnection = false;
};

// A small HTTP/1.1 server on 127.0.0.1 that answers each request with the next scripted reply
// (the default reply once the script runs out) and records every request.
class HttpFixture {
 public:
  HttpFixture();
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  quint16 port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  QString url(const QString& path = {}) const;

  void enqueue(ScriptedReply reply) { _script.push_back(std::move(reply)); }
  void enqueue(int status, QByteArray body) { enqueue(ScriptedReply{status, std::move(body)}); }
  void setDefaultReply(ScriptedReply reply) { _default = std::move(reply); }

  // Sends every held reply.
  void releaseHeld();
  int heldCount() const { return static_cast<int>(_held.size()); }

  const QList<RecordedRequest>& requests() const { return _requests; }
  const RecordedRequest& last() const { return _requests.back(); }
  void clearRequests() { _requests.clear(); }

  // Processes events until `count` requests have arrived in total, for at most `limit` of real
  // time (loopback only, so this is short). Returns whether they arrived.
  bool waitForRequests(int count, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // A loopback port on which nothing listens (for "server unreachable" cases).
  static quint16 closedPort();

 private:
  struct Connection;
  void onReadable(const std::shared_ptr<Connection>& connection);
  void answer(QTcpSocket* socket, const ScriptedReply& reply);

  std::unique_ptr<QTcpServer> _server;
  std::deque<ScriptedReply> _script;
  ScriptedReply _default;
  QList<RecordedRequest> _requests;
  std::vector<std::pair<std::weak_ptr<Connection>, ScriptedReply>> _held;
  std::vector<std::shared_ptr<Connection>> _connections;
};

}  // namespace tavrello::testing
