/*
 * Serves one test page from a loopback HTTP server and points a headless Chromium at it, then
 * stops the browser together with its helper processes. The constructor first reads the page and
 * takes a free loopback port. It then builds the URL with the relay address and name as query
 * items and launches the browser in its own process group with a throwaway profile. serve answers
 * each connection once its request headers are complete, then closes it. The destructor signals
 * the whole process group, first TERM and then KILL.
 */
#include "chromium_page.h"

#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <csignal>
#include <unistd.h>

namespace tavrello::testing {

// The names are tried in order and the first one found on PATH wins. The result is empty when
// neither is found.
QString ChromiumPage::browserPath() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!path.isEmpty()) return path;
  }
  return {};
}

ChromiumPage::ChromiumPage(const QString& relayUrl, const QString& name) : _name(name) {
  QFile page(QStringLiteral(TAVRELLO_WEB_DIR "/peer_interop.html"));
  // listen without a port takes any free one. If the page can't be read or no port is free, the
  // browser never starts and started() stays false.
  if (!page.open(QIODevice::ReadOnly) || !_http.listen(QHostAddress::LocalHost)) return;
  _page = page.readAll();
  connect(&_http, &QTcpServer::newConnection, this, &ChromiumPage::serve);

  // The port is the one the server was given. QUrlQuery adds ws and name as query items, and
  // FullyEncoded escapes the relay URL inside the query.
  QUrl url(QStringLiteral("http://127.0.0.1:%1/peer_interop.html").arg(_http.serverPort()));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("ws"), relayUrl);
  query.addQueryItem(QStringLiteral("name"), name);
  url.setQuery(query);

  const QString browser = browserPath();
  // With no browser on PATH or no profile directory created, nothing is launched.
  if (browser.isEmpty() || !_profile.isValid()) return;
  _browser.setProgram(browser);
  _browser.setArguments({
      QStringLiteral("--headless"),
      QStringLiteral("--no-sandbox"),
      QStringLiteral("--disable-gpu"),
      QStringLiteral("--disable-background-networking"),
      QStringLiteral("--disable-component-update"),
      QStringLiteral("--disable-sync"),
      QStringLiteral("--no-first-run"),
      QStringLiteral("--user-data-dir=") + _profile.path(),
      // The namespace has loopback only; Chromium ignores it and hides host addresses otherwise.
      QStringLiteral("--allow-loopback-in-peer-connection"),
      QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns"),
      QStringLiteral("--use-fake-ui-for-media-stream"),
      QStringLiteral("--use-fake-device-for-media-stream"),
      url.toString(QUrl::FullyEncoded),
  });
  // Browser output is thrown away unless TAVRELLO_TEST_LOG is set. When it is set, the output is
  // passed through to the test's own output.
  if (qEnvironmentVariableIsEmpty("TAVRELLO_TEST_LOG")) {
    _browser.setStandardOutputFile(QProcess::nullDevice());
    _browser.setStandardErrorFile(QProcess::nullDevice());
  } else {
    _browser.setProcessChannelMode(QProcess::ForwardedChannels);
  }
  // Its own process group, so that its helper processes go with it.
  _browser.setChildProcessModifier([]() { ::setpgid(0, 0); });
  _browser.start();
  // The browser has up to 10 s to start. started() only reports the launch, not whether the page
  // loaded.
  _started = _browser.waitForStarted(10000);
}

ChromiumPage::~ChromiumPage() {
  // There is nothing to stop if the browser never started or has already exited.
  if (_browser.state() == QProcess::NotRunning) return;
  // A negative pid signals the whole process group that setpgid created.
  const auto group = static_cast<pid_t>(_browser.processId());
  ::kill(-group, SIGTERM);
  // TERM gets 5 s. After that, KILL.
  if (!_browser.waitForFinished(5000)) ::kill(-group, SIGKILL);
  _browser.waitForFinished(5000);
  ::kill(-group, SIGKILL);  // helpers that outlived the browser
}

void ChromiumPage::serve() {
  while (QTcpSocket* socket = _http.nextPendingConnection()) {
    // Parenting to this deletes any socket still open when the page goes. deleteLater frees the
    // others once they disconnect.
    socket->setParent(this);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket]() {
      // peek leaves the bytes buffered, so a request split over several readyRead calls is
      // answered only once the blank line ending the headers is in. Only the first 8192 bytes are
      // examined.
      const QByteArray request = socket->peek(8192);
      if (!request.contains("\r\n\r\n")) return;
      socket->readAll();
      const bool wanted = request.startsWith("GET /peer_interop.html");
      const QByteArray body = wanted ? _page : QByteArray("not found");
      // Content-Length and Connection: close mark where the body ends. The 404 body "not found",
      // for example, gives Content-Length: 9.
      socket->write((wanted ? QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")
                            : QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n")) +
                    "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      socket->disconnectFromHost();
    });
  }
}

}  // namespace tavrello::testing
