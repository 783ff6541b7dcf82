#pragma once

#include <QDateTime>
#include <QSizeF>
#include <QString>

#include <optional>

namespace tavrello {

// What the backend is told about this computer and this build.
class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;

  // The computer's name; throws std::runtime_error when it cannot be read.
  virtual QString computerName() const = 0;
  // "0.1.21+121": the version, "+", the build number; throws when it cannot be read.
  virtual QString packageVersion() const = 0;
  // Logical size (device-independent pixels) of the application's first window; none when
  // there is no window to measure.
  virtual std::optional<QSizeF> firstViewLogicalSize() const = 0;
  // Local offset from UTC at the given moment, in seconds.
  virtual int utcOffsetSeconds(const QDateTime& at) const = 0;
  // The platform's name of the local time zone at the given moment ("CET").
  virtual QString timeZoneName(const QDateTime& at) const = 0;

  // The real one (Qt and the OS).
  static DeviceInfo& instance();
};

// "windows" on Windows, "linux" elsewhere: the platform the backend records for this client.
QString clientPlatformName();
// The maker field of the device description: "Microsoft" on Windows, "Linux" elsewhere.
QString deviceMakerName();

// The build number of a version text: what follows the "+" ("0.1.21+121" → "121"); none when
// there is no "+" or nothing after it.
std::optional<QString> buildNumberOf(const QString& version);

}  // namespace tavrello
