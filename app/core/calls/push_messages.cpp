/*
 * Turns push messages into dialogs on the current screen, choosing by the data field "type".
 * Incoming-call and call-canceled messages are dropped, info shows its notification, url offers to
 * open an address through the openUrl hook, call plays a sound and then offers a callback request
 * through the event bus, and rate-us and unknown types are only logged. The background entry runs
 * the loadEnvironment hook, makes the service singletons exist, then starts the same path without
 * waiting for it. Every dialog needs a current screen in the view; without one the message is
 * dropped.
 */
#include "core/calls/push_messages.h"

#include "core/models/app_contact.h"
#include "core/services/call_handler_service.h"
#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/firebase_service.h"
#include "core/services/sound_service.h"
#include "core/util/avatar.h"
#include "core/util/string_hash.h"
#include "platform/log.h"

#include <QPointer>

#include <nlohmann/json.hpp>

#include <exception>

namespace tavrello {

namespace {

// The handling mode used on this platform, in its text form.
const QString kColdStart = QStringLiteral("CallHandlingMode.coldStart");

// Renders the data map as one JSON object for log lines; keys come out in the map's sorted order
// because ordered_json keeps insertion order, and every value stays a string.
QString dataText(const std::map<QString, QString>& data) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, value] : data) json[key.toStdString()] = value.toStdString();
  return QString::fromStdString(json.dump());
}

// Absent keys give nullopt, so a key present with an empty value still passes the required-field
// checks below.
std::optional<QString> field(const std::map<QString, QString>& data, const char* key) {
  auto it = data.find(QString::fromLatin1(key));
  if (it == data.end()) return std::nullopt;
  return it->second;
}

}  // namespace

PushMessageHandler::PushMessageHandler(PushView& view, SoundService& sound, EventBusService& bus, ConfigService& config,
                                       Hooks hooks, QObject* parent)
    : QObject(parent), _view(view), _sound(sound), _bus(bus), _config(config), _hooks(std::move(hooks)) {}

QCoro::Task<void> PushMessageHandler::handleMessage(PushMessage message) {
  co_await _handlePushMessage(std::move(message));
}

QCoro::Task<void> PushMessageHandler::handleBackgroundMessage(PushMessage message) {
  co_await _firebaseMessagingBackgroundHandler(std::move(message));
}

QCoro::Task<void> PushMessageHandler::_handlePushMessage(PushMessage message) {
  // Guards the steps after the awaited sound, since the handler may be destroyed while it plays.
  QPointer<PushMessageHandler> self(this);
  const auto& data = message.data;
  const QString type = field(data, "type").value_or(QString());
  TLOG(lcPush, QStringLiteral("Handling push message of type: ") + type + QStringLiteral(" with mode: ") + kColdStart);
  const auto title = message.notification ? message.notification->title : std::nullopt;
  const auto body = message.notification ? message.notification->body : std::nullopt;

  if (type == QLatin1String("incoming-call") || type == QLatin1String("call-canceled")) co_return;

  if (type == QLatin1String("info")) {
    TLOG(lcPush, QStringLiteral("Received info push: ") + dataText(data));
    // An info message without a notification block shows nothing; a missing title becomes
    // "Notification" and a missing body empty text.
    if (message.notification && _view.hasCurrentScreen()) {
      _view.showPushInfo(title.value_or(QStringLiteral("Notification")), body.value_or(QString()));
    }
    co_return;
  }

  if (type == QLatin1String("url")) {
    TLOG(lcPush, QStringLiteral("Received url push: ") + dataText(data));
    const auto url = field(data, "url");
    if (!url || !title || !body || !_view.hasCurrentScreen()) {
      TLOG(lcPush, QStringLiteral("Invalid url notification: missing required fields"));
      co_return;
    }
    // The hook is copied into the callback, so Open does not go through this handler; an empty
    // hook is reported through the same catch as a launch failure.
    auto openUrl = _hooks.openUrl;
    _view.showPushUrl(*title, *body, [openUrl, address = *url]() {
      try {
        if (!openUrl) throw std::runtime_error("no URL launcher");
        openUrl(address);
      } catch (const std::exception& error) {
        TLOG(lcPush, QStringLiteral("Error launching URL: ") + QString::fromUtf8(error.what()));
      }
    });
    co_return;
  }

  if (type == QLatin1String("call")) {
    TLOG(lcPush, QStringLiteral("Received call push: ") + dataText(data));
    const auto username = field(data, "username");
    if (!username || !title || !body || !_view.hasCurrentScreen()) {
      TLOG(lcPush, QStringLiteral("Invalid call notification: missing required fields"));
      co_return;
    }
    std::optional<QString> avatar = field(data, "avatar");
    // A given avatar is resolved against the configured web base before it is shown and put in the
    // contact.
    if (avatar) avatar = resolveAvatarUrl(*avatar, _config.webBaseUrl());
    SoundPlayOptions once;
    co_await _sound.playSound(QStringLiteral("attention.wav"), once);
    if (!self) co_return;
    EventBusService* bus = &_bus;
    // The contact is built from the username alone: it fills both name arguments, and
    // stableStringHash gives the same third value each time the same name arrives.
    const AppContact contact(*username, *username, stableStringHash(*username), avatar);
    _view.showPushCall(*title, *body, avatar, [bus, name = *username, contact]() {
      // The callback request is a coroutine started and left to finish on its own; its failure is
      // only logged.
      [](EventBusService* bus, QString name, AppContact contact) -> QCoro::Task<void> {
        try {
          co_await bus->requestCallback(name, contact);
        } catch (const std::exception& error) {
          TLOG(lcPush, QStringLiteral("Error requesting callback: ") + QString::fromUtf8(error.what()));
        }
      }(bus, name, contact);
    });
    co_return;
  }

  if (type == QLatin1String("rate-us")) {
    TLOG(lcPush, QStringLiteral("Received rate-us push: ") + dataText(data));
    co_return;
  }

  TLOG(lcPush, QStringLiteral("Unknown push message type: ") + type + QStringLiteral(" with message: ") + dataText(data));
}

QCoro::Task<void> PushMessageHandler::_firebaseMessagingBackgroundHandler(PushMessage message) {
  TLOG(lcPush, QStringLiteral("Background handler started"));
  TLOG(lcPush, QStringLiteral("Message data: ") + dataText(message.data));
  if (_hooks.loadEnvironment) _hooks.loadEnvironment();
  // The instance() results are discarded; these calls only make sure both singletons exist before
  // the message is handled.
  FirebaseService::instance();
  TLOG(lcPush, QStringLiteral("Firebase initialized in background"));
  CallHandlerService::instance();
  TLOG(lcPush, QStringLiteral("Skipping CallKit setup on non-Android platform"));
  _handlePushMessage(std::move(message));  // started, not awaited
  co_return;
}

}  // namespace tavrello
