/*
 * Test support that builds one client's calls on the WebSocket test fixture and turns what a
 * screen would be asked to show into text lines. CallEnv extends SignalingEnv. Its constructor
 * scripts the server, starts it, optionally registers, and then builds the peer service over the
 * fake engine and the calls manager over services(), with a CallRecorder observing. Tests feed
 * server messages through receive and settle, which mix short real waits with virtual clock
 * advances. They then read screen.take(), sounds(), historyEntries(), and the lists filled by the
 * remote-log and callback lambdas.
 */
#pragma once

#include "core/calls/calls_manager.h"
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

// What a screen observing the calls would be asked to show, one line per request.
class CallRecorder : public QObject {
 public:
  QStringList events;
  std::optional<AppContact> lastReceivedContact;
  QString lastReceivedFrom;
  int historyReloads = 0;

  // One connection per manager signal, with the recorder as context. Failure notices of 3000 ms,
  // for example, read "notice red 3000: <text>".
  void observe(CallsManager& calls) {
    connect(&calls, &CallsManager::notice, this, [this](const QString& text, NoticeKind kind, int ms) {
      events << QStringLiteral("notice %1 %2: %3").arg(kindName(kind)).arg(ms).arg(text);
    });
    connect(&calls, &CallsManager::userNotFound, this,
            [this](const QString& username) { events << QStringLiteral("not found ") + username; });
    connect(&calls, &CallsManager::unavailable, this, [this](const QString& username, const std::optional<AppContact>&) {
      events << QStringLiteral("callback dialog %1 Unavailable compose").arg(username);
    });
    connect(&calls, &CallsManager::callbackRequestReceived, this,
            [this](const QString& username, const AppContact& contact, const std::optional<QString>&) {
              events << QStringLiteral("callback dialog %1 - received").arg(username);
              lastReceivedFrom = username;
              lastReceivedContact = contact;
            });
    connect(&calls, &CallsManager::infoReceived, this,
            [this](const QString& title, const QString& body) { events << QStringLiteral("info %1: %2").arg(title, body); });
    connect(&calls, &CallsManager::historyChanged, this, [this] { ++historyReloads; });
    connect(&calls, &CallsManager::conversationStarted, this,
            [this](Call* call) { events << QStringLiteral("open conversation ") + call->peer(); });
    connect(&calls, &CallsManager::callStarted, this, [this](Call* call) { watch(call); });
  }

  // Per-call state lives in shared bools captured by the lambdas. "close searching" is recorded
  // once, on the first phase after placing. An end is recorded only if the call reached a
  // conversation: "pop to home" for a hang-up here, "close conversation" otherwise.
  void watch(Call* call) {
    if (call->phase() == CallPhase::placing) {
      events << QStringLiteral("searching ") + (call->contact() ? call->contact()->name : call->peer());
    }
    auto placing = std::make_shared<bool>(call->phase() == CallPhase::placing);
    auto conversation = std::make_shared<bool>(false);
    connect(call, &Call::phaseChanged, this, [this, placing, conversation](CallPhase phase) {
      if (*placing && phase != CallPhase::placing) {
        *placing = false;
        events << QStringLiteral("close searching");
      }
      if (phase == CallPhase::inConversation) *conversation = true;
    });
    connect(call, &Call::ended, this, [this, conversation](CallEnd reason) {
      if (!*conversation) return;
      events << (reason == CallEnd::hungUpHere ? QStringLiteral("pop to home") : QStringLiteral("close conversation"));
    });
  }

  // Returns the events so far and leaves the list empty for the next step.
  QStringList take() { return std::exchange(events, {}); }

  static QString kindName(NoticeKind kind) {
    switch (kind) {
      case NoticeKind::failure: return QStringLiteral("red");
      case NoticeKind::busy: return QStringLiteral("orange");
      case NoticeKind::success: return QStringLiteral("green");
      case NoticeKind::info: return QStringLiteral("plain");
    }
    // Values outside the four listed kinds give an empty name.
    return QString();
  }
};

// One client's calls over the WebSocket fixture, the fake peer engine, fake sounds and
// in-memory preferences, on virtual time. `registerFirst` false leaves the registration to the
// test, after the calls exist (a pending call is handed over at registration).
struct CallEnv : SignalingEnv {
  // `registerFirst` false leaves registration to the test after the calls exist. The peer service
  // is built in the body because its signaling lambdas use `service`.
  explicit CallEnv(QString user = QStringLiteral("alice"), bool registerFirst = true) : own(std::move(user)) {
    server.scriptSignaling();
    start();
    if (registerFirst) registerAs(own);
    peer = std::make_unique<WebRTCService>(
        engine,
        WebRTCService::Signaling{[this](const nlohmann::ordered_json& m) { service->sendMessage(m); },
                                 [this]() { return service->clearLocalPendingCallState(); }},
        WebRTCService::Options{}, clock);
    calls = std::make_unique<CallsManager>(own, services());
    screen.observe(*calls);
  }
  // The manager is given a reference to `peer`, so it is destroyed first. Processing events
  // afterwards lets deferred deletions and queued calls run while the fixture still exists.
  ~CallEnv() {
    calls.reset();
    peer.reset();
    VirtualClock::processEvents();
  }

  // The remote-log lambda records each text. The callback-request lambda records
  // "message|recipient|title" and throws when callbackFailure is set. The next callback adds
  // "front" to the screen's events, and the last counts memoryReleases.
  CallsServices services() {
    return CallsServices{std::make_shared<WebSocketCallSignaling>(*service),
                         *peer,
                         bus,
                         sound,
                         history,
                         config,
                         clock,
                         [this](QString text) -> QCoro::Task<void> {
                           remoteLogs << text;
                           co_return;
                         },
                         [this](QString message, QString recipient, QString title) -> QCoro::Task<void> {
                           callbackRequests << QStringLiteral("%1|%2|%3").arg(message, recipient, title);
                           if (!callbackFailure.isEmpty()) throw std::runtime_error(callbackFailure.toStdString());
                           co_return;
                         },
                         [this] { screen.events << QStringLiteral("front"); },
                         [this] { ++memoryReleases; }};
  }

  CallState state() const { return calls->state(); }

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
  // Runs the history task to completion on the virtual clock.
  QList<CallHistoryEntry> historyEntries() { return clock.run(history.getHistory()); }

  QString own;
  FakeDeviceInfo device;
  // config and preferences come from SignalingEnv, which is constructed before these members.
  // Declaration order then puts device before api and api before history.
  ApiService api{config, preferences, device, clock};
  HistoryService history{preferences, api, config};
  FakeSoundPlayerFactory players;
  SoundService sound{players.function(), [] { return false; }, QStringLiteral("/sounds"), clock};
  FakePeerConnectionFactory engine;
  std::unique_ptr<WebRTCService> peer;
  CallRecorder screen;
  std::unique_ptr<CallsManager> calls;
  QStringList remoteLogs;
  QStringList callbackRequests;
  // Non-empty makes each callback request throw this text after recording it.
  QString callbackFailure;
  int memoryReleases = 0;
};

}  // namespace tavrello::testing
