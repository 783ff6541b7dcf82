#pragma once

#include "core/calls/call_controller.h"
#include "core/calls/call_view.h"
#include "core/services/api_service.h"
#include "core/services/history_service.h"
#include "core/services/sound_service.h"
#include "core/services/webrtc_service.h"
#include "fake_device_info.h"
#include "fake_peer_connection.h"
#include "fake_sound_player.h"
#include "signaling_env.h"

#include <QFileInfo>
#include <QStringList>

#include <memory>

namespace tavrello::testing {

// Records what the controller asks its screen to do, one line per request.
class RecordingCallView final : public CallView {
 public:
  QStringList events;
  std::optional<CallbackDialogRequest> lastCallbackDialog;
  bool homeOnTop = true;
  CallController* controller = nullptr;

  void refreshCall() override { ++refreshes; }
  void showNotice(const QString& text, NoticeKind kind, int ms) override {
    events << QStringLiteral("notice %1 %2: %3").arg(kindName(kind)).arg(ms).arg(text);
  }
  void showSearchingDialog(const QString& name) override { events << QStringLiteral("searching ") + name; }
  void closeSearchingDialog() override { events << QStringLiteral("close searching"); }
  void showUserNotFound(const QString& username) override { events << QStringLiteral("not found ") + username; }
  void showCallbackDialog(CallbackDialogRequest request) override {
    events << QStringLiteral("callback dialog %1 %2 %3")
                  .arg(request.username, request.title.value_or(QStringLiteral("-")),
                       request.receivedMode ? QStringLiteral("received") : QStringLiteral("compose"));
    lastCallbackDialog = std::move(request);
  }
  void showInfoDialog(const QString& title, const QString& body) override {
    events << QStringLiteral("info %1: %2").arg(title, body);
  }
  QCoro::Task<void> bringToFront() override {
    events << QStringLiteral("front");
    co_return;
  }
  void openConversation(const QString& peer, std::optional<AppContact>) override {
    events << QStringLiteral("open conversation ") + peer;
    homeOnTop = false;
  }
  void closeConversation() override {
    events << QStringLiteral("close conversation");
    homeOnTop = true;
    if (controller) controller->conversationClosed();
  }
  void popToHome() override {
    events << QStringLiteral("pop to home");
    homeOnTop = true;
  }
  bool isHomeOnTop() const override { return homeOnTop; }
  void reloadHistory() override { ++reloads; }

  QStringList take() { return std::exchange(events, {}); }
  int refreshes = 0;
  int reloads = 0;

  static QString kindName(NoticeKind kind) {
    switch (kind) {
      case NoticeKind::failure: return QStringLiteral("red");
      case NoticeKind::busy: return QStringLiteral("orange");
      case NoticeKind::success: return QStringLiteral("green");
      case NoticeKind::info: return QStringLiteral("plain");
    }
    return QString();
  }
};

// One client's call control over the WebSocket fixture, the fake peer engine, fake sounds and
// in-memory preferences, on virtual time.
struct CallEnv : SignalingEnv {
  explicit CallEnv(QString user = QStringLiteral("alice")) : own(std::move(user)) {
    server.scriptSignaling();
    start();
    registerAs(own);
    peer = std::make_unique<WebRTCService>(
        engine,
        WebRTCService::Signaling{[this](const nlohmann::ordered_json& m) { service->sendMessage(m); },
                                 [this]() { return service->clearLocalPendingCallState(); }},
        WebRTCService::Options{}, clock);
    controller = std::make_unique<CallController>(own, view, services());
    view.controller = controller.get();
    controller->start();
  }
  ~CallEnv() {
    controller.reset();
    peer.reset();
    VirtualClock::processEvents();
  }

  CallControllerServices services() {
    return CallControllerServices{
        *service, *peer, bus, sound, history, config, clock,
        [this](QString text) -> QCoro::Task<void> {
          remoteLogs << text;
          co_return;
        },
        [this](QString message, QString recipient, QString title) -> QCoro::Task<void> {
          callbackRequests << QStringLiteral("%1|%2|%3").arg(message, recipient, title);
          if (!callbackFailure.isEmpty()) throw std::runtime_error(callbackFailure.toStdString());
          co_return;
        }};
  }

  // Lets queued events, sound starts and posted engine completions run.
  void settle(Milliseconds span = Milliseconds(300)) {
    WsFixture::waitUntil([] { return false; }, 30);
    clock.advance(span);
  }
  // A server message, delivered and handled.
  void receive(const nlohmann::ordered_json& message) {
    server.send(message);
    const auto before = log.lines().size();
    WsFixture::waitUntil([&] { return log.lines().size() > before; }, 2000);
    settle();
  }
  QStringList sounds() const {
    QStringList names;
    for (const auto& player : players.players) {
      for (const auto& path : player->played) names << QFileInfo(path).fileName();
    }
    return names;
  }
  QList<CallHistoryEntry> historyEntries() { return clock.run(history.getHistory()); }

  QString own;
  FakeDeviceInfo device;
  ApiService api{config, preferences, device, clock};
  HistoryService history{preferences, api, config};
  FakeSoundPlayerFactory players;
  SoundService sound{players.function(), [] { return false; }, QStringLiteral("/sounds"), clock};
  FakePeerConnectionFactory engine;
  std::unique_ptr<WebRTCService> peer;
  RecordingCallView view;
  std::unique_ptr<CallController> controller;
  QStringList remoteLogs;
  QStringList callbackRequests;
  QString callbackFailure;
};

}  // namespace tavrello::testing
