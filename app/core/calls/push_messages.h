#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <optional>

namespace tavrello {

class ConfigService;
class EventBusService;
class SoundService;

// One message of the push-messaging service: text data and an optional notification.
struct PushMessage {
  struct Notification {
    std::optional<QString> title;
    std::optional<QString> body;
  };
  std::map<QString, QString> data;
  std::optional<Notification> notification;
};

// The screen side of push messages: the root navigator's current screen shows the dialogs.
class PushView {
 public:
  virtual ~PushView() = default;
  virtual bool hasCurrentScreen() const = 0;
  // One "OK" button.
  virtual void showPushInfo(const QString& title, const QString& body) = 0;
  // "Cancel" and "Open"; `onOpen` runs after the dialog closed.
  virtual void showPushUrl(const QString& title, const QString& body, std::function<void()> onOpen) = 0;
  // Avatar (when there is an address) beside the title; "Cancel" and "Call".
  virtual void showPushCall(const QString& title, const QString& body, std::optional<QString> avatar,
                            std::function<void()> onCall) = 0;
};

// Handles push messages for a platform layer that receives them (none is set up on the desktop).
class PushMessageHandler : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    // Opens an address in the system's default handler; throws on failure.
    std::function<void(const QString&)> openUrl;
    // Loads the environment file (the background handler runs before the application has).
    std::function<void()> loadEnvironment;
  };

  PushMessageHandler(PushView& view, SoundService& sound, EventBusService& bus, ConfigService& config, Hooks hooks,
                     QObject* parent = nullptr);

  // The foreground handler.
  QCoro::Task<void> handleMessage(PushMessage message);
  // For messages that arrive while the application is not in the foreground.
  QCoro::Task<void> handleBackgroundMessage(PushMessage message);

 private:
  QCoro::Task<void> _handlePushMessage(PushMessage message);
  QCoro::Task<void> _firebaseMessagingBackgroundHandler(PushMessage message);

  PushView& _view;
  SoundService& _sound;
  EventBusService& _bus;
  ConfigService& _config;
  Hooks _hooks;
};

}  // namespace tavrello
