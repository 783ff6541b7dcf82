// Not a test: shows the desktop notification of a ringing call (and of a callback request) the way
// the program does, for a screenshot of what the desktop draws of it:
//   notification_preview [seconds]   (in a session with a notification service, e.g. under Xvfb)
#include "core/alerts/call_alerts.h"

#include <QGuiApplication>
#include <QTimer>

int main(int argc, char** argv) {
  using namespace tavrello;
  QGuiApplication app(argc, argv);
  const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 3;
  const std::unique_ptr<DesktopNotifier> notifier = DesktopNotifier::create();
  CallAlerts::Hooks hooks;
  hooks.windowActive = [] { return false; };
  CallAlerts alerts(*notifier, hooks);
  alerts.setRinging(QStringLiteral("maria"), AppContact(QStringLiteral("Maria"), QStringLiteral("maria"), 4));
  alerts.callbackRequested(QStringLiteral("jonas"), std::nullopt);
  QTimer::singleShot(seconds * 1000, &app, &QGuiApplication::quit);
  return app.exec();
}
