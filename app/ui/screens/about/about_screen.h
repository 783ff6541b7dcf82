#pragma once

#include "platform/clock.h"

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;

namespace tavrello {

class DeviceInfo;

// Product name and version, what it is, the legal pages and how to reach us.
class AboutScreen : public QWidget {
  Q_OBJECT
 public:
  // Opens an address in the user's browser or mail program; false when nothing could open it.
  using UrlLauncher = std::function<bool(const QUrl&)>;

  static inline const QString kWebSite = QStringLiteral("https://tavrello.app");
  static inline const QString kSupportEmail = QStringLiteral("support@tavrello.app");
  static inline const QString kLaunchFailed = QStringLiteral("Could not open the link. Please try again later.");

  explicit AboutScreen(UrlLauncher launcher = {}, Clock& clock = Clock::instance(),
                       DeviceInfo* device = nullptr, QWidget* parent = nullptr);

  QString versionText() const;
  QString footerText() const;
  // The last failure message shown (empty when none).
  QString lastMessage() const { return _lastMessage; }

  void _launchUrl(const QString& address);

 Q_SIGNALS:
  void closed();

 private:
  UrlLauncher _launcher;
  QLabel* _version;
  QLabel* _footer;
  QString _lastMessage;
};

}  // namespace tavrello
