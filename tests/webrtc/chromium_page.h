#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

namespace tavrello::testing {

// Headless Chromium showing tests/web/peer_interop.html, served from 127.0.0.1, joined to the
// test's WebSocket relay as `name`. The browser and its helpers die with this object.
class ChromiumPage : public QObject {
  Q_OBJECT

 public:
  // The browser binary, or "" when it is not installed.
  static QString browserPath();

  ChromiumPage(const QString& relayUrl, const QString& name);
  ~ChromiumPage() override;

  bool started() const { return _started; }
  const QString& name() const { return _name; }

 private:
  void serve();

  QString _name;
  QByteArray _page;
  QTcpServer _http;
  QTemporaryDir _profile;
  QProcess _browser;
  bool _started = false;
};

}  // namespace tavrello::testing
