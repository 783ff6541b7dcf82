/*
 * Builds a home screen for widget tests on top of the backend harness, filling each HomeServices
 * hook with a lambda over the harness's own stores, sound service and backend client. Hooks whose
 * order matters record their names in steps, and optional completions let a test hold a backend
 * log line or a server history clear in flight. open uses whatever calls and peer services exist
 * at that moment, so openWithCalls creates them first. FakeCallSignaling keeps outgoing frames and
 * lets a test feed server messages to the registered handlers.
 */
#pragma once

#include "backend_harness.h"
#include "core/calls/calls_manager.h"
#include "core/home/home_controller.h"
#include "core/services/webrtc_service.h"
#include "fake_peer_connection.h"
#include "core/services/event_bus_service.h"
#include "core/services/settings_service.h"
#include "core/services/sound_service.h"
#include "fake_sound_player.h"
#include "platform/start_on_login.h"
#include "ui/screens/home/home_screen.h"
#include "ui/widgets/dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>

namespace tavrello::testing {

class NoStartOnLogin final : public StartOnLogin {
 public:
  QCoro::Task<CommandResult> check() override { co_return CommandResult{}; }
  QString updateCommand(bool) const override { return QString(); }
  QCoro::Task<CommandResult> update(bool) override { co_return CommandResult{}; }
};

// Signaling for a home screen's calls: what goes out is kept, what the server says is handed in.
class FakeCallSignaling final : public CallSignaling {
 public:
  // Ids come from one counter shared by all types and start at 1; removeHandler needs both the
  // type and the id to find an entry.
  int addHandler(const QString& type, Handler handler) override {
    _handlers[type].emplace_back(++_nextId, std::move(handler));
    return _nextId;
  }
  void removeHandler(const QString& type, int id) override {
    // An unknown id removes nothing, but the lookup still leaves an empty list for that type.
    std::erase_if(_handlers[type], [id](const auto& entry) { return entry.first == id; });
  }
  void send(Message message) override { sent.push_back(std::move(message)); }
  bool isConnected() const override { return true; }
  void reconnect() override {}
  void setPendingCallHook(PendingCallHook) override {}

  void deliver(const Message& message) {
    // The handler list is copied first, so a handler that adds or removes handlers for this type
    // during delivery does not disturb the loop; a type with no handlers drops the message.
    const auto handlers = _handlers[signaling::typeOf(message)];
    for (const auto& entry : handlers) entry.second(message);
  }
  QStringList sentTypes() const {
    QStringList types;
    for (const auto& frame : sent) types << signaling::typeOf(frame);
    return types;
  }

  // Every frame given to send, in order, including those the peer service sends through it in
  // openWithCalls.
  std::vector<Message> sent;

 private:
  std::map<QString, std::vector<std::pair<int, Handler>>> _handlers;
  int _nextId = 0;
};

// A home screen over the real history store, settings and backend client (against a loopback
// fixture, or a closed port for a stopped server), in-memory preferences and virtual time.
// Call control is left out: the screen's own behaviour is under test.
struct HomeHarness : BackendHarness {
  explicit HomeHarness(quint16 apiPort = 0) : BackendHarness(apiPort) {
    setAccount(QStringLiteral("7"), QStringLiteral("ann"), QStringLiteral("tok"));
    // Settings initialisation runs to completion on the virtual clock before any test body uses
    // them.
    clock.run(settings.init());
  }
  ~HomeHarness() {
    // Screen first, then calls, then peer: the screen holds pointers to both and the call manager
    // was given the peer service; processEvents then delivers whatever their teardown posted.
    screen.reset();
    calls.reset();
    peer.reset();
    VirtualClock::processEvents();
  }

  void storeHistory(int count) {
    for (int i = 0; i < count; ++i) {
      // Entry i is for peer<i>, i+1 minutes before now, so peer0 is the newest; the third argument
      // alternates, true for even i.
      clock.run(history->updateHistory(QStringLiteral("peer%1").arg(i), clock.now().addSecs(-60 * (i + 1)), i % 2 == 0,
                                       std::nullopt, std::nullopt));
    }
  }

