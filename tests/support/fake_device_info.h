/*
 * Device information whose values a test sets through public fields. The computer name and package
 * version throw runtime_error when set empty, so a test can make them unreadable.
 */
#pragma once

#include "platform/device_info.h"

#include <stdexcept>

namespace tavrello::testing {

// Device facts chosen by the test. An empty computer name or version reads as unreadable.
class FakeDeviceInfo final : public DeviceInfo {
 public:
  QString name = QStringLiteral("TEST-PC");
  QString version = QStringLiteral("0.1.21+121");
  std::optional<QSizeF> viewSize = QSizeF(400, 800);
  int offsetSeconds = 0;
  QString zoneName = QStringLiteral("UTC");

  QString computerName() const override {
    if (name.isEmpty()) throw std::runtime_error("computer name unavailable");
    return name;
  }
  QString packageVersion() const override {
    if (version.isEmpty()) throw std::runtime_error("package information unavailable");
    return version;
  }
  std::optional<QSizeF> firstViewLogicalSize() const override { return viewSize; }
  // Both the offset and the zone ignore the date they are asked about.
  int utcOffsetSeconds(const QDateTime&) const override { return offsetSeconds; }
  QString timeZoneName(const QDateTime&) const override { return zoneName; }
};

}  // namespace tavrello::testing
