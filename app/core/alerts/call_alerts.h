#pragma once

#include "core/models/app_contact.h"
#include "platform/desktop_notifier.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace tavrello {

// Tells the user about a ringing call or a callback request while the program's window is not
// the active one: a desktop notification (with "Accept" and "Decline" for a call) and the
// window marked as wanting attention. A click on the notification raises the window. A
// notification carries who is calling or asking, never what anybody wrote.
class CallAlerts : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<bool()> windowActive;
    std::function<void()> raiseWindow;
    std::function<void()> markWindow;  // the taskbar's "needs attention"
    std::function<void()> accept;      // answers the ringing call
    std::function<void()> decline;
  };
  static constexpr const char* kCallTag = "call";
  static constexpr const char* kCallbackTag = "callback";

  CallAlerts(DesktopNotifier& notifier, Hooks hooks, QObject* parent = nullptr);
  ~CallAlerts() override;

  // The caller whose call rings now, or none; repeated values change nothing.
  void setRinging(const std::optional<QString>& caller, const std::optional<AppContact>& contact);
  void callbackRequested(const QString& username, const std::optional<AppContact>& contact);

  // The picture a notification shows for a user: the avatar letter on its palette colour.
  static QImage avatarImage(const QString& username, const std::optional<AppContact>& contact);

 private:
  void onAction(const QString& tag, const QString& action);

  QPointer<DesktopNotifier> _notifier;
  Hooks _hooks;
  std::optional<QString> _ringing;
};

}  // namespace tavrello