  HomeServices services() {
    HomeServices s;
    s.clock = &clock;
    s.webBase = config.webBaseUrl();
    s.debugMode = config.debugMode();
    s.tapAction = [this] { return tapAction; };
    s.getHistory = [this] { return history->getHistory(); };
    s.deleteEntry = [this](QString name) { return history->deleteEntry(std::move(name)); };
    s.clearLocalHistory = [this] { return history->clearHistory(); };
    s.clearServerHistory = [this]() -> QCoro::Task<void> {
      // While serverClearGate is set, the clear waits on a copy of it before calling the backend,
      // so a test can look at the screen while the request is still pending.
      if (serverClearGate) {
        const Completion<> gate = *serverClearGate;
        co_await gate;
      }
      co_await api->clearCallHistory();
    };
    s.remoteLog = [this](QString line) -> QCoro::Task<void> {
      // The line is recorded before any wait, so a test sees it even while remoteLogGate holds the
      // call open.
      remoteLogs << line;
      if (remoteLogGate) {
        Completion<> gate = *remoteLogGate;
        co_await gate;
      }
    };
    s.sendContactMessage = [this](QString text) { return api->sendContactMessage(std::move(text)); };
    s.stopSound = [this] {
      steps << QStringLiteral("stopSound");
      return sound.stopSound();
    };
    s.clearPreferences = [this]() -> QCoro::Task<void> {
      steps << QStringLiteral("clearPreferences");
      // The step is recorded before the failure, so steps still show that the clear was attempted.
      if (preferencesFail) throw std::runtime_error("the preferences file is read-only");
      co_await preferences.clear();
    };
    s.resetSettings = [this] {
      steps << QStringLiteral("resetSettings");
      return settings.resetSettings();
    };
    s.setClipboard = [](QString text) { QGuiApplication::clipboard()->setText(text); };
    s.pickImage = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    s.avatarUrl = [this] { return preferences.getAvatarUrl(); };
    s.saveAvatarUrl = [this](std::optional<QString> url) { preferences.saveAvatarUrl(std::move(url)); };
    return s;
  }

  // The screen observes calls of its own (as the shell's would be), over fake signaling and engine.
  HomeScreen& openWithCalls() {
    // The peer service sends through the same fake signaling the call manager uses, so every frame
    // from either ends up in signaling->sent.
    peer = std::make_unique<WebRTCService>(
        engine, WebRTCService::Signaling{[this](const nlohmann::ordered_json& m) { signaling->send(m); }, {}},
        WebRTCService::Options{QStringLiteral("stun:127.0.0.1:19302"), true}, clock);
    calls = std::make_unique<CallsManager>(
        QStringLiteral("ann"), CallsServices{signaling, *peer, bus, sound, *history, config, clock, nullptr, nullptr, nullptr});
    return open();
  }

  HomeScreen& open() {
    HomeScreenDeps deps;
    deps.home = services();
    deps.bus = &bus;
    deps.calls = calls.get();
    deps.peer = peer.get();
    // The logout callback records the store's keys at that moment, so a test can check what was
    // already cleared when logout ran.
    screen = std::make_unique<HomeScreen>(QStringLiteral("ann"), [this] {
      steps << QStringLiteral("onLogout");
      keysAtLogout = store->keys();
    }, deps);
    screen->resize(480, 720);
    screen->show();
    settle();
    return *screen;
  }

  // Advances virtual time by 50 ms so the screen's timers and posted work run before the test
  // looks.
  void settle() { clock.advance(Milliseconds(50)); }

  // The visible dialog of this title, if any.
  static QDialog* dialog(const QString& title) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* found = qobject_cast<QDialog*>(widget);
      // Dialogs are matched by accessible name, not window title, and hidden ones are skipped; the
      // first match wins.
      if (found && found->isVisible() && found->accessibleName() == title) return found;
    }
    return nullptr;
  }
  static bool click(QWidget* root, const QString& label) {
    for (auto* button : root->findChildren<QAbstractButton*>()) {
      // Only visible buttons under root count; false when none has that accessible name, so a test
      // can assert that the click happened.
      if (button->accessibleName() == label && button->isVisible()) {
        button->click();
        return true;
      }
    }
    return false;
  }

  EventBusService bus{preferences};
  // The lambda holds its own shared pointer to the harness's store and returns it each time, so
  // settings and the harness read and write the same data.
  SettingsService settings{[s = store]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return s; },
                           std::make_shared<NoStartOnLogin>()};
  FakeSoundPlayerFactory players;
  SoundService sound{players.function(), [] { return false; }, QStringLiteral("/sounds"), clock};
  HistoryTapAction tapAction = HistoryTapAction::call;
  // While set, every backend log line waits for it (a slow backend).
  std::optional<Completion<>> remoteLogGate;
  bool preferencesFail = false;
  // While set, clearing the server's history waits for it.
  std::optional<Completion<>> serverClearGate;
  QStringList remoteLogs;
  QStringList steps;
  QStringList keysAtLogout;
  // Shared so the call manager, the peer service's send lambda and the test all reach the one
  // instance.
  std::shared_ptr<FakeCallSignaling> signaling = std::make_shared<FakeCallSignaling>();
  FakePeerConnectionFactory engine;
  std::unique_ptr<WebRTCService> peer;
  std::unique_ptr<CallsManager> calls;
  std::unique_ptr<HomeScreen> screen;
};

}  // namespace tavrello::testing
