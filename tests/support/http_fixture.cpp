/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor listens on a free port, and each
 * accepted socket gets a Connection whose readyRead signal feeds onReadable. onReadable cuts the
 * buffered bytes into requests using the header end and Content-Length, records each request, and
 * pairs it with the next scripted reply or with the default reply. A reply goes out at once
 * through answer(), or waits in _held until releaseHeld(). Once one reply on a connection is held,
 * every later reply on that connection is held too, so answers keep request order. The fixture
 * owns the Connections through shared pointers, and the socket handlers reach them only through
 * weak pointers.
 */
#include "http_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <stdexcept>

namespace tavrello::testing {

// Searches in arrival order, so when a name appears twice the earlier value is returned.
std::optional<QByteArray> RecordedRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

// Per-socket parse state: buffer keeps the bytes not yet used by a complete request, and is kept
// across readyRead calls.
struct HttpFixture::Connection {
  QPointer<QTcpSocket> socket;
  QByteArray buffer;
  // Answers go out in request order; a held answer keeps the ones after it back too.
  int waiting = 0;
};

// Port 0 lets the system choose a free port. A failure to listen throws, so a test never runs
// against a server that is not there.
HttpFixture::HttpFixture() : _server(std::make_unique<QTcpServer>()) {
  if (!_server->listen(QHostAddress::LocalHost, 0)) {
    throw std::runtime_error("HttpFixture cannot listen on 127.0.0.1");
  }
  // One newConnection signal can stand for several pending sockets, so the loop drains them all.
  QObject::connect(_server.get(), &QTcpServer::newConnection, _server.get(), [this]() {
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
      auto connection = std::make_shared<Connection>();
      connection->socket = socket;
      _connections.push_back(connection);
      // The read handler captures only a weak pointer, so the handler itself does not keep the
      // Connection alive.
      std::weak_ptr<Connection> weak = connection;
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, weak]() {
        if (auto c = weak.lock()) onReadable(c);
      });
      // The socket deletes itself once the peer disconnects. The QPointer in Connection then reads
      // null, which onReadable and releaseHeld check.
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

// Signals are disconnected before abort() so that the abort neither schedules deleteLater nor
// reaches onReadable. Each socket is then deleted directly, because no event loop may run after
// the fixture ends.
HttpFixture::~HttpFixture() {
  for (auto& connection : _connections) {
    if (connection->socket) {
      connection->socket->disconnect();
      connection->socket->abort();
      delete connection->socket.data();
    }
  }
}

quint16 HttpFixture::port() const { return _server->serverPort(); }

QString HttpFixture::url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1").arg(port()) + path;
}

void HttpFixture::onReadable(const std::shared_ptr<Connection>& connection) {
  QTcpSocket* socket = connection->socket;
  if (!socket) return;
  connection->buffer += socket->readAll();
  // Several requests may arrive on one kept-alive connection.
  for (;;) {
    const qsizetype headerEnd = connection->buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    // Splitting on '\n' leaves a trailing '\r' on every header line, which is chopped below. The
    // request line is trimmed instead and then split on spaces into method and path.
    const QList<QByteArray> lines = connection->buffer.left(headerEnd).split('\n');
    RecordedRequest request;
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.path = start.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
      const qsizetype colon = line.indexOf(':');
      // Skips lines with no colon, and lines whose colon is the first character, since both would
      // give an empty name.
      if (colon <= 0) continue;
      const QByteArray name = line.left(colon);
      const QByteArray value = line.mid(colon + 1).trimmed();
      request.headers.emplace_back(name, value);
      // toLongLong gives 0 for a value that is not a number, so such a request is read as having
      // no body.
      if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
    }
    const qsizetype bodyStart = headerEnd + 4;
    // Example: with headers ending at index 40 and Content-Length 2, bodyStart is 44, so at least
    // 46 buffered bytes are needed. With fewer, the method returns with the buffer untouched and
    // parses the request again from the start on the next readyRead.
    if (connection->buffer.size() < bodyStart + length) return;
    request.body = connection->buffer.mid(bodyStart, length);
    connection->buffer.remove(0, bodyStart + length);
    _requests.append(std::move(request));

    // Each scripted reply is used by exactly one request. The default reply is copied and reused
    // once the script is empty.
    ScriptedReply reply = _script.empty() ? _default : _script.front();
    if (!_script.empty()) _script.pop_front();
    if (reply.held || connection->waiting > 0) {
      ++connection->waiting;
      _held.emplace_back(connection, std::move(reply));
    } else {
      answer(socket, reply);
    }
  }
}

void HttpFixture::releaseHeld() {
  // The list is taken out and _held is left empty before any answer is sent, so heldCount() is 0
  // afterwards.
  auto held = std::move(_held);
  _held.clear();
  for (auto& [weak, reply] : held) {
    auto connection = weak.lock();
    if (!connection || !connection->socket) continue;
    // Lowering the count lets the connection answer new requests at once after its last held reply
    // has gone out.
    --connection->waiting;
    answer(connection->socket, reply);
  }
}

void HttpFixture::answer(QTcpSocket* socket, const ScriptedReply& reply) {
  // Aborting drops the connection without sending any response bytes.
  if (reply.dropConnection) {
    socket->abort();
    return;
  }
  // The body length is written out so that a client on a kept-alive connection knows where this
  // response ends and the next one begins.
  QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
  out += "Content-Type: " + reply.contentType + "\r\n";
  out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
  out += "Connection: keep-alive\r\n\r\n";
  out += reply.body;
  socket->write(out);
  socket->flush();
}

// count is the total in _requests, including requests from earlier waits; clearRequests() starts
// the count again from zero. Each pass blocks for at most 50 ms waiting for events.
bool HttpFixture::waitForRequests(int count, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (_requests.size() < count) {
    if (timer.elapsed() >= limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Binds a free loopback port, reads its number, and closes the socket again, so nothing listens on
// that port when it is returned.
quint16 HttpFixture::closedPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("No free loopback port");
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

}  // namespace tavrello::testing
