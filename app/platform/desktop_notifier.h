#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QWindow;

namespace tavrello {

// Notices outside the program's window: a desktop notification where the desktop has a
// notification service (the freedesktop one over D-Bus on Linux), the taskbar button's flash on
// Windows. One notification per tag: showing a tag again replaces it.
class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  struct Action {
    QString id;
    QString label;
  };
  struct Notice {
    QString tag;
    QString title;
    QString body;
    QImage image;
    QList<Action> actions;
    bool urgent = false;  // stays until answered or closed
  };
  // The id an activation of the notification itself (a click on it) reports.
  static constexpr const char* kDefaultAction = "default";

  using QObject::QObject;
  ~DesktopNotifier() override = default;

  // The window whose taskbar entry stands for the program (used where the desktop flashes it).
  virtual void setWindow(QWindow* window) { Q_UNUSED(window); }
  virtual void show(const Notice& notice) = 0;
  virtual void close(const QString& tag) = 0;

  // The platform's notifier: freedesktop notifications on Linux, the taskbar on Windows.
  static std::unique_ptr<DesktopNotifier> create(QObject* parent = nullptr);

 Q_SIGNALS:
  // An action of a shown notification was chosen (`kDefaultAction` for a click on it).
  void actionInvoked(const QString& tag, const QString& actionId);
};

}  // namespace tavrello
