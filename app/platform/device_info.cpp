/*
 * Answers DeviceInfo from Qt and the operating system through one static SystemDeviceInfo. It also
 * supplies the fixed platform names and the parsing of a version's build number.
 */
#include "platform/device_info.h"

#include "tavrello_version.h"

#include <QGuiApplication>
#include <QSysInfo>
#include <QWindow>

#include <stdexcept>

namespace tavrello {
namespace {

class SystemDeviceInfo final : public DeviceInfo {
 public:
  QString computerName() const override {
    const QString name = QSysInfo::machineHostName();
    // An empty host name is reported as an error rather than sent as an empty name.
    if (name.isEmpty()) throw std::runtime_error("The computer name is not available");
    return name;
  }

  QString packageVersion() const override {
    // Joined from build-time macros into the form that buildNumberOf() splits at the '+'.
    return QStringLiteral(TAVRELLO_VERSION) + QLatin1Char('+') + QStringLiteral(TAVRELLO_BUILD_NUMBER);
  }

  std::optional<QSizeF> firstViewLogicalSize() const override {
    // Without a QGuiApplication (a plain QCoreApplication) there are no windows to ask.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    // The main window: the first shown top-level window that is not a dialog of another one.
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (!window->isVisible() || window->transientParent()) continue;
      // QWindow sizes are already device-independent (physical size over the pixel ratio).
      return QSizeF(window->size());
    }
    return std::nullopt;
  }

  // Converts to local time at that instant, so daylight saving applies: a zone one hour east of
  // UTC gives 7200 during its summer time.
  int utcOffsetSeconds(const QDateTime& at) const override { return at.toLocalTime().offsetFromUtc(); }

  QString timeZoneName(const QDateTime& at) const override { return at.toLocalTime().timeZoneAbbreviation(); }
};

}  // namespace

DeviceInfo& DeviceInfo::instance() {
  static SystemDeviceInfo info;
  return info;
}

QString clientPlatformName() {
#ifdef Q_OS_WIN
  return QStringLiteral("windows");
#else
  return QStringLiteral("linux");
#endif
}

QString deviceMakerName() {
#ifdef Q_OS_WIN
  return QStringLiteral("Microsoft");
#else
  return QStringLiteral("Linux");
#endif
}

std::optional<QString> buildNumberOf(const QString& version) {
  // Splits at the first '+': "1.2+3+4" gives "3+4", and "1.2+ 7 " gives "7".
  const qsizetype plus = version.indexOf(QLatin1Char('+'));
  if (plus < 0) return std::nullopt;
  const QString number = version.mid(plus + 1).trimmed();
  if (number.isEmpty()) return std::nullopt;
  return number;
}

}  // namespace tavrello
