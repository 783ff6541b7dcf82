#pragma once

#include "platform/clock.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace tavrello::host {

// Files of the instance guard: in the user's runtime folder, one pair per profile.
struct InstancePaths {
  QString lockFile;
  QString socket;
  static InstancePaths forProfile(const std::string& profile);
};

// The running copy's mark: an exclusive lock on a file, which the system drops when the
// process ends, however it ends.
class InstanceLock {
 public:
  explicit InstanceLock(QString path) : _path(std::move(path)) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Result { acquired, heldByAnother, unavailable };
  Result tryAcquire();

 private:
  QString _path;
  int _fd = -1;
};

// A second copy: hands its deep link (possibly none) to the running copy over its socket and
// waits (bounded) for the answer. False when no copy answered the connection at all.
bool ForwardToRunningInstance(const QString& socketPath, const std::string& link,
                              std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

// The running copy: receives what later copies forward. The message is the link's UTF-8 bytes
// and a zero byte (just the zero byte: no link); it is answered with one byte.
class InstanceServer : public QObject {
 public:
  using StartHandler = std::function<void(const std::string& link)>;

  InstanceServer(QString socketPath, StartHandler onStart, Clock& clock = Clock::instance());
  ~InstanceServer() override;

  // Listens, replacing a socket that a copy which ended without cleaning up left behind.
  bool listen();

  static constexpr std::chrono::milliseconds kIdleLimit{2000};

 private:
  void accept();
  void read(QLocalSocket* socket);

  QString _path;
  StartHandler _onStart;
  Clock& _clock;
  QLocalServer* _server;
};

}  // namespace tavrello::host
