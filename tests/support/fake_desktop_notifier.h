#pragma once

#include "platform/desktop_notifier.h"

#include <QStringList>

namespace tavrello::testing {

// Keeps what would have reached the desktop; invoke() plays a user's choice on a notification.
class FakeDesktopNotifier final : public DesktopNotifier {
 public:
  using DesktopNotifier::DesktopNotifier;

  void show(const Notice& notice) override {
    shown << notice;
    open << notice.tag;
  }
  void close(const QString& tag) override {
    closed << tag;
    open.removeAll(tag);
  }
  void invoke(const QString& tag, const QString& action) { Q_EMIT actionInvoked(tag, action); }

  QList<Notice> shown;
  QStringList open;
  QStringList closed;
};

}  // namespace tavrello::testing
