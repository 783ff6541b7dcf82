/*
 * Keeps one running copy of the program per user and profile on Linux, and lets later copies hand
 * their deep link to it. InstancePaths::forProfile names a lock file and a socket in one folder.
 * The process that wins InstanceLock::tryAcquire listens with InstanceServer on that socket, while
 * a process that finds the lock held calls ForwardToRunningInstance. A forwarded message is the
 * link's bytes followed by one zero byte. The server passes the decoded link to its start handler
 * and only then answers with the single kHandled byte, so the sender knows the link arrived before
 * it exits.
 */
#include "linux/single_instance.h"

#include "common/command_line.h"
#include "common/host_log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tavrello::host {
namespace {
// The one byte the server writes back after the start handler has run; the sender compares the
// first byte it reads against it.
constexpr char kHandled = '\x01';
}

InstancePaths InstancePaths::forProfile(const std::string& profile) {
  // Per user (a private folder: XDG_RUNTIME_DIR, or one Qt makes with mode 0700).
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Falls back to a per-user name under the temporary folder, e.g. uid 1000 gives
  // <tmp>/tavrello-1000, so different users never share these files.
  if (folder.isEmpty()) folder = QDir::tempPath() + QStringLiteral("/tavrello-") + QString::number(::getuid());
  // The result of mkpath is not checked; a folder that cannot be made shows up later as a failing
  // open or listen.
  QDir().mkpath(folder);
  const QString base = folder + QLatin1Char('/') + QString::fromStdString(InstanceSocketBaseName(profile));
  // Both files share one base name, so the lock and the socket of a profile always sit side by
  // side.
  return {base + QStringLiteral(".lock"), base + QStringLiteral(".sock")};
}

InstanceLock::~InstanceLock() {
  if (_fd >= 0) ::close(_fd);
}

InstanceLock::Result InstanceLock::tryAcquire() {
  // The descriptor is opened once and kept, so a retry only repeats the flock call; O_CLOEXEC
  // keeps child processes from inheriting the descriptor and with it the lock.
  if (_fd < 0) _fd = ::open(QFile::encodeName(_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (_fd < 0) return Result::unavailable;
  // LOCK_NB makes a held lock return at once instead of blocking; the lock lasts until the
  // descriptor is closed in the destructor or the process ends.
  if (::flock(_fd, LOCK_EX | LOCK_NB) == 0) return Result::acquired;
  // Only EWOULDBLOCK means another process holds the lock; any other failure is reported as
  // unavailable.
  return errno == EWOULDBLOCK ? Result::heldByAnother : Result::unavailable;
}

bool ForwardToRunningInstance(const QString& socketPath, const std::string& link, std::chrono::milliseconds patience) {
  QLocalSocket socket;
  QElapsedTimer waited;
  waited.start();
  // The running copy may still be starting: it opens its socket moments after taking the lock.
  for (;;) {
    // Each try waits up to 250 ms for the connection; after a failed try the socket is reset and
    // the loop sleeps 50 ms, giving up once the elapsed time reaches patience (3000 ms by
    // default).
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(250)) break;
    socket.abort();
    if (waited.elapsed() >= patience.count()) return false;
    QThread::msleep(50);
  }
  HostLog("Found existing instance");
  if (!link.empty()) HostLog("Sending deep link to existing instance");
  // An empty link is sent as the zero byte alone, which still reaches the running copy's start
  // handler as an empty link.
  QByteArray message(link.data(), static_cast<qsizetype>(link.size()));
  message.append('\0');
  socket.write(message);
  socket.waitForBytesWritten(1000);
  // Waits up to 2000 ms for the answer and accepts only the kHandled byte; silence or any other
  // first byte counts as no answer.
  const bool answered = socket.waitForReadyRead(2000) && socket.read(1) == QByteArray(1, kHandled);
  if (!answered) HostLog("The existing instance did not answer");
  if (answered && !link.empty()) HostLog("Deep link sent: " + link);
  socket.abort();
  // Returns true even without an answer, because a connection alone shows that a running copy
  // exists.
  return true;
}

InstanceServer::InstanceServer(QString socketPath, StartHandler onStart, Clock& clock)
    : _path(std::move(socketPath)), _onStart(std::move(onStart)), _clock(clock), _server(new QLocalServer(this)) {
  // UserAccessOption restricts the socket file to the current user.
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(_server, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() { _server->close(); }

bool InstanceServer::listen() {
  // Only the lock holder listens, so a socket file here was left by a copy that died.
  if (QFile::exists(_path)) {
    HostLog("Removing a stale instance socket");
    // removeServer deletes the leftover file, without which listen would fail because the address
    // is in use.
    QLocalServer::removeServer(_path);
  }
  if (_server->listen(_path)) return true;
  HostLog("Cannot listen for other instances: " + _server->errorString().toStdString());
  return false;
}

void InstanceServer::accept() {
  // Drains every pending connection, since one newConnection signal may stand for several.
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    // The socket deletes itself once the peer disconnects, so no list of connections is kept.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { read(socket); });
    // A peer that never finishes its message is dropped.
    QPointer<QLocalSocket> guard(socket);
    // The QPointer lets the timer do nothing when the socket was already deleted before kIdleLimit
    // (2000 ms) ran out.
    _clock.singleShot(kIdleLimit, socket, [guard]() {
      if (guard) guard->abort();
    });
    // Bytes that arrived before the readyRead connection was made may raise no further signal, so
    // they are read now.
    if (socket->bytesAvailable() > 0) read(socket);
  }
}

void InstanceServer::read(QLocalSocket* socket) {
  // Never more than a link's worth of bytes is kept.
  QByteArray buffer = socket->property("received").toByteArray();
  // At most kMaxDeepLinkBytes + 1 bytes are ever buffered, one more than a link allows, so a zero
  // byte right after a full-length link still fits; e.g. with 10 bytes buffered and a limit of
  // 100, at most 91 more are read.
  const qint64 room = static_cast<qint64>(kMaxDeepLinkBytes) + 1 - buffer.size();
  buffer += socket->read(room);
  const qsizetype zero = buffer.indexOf('\0');
  // No zero byte yet means the message is incomplete; it is kept on the socket as the dynamic
  // property "received" until more arrives.
  if (zero < 0) {
    // A full buffer without a zero byte can never become a valid message, so the peer is dropped
    // without an answer.
    if (buffer.size() > static_cast<qsizetype>(kMaxDeepLinkBytes)) {
      HostLog("Ignoring an oversized message from another instance");
      socket->abort();
      return;
    }
    socket->setProperty("received", buffer);
    return;
  }
  // The property is cleared and readyRead disconnected, so later bytes from the same peer trigger
  // no second handling.
  socket->setProperty("received", QVariant());
  disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
  const std::string link = DecodeCopyData(buffer.constData(), static_cast<std::size_t>(buffer.size()));
  // Handled before the answer, so the other copy ends only once the link has been passed on.
  QPointer<QLocalSocket> guard(socket);
  if (_onStart) _onStart(link);
  // The handler runs arbitrary code during which the socket may be deleted; the guard detects that
  // and skips the answer.
  if (!guard) return;
  socket->write(QByteArray(1, kHandled));
  socket->flush();
  // Disconnecting only after the flush lets the sender read the answer; the disconnected signal
  // then deletes the socket.
  socket->disconnectFromServer();
}

}  // namespace tavrello::host
