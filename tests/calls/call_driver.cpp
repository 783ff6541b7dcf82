// One side of a call, headless: the real calls manager, signaling service and peer engine
// against a running tavrello-server. Prints what its screen would show, one line per event, for
// the integration test to read. Every wait is bounded.
//
//   call_driver [options] <port> <user> <token> <userId> <mode> [peer] [pendingSession]
//
// options: --host=ADDRESS (the server's address; 127.0.0.1), --stun=URL and --turn=URL (STUN_URL
// and TURN_URL; with --stun the production ICE settings apply: no loopback candidates), --chat
// (the conversation's own logic runs, so a lost connection ends the call as it does on screen).
//
// modes: call (place a call to peer, talk, hang up), call-wait (place, talk, wait for the peer's
// hang-up), cancel (place, cancel while it rings), answer (accept, talk, wait for hang-up),
// answer-hangup (accept, talk, hang up), decline, resume (a stored accepted call, talk, hang up)
#include "core/calls/calls_manager.h"
#include "core/chat/chat_controller.h"
#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "core/services/sound_service.h"
#include "core/services/turn_credentials.h"
#include "core/services/webrtc_service.h"
#include "core/services/websocket_service.h"
#include "core/util/env_file.h"
#include "fake_device_info.h"
#include "fake_sound_player.h"
#include "memory_preferences.h"
#include "memory_secret_store.h"
#include "platform/key_value_store.h"
#include "platform/log.h"
#include "run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMap>
#include <QTimer>

#include <cstdio>

using namespace tavrello;

namespace {

// The flush makes each line reach the reading test at once, even when stdout is a block-buffered
// pipe.
void say(const QString& line) {
  std::fprintf(stdout, "%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

// Runs the Qt event loop in waits of at most 20 ms until `done` holds or the deadline passes. It
// returns `done()` checked once more, so false means the limit ran out.
bool pumpUntil(const std::function<bool()>& done, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return done();
}

// Members are constructed in declaration order. So env exists before config, the store and secrets
// before preferences, and preferences before the event bus. The unique_ptr services are made in
// main only after env has been loaded.
struct Driver {
  QString port, user, token, userId, mode, peerName, pendingSession;
  QString host = QStringLiteral("127.0.0.1");
  QString stun, turn;
  bool chat = false;
  EnvFile env;
  ConfigService config{env};
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  std::shared_ptr<testing::MemorySecretStore> secrets = std::make_shared<testing::MemorySecretStore>();
  PreferencesService preferences = testing::preferencesOver(store, secrets, config);
  testing::FakeDeviceInfo device;
  EventBusService bus{preferences};
  std::unique_ptr<ApiService> api;
  std::unique_ptr<HistoryService> history;
  std::unique_ptr<WebSocketService> ws;
  std::unique_ptr<WebRTCService> peer;
  testing::FakeSoundPlayerFactory players;
  std::unique_ptr<SoundService> sound;
  std::unique_ptr<CallsManager> calls;
  std::unique_ptr<TurnCredentials> turnCredentials;
  std::unique_ptr<chat::ChatController> conversation;
  // QPointer, so it reads as null once the Call object is destroyed.
  QPointer<Call> talking;  // the call whose conversation is open
  QStringList received;
  bool talked = false;
  bool rang = false;
  // The placing modes are done only after at least one of these has been shown.
  int outcomes = 0;  // notices and dialogs shown
  bool conversationDone = false;

  // True while the chat controller is tearing the conversation down after losing the link.
  bool conversationLost() const { return conversation && conversation->isHangingUp(); }

  // Every connection uses the calls manager as context, so all of them drop when `calls` is reset
  // at shutdown.
  void observe() {
    QObject* context = calls.get();
    QObject::connect(calls.get(), &CallsManager::notice, context, [this](const QString& text, NoticeKind, int) {
      say(QStringLiteral("NOTICE ") + text);
      ++outcomes;
    });
    QObject::connect(calls.get(), &CallsManager::userNotFound, context, [this](const QString& username) {
      say(QStringLiteral("NOT_FOUND ") + username);
      ++outcomes;
    });
    QObject::connect(calls.get(), &CallsManager::unavailable, context, [this](const QString& username, const auto&) {
      say(QStringLiteral("CALLBACK_DIALOG ") + username + QStringLiteral(" Unavailable"));
      ++outcomes;
    });
    QObject::connect(calls.get(), &CallsManager::infoReceived, context,
                     [](const QString& title, const QString&) { say(QStringLiteral("INFO ") + title); });
    QObject::connect(calls.get(), &CallsManager::callStarted, context, [this](Call* call) { started(call); });
    QObject::connect(calls.get(), &CallsManager::conversationStarted, context, [this](Call* call) { opened(call); });
  }

  // An outgoing call prints SEARCHING with the contact's name if known, else the peer. An incoming
  // call acts only while ringing; "ring" mode just reports the first ring and leaves the call
  // ringing. Other modes answer 300 ms later, but only if that same call is still the ringing one;
  // the guard covers the call being destroyed or replaced meanwhile.
  void started(Call* call) {
    if (call->isOutgoing()) {
      say(QStringLiteral("SEARCHING ") + (call->contact() ? call->contact()->name : call->peer()));
      return;
    }
    if (call->phase() != CallPhase::ringing) return;
    const bool first = !rang;
    rang = true;
    if (mode == QLatin1String("ring")) {
      if (first) say(QStringLiteral("RINGING ") + call->peer());
      return;
    }
    QPointer<Call> guard(call);
    QTimer::singleShot(300, calls.get(), [this, guard]() {
      if (!guard || calls->ringing() != guard) return;
      say(QStringLiteral("RINGING ") + guard->peer());
      if (mode == QLatin1String("decline")) {
        calls->decline();
      } else {
        calls->accept();
      }
    });
  }

  void opened(Call* call) {
    const bool resumed = call->isResumed();
    say((resumed ? QStringLiteral("ROOT conversation ") : QStringLiteral("CONVERSATION ")) + call->peer());
    talking = call;
    peerName = call->peer();
    // On end, a hang-up from this side prints HOME and any other reason prints
    // CONVERSATION_CLOSED; a resumed call prints ROOT home either way. Setting conversationDone is
    // what lets main's wait finish.
    QObject::connect(call, &Call::ended, calls.get(), [this, resumed](CallEnd reason) {
      if (conversation) conversation->dispose();
      if (resumed) {
        say(QStringLiteral("ROOT home"));
      } else {
        say(reason == CallEnd::hungUpHere ? QStringLiteral("HOME") : QStringLiteral("CONVERSATION_CLOSED"));
      }
      conversationDone = true;
    });
    if (chat) openChat(call);
    QPointer<Call> guard(call);
    // A zero-delay timer runs the talk after the signal's delivery returns, so the nested event
    // pumping below does not run inside conversationStarted.
    QTimer::singleShot(0, calls.get(), [this, guard, resumed]() {
      sendWordWhenOpen();
      // Resumed, "call" and "answer-hangup" hang up themselves once words were exchanged and the
      // call is still live; the other modes wait for the peer's hang-up.
      const bool hangs = resumed || mode == QLatin1String("call") || mode == QLatin1String("answer-hangup");
      if (hangs && talked && guard && !guard->isEnded()) {
        hangUp();
        calls->conversationEnded(guard);
      }
      if (resumed) conversationDone = true;
    });
  }

  // Waits for the data channel (60 s with chat, 20 s without). It then reports the selected
  // candidate pair if one appears within 3 s. Finally it sends "hello-from-<user>" and waits up to
  // 20 s for any word from the peer; only then is `talked` set.
  void sendWordWhenOpen() {
    // A link that never comes up ends through the conversation's own loss handling when it runs.
    const int openLimit = chat ? 60000 : 20000;
    if (!pumpUntil([&] { return peer->dataChannelState() == DataChannelState::Open || conversationLost() || conversationDone; },
                   openLimit) ||
        conversationLost() || conversationDone) {
      // CONNECTION_LOST when the chat logic is hanging up; CHANNEL_TIMEOUT for a time-out or an
      // already finished conversation.
      say(conversationLost() ? QStringLiteral("CONNECTION_LOST") : QStringLiteral("CHANNEL_TIMEOUT"));
      return;
    }
    say(QStringLiteral("CHANNEL_OPEN"));
    if (pumpUntil([&] { return peer->selectedCandidatePair().has_value(); }, 3000)) {
      const CandidatePair pair = *peer->selectedCandidatePair();
      say(QStringLiteral("PAIR %1 %2 %3").arg(pair.localType, pair.remoteType, pair.protocol));
    }
    peer->sendMessage(QStringLiteral("hello-from-") + user);
    if (!pumpUntil([&] { return !received.isEmpty(); }, 20000)) {
      say(QStringLiteral("WORD_TIMEOUT"));
      return;
    }
    talked = true;
  }

  // Records the call as answered, sends hangup with the current session id (empty if none), then
  // closes the peer. Each task is awaited with events pumped.
  void hangUp() {
    // What the conversation screen does when its user ends the call.
    runTaskWithEvents(history->updateHistory(peerName, QDateTime::currentDateTimeUtc(), true));
    ws->sendMessage(signaling::hangup(peer->sessionId().value_or(QString()), user, peerName));
    runTaskWithEvents(peer->close());
  }

  // The conversation screen's logic without its widgets; its end ends the call.
  void openChat(Call* call) {
    chat::ChatServices services;
    WebRTCService* session = peer.get();
    WebSocketService* signaling = ws.get();
    HistoryService* calls = history.get();
    SoundService* sounds = sound.get();
    services.sendOnChannel = [session](const QString& text) {
      session->sendMessage(text);
      // Sending always reports success; the data channel's state is not consulted.
      return chat::SendOutcome::sent;
    };
    services.currentSessionId = [session]() { return session->sessionId(); };
    services.closePeer = [session]() { return session->close(); };
    services.sendSignaling = [signaling](const nlohmann::ordered_json& message) { signaling->sendMessage(message); };
    services.generalSettings = [] {
      GeneralSettings settings;
      settings.showWelcomeMessage = false;
      settings.hapticFeedback = false;
      return settings;
    };
    services.loggedInUser = [name = user]() { return name; };
    services.getHistory = [calls]() { return calls->getHistory(); };
    // The fourth history argument is always passed as nullopt here.
    services.updateHistory = [calls](QString username, QDateTime time, bool answered, std::optional<AppContact> c) {
      return calls->updateHistory(std::move(username), std::move(time), answered, std::nullopt, std::move(c));
    };
    services.playSound = [sounds](const QString& name) { sounds->playSound(name); };
    chat::ChatParams params;
    params.targetUsername = call->peer();
    params.sessionId = call->sessionId();
    QPointer<Call> guard(call);
    // The chat logic's own end reports the call to the manager as a lost connection.
    params.onHangup = [this, guard]() {
      say(QStringLiteral("CONVERSATION_ENDED"));
      if (guard) this->calls->conversationEnded(guard, CallEnd::connectionLost);
    };
    conversation = std::make_unique<chat::ChatController>(std::move(params), std::move(services), nullptr);
    conversation->open(peer.get());
  }

  // Runs the task with a 10 s bound; a thrown error becomes a TASK_ERROR line instead of ending
  // the process.
  template <typename T>
  static void runTaskWithEvents(QCoro::Task<T>&& task) {
    try {
      testing::runTask(std::move(task), 10000);
    } catch (const std::exception& error) {
      say(QStringLiteral("TASK_ERROR ") + QString::fromUtf8(error.what()));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args;
  QMap<QString, QString> options;
  for (const QString& arg : app.arguments()) {
    if (arg.startsWith(QLatin1String("--"))) {
      const qsizetype eq = arg.indexOf(u'=');
      options.insert(arg.mid(2, eq < 0 ? -1 : eq - 2), eq < 0 ? QString() : arg.mid(eq + 1));
    } else {
      args << arg;
    }
  }
  // Five positional arguments plus the program name are required; exit code 2 reports bad usage.
  if (args.size() < 6) {
    say(QStringLiteral("usage: call_driver [--host=A] [--stun=URL] [--turn=URL] [--chat] <port> <user> <token> "
                       "<userId> <mode> [peer] [pendingSession]"));
    return 2;
  }
  // Diagnostic lines go to stderr; stdout carries the events.
  log::setSink([](const QString& line) { std::fprintf(stderr, "%s\n", line.toUtf8().constData()); });

  // On the heap so main can tear the parts down in a chosen order at the end.
  auto d = std::make_unique<Driver>();
  d->port = args[1];
  d->user = args[2];
  d->token = args[3];
  d->userId = args[4];
  d->mode = args[5];
  d->peerName = args.value(6);
  d->pendingSession = args.value(7);
  d->host = options.value(QStringLiteral("host"), d->host);
  d->stun = options.value(QStringLiteral("stun"));
  d->turn = options.value(QStringLiteral("turn"));
  d->chat = options.contains(QStringLiteral("chat"));

  const QString base = QStringLiteral("%1:%2").arg(d->host, d->port);
  QString envText =
      QStringLiteral("API_BASE_URL=http://%1/api\nWEB_BASE_URL=http://%1\nWS_URL=ws://%1\nCALL_TIMEOUT=20\n").arg(base);
  if (!d->stun.isEmpty()) envText += QStringLiteral("STUN_URL=%1\n").arg(d->stun);
  if (!d->turn.isEmpty()) envText += QStringLiteral("TURN_URL=%1\n").arg(d->turn);
  d->env.loadFromText(envText);
  // The token goes into the secret store and the ids into the plain store, where the services read
  // them as the logged-in user's.
  d->secrets->values[QString::fromLatin1(prefkeys::kAuthToken)] = d->token;
  d->store->setString(QString::fromLatin1(prefkeys::kUserId), d->userId);
  d->store->setString(QString::fromLatin1(prefkeys::kUsername), d->user);
  // A pending session is stored with the peer as its caller; registration hands it to the calls
  // manager.
  if (!d->pendingSession.isEmpty()) {
    d->store->setString(QString::fromLatin1(prefkeys::kPendingCallSessionId), d->pendingSession);
    d->store->setString(QString::fromLatin1(prefkeys::kPendingCallCallerUsername), d->peerName);
  }

  Clock& clock = Clock::instance();
  d->api = std::make_unique<ApiService>(d->config, d->preferences, d->device, clock);
  d->history = std::make_unique<HistoryService>(d->preferences, *d->api, d->config);
  d->ws = std::make_unique<WebSocketService>(d->config, d->preferences, d->bus, clock);
  // The WebSocket service must finish initializing before the peer engine and the calls are built
  // over it.
  testing::runTask(d->ws->whenInitialized());
  WebRTCServiceOptions peerOptions;
  if (d->stun.isEmpty()) {
    // The loopback-only namespace: nothing but loopback candidates can connect there.
    peerOptions.stunServer = QStringLiteral("stun:127.0.0.1:19302");
    peerOptions.allowLoopback = true;
  } else {
    // What the program itself does (see WebRTCService::instance()).
    peerOptions.stunServer = d->config.stunUrl();
    // TURN credentials are fetched through the API for the stored username; the peer engine asks
    // for the current ones on each use.
    d->turnCredentials = std::make_unique<TurnCredentials>(
        d->config, [api = d->api.get()]() { return api->getTurnCredentials(); },
        [prefs = &d->preferences]() { return prefs->getUsername(); }, clock);
    peerOptions.turnServers = [turn = d->turnCredentials.get()]() { return turn->current(); };
  }
  WebSocketService* ws = d->ws.get();
  d->peer = std::make_unique<WebRTCService>(
      PeerConnectionFactory::engine(),
      WebRTCService::Signaling{[ws](const nlohmann::ordered_json& m) { ws->sendMessage(m); },
                               [ws]() { return ws->clearLocalPendingCallState(); }},
      peerOptions, clock);
  // Own messages are skipped. Each peer word is printed and collected, which is what
  // sendWordWhenOpen waits for.
  QObject::connect(d->peer.get(), &WebRTCService::messageStream, [&d](const Message& message) {
    if (message.isMe()) return;
    say(QStringLiteral("WORD ") + message.text);
    d->received << message.text;
  });
  d->sound = std::make_unique<SoundService>(d->players.function(), [] { return false; }, QStringLiteral("/sounds"), clock);

  // The calls exist before the registration, as the shell makes them: a pending call is handed over.
  d->calls = std::make_unique<CallsManager>(
      d->user, CallsServices{std::make_shared<WebSocketCallSignaling>(*d->ws), *d->peer, d->bus, *d->sound, *d->history,
                             d->config, clock, [api = d->api.get()](QString text) { return api->log(text); },
                             [api = d->api.get()](QString m, QString r, QString t) { return api->requestCallback(m, r, t); },
                             nullptr});
  // Observers are attached before registration, so a pending call handed over at registration is
  // seen.
  d->observe();

  // Registration gets 10 s; the printed line reports whether the socket ended up connected.
  testing::runTask(d->ws->registerUser(d->user), 10000);
  say(d->ws->isConnected() ? QStringLiteral("REGISTERED") : QStringLiteral("NOT_CONNECTED"));

  const QString mode = d->mode;
  if (mode == QLatin1String("call") || mode == QLatin1String("call-wait") || mode == QLatin1String("cancel")) {
    d->calls->startCall(d->peerName);
  }
  // Waits until the call rings at the peer, lets it ring one more second, then cancels.
  if (mode == QLatin1String("cancel")) {
    pumpUntil([&] { return d->calls->state() == CallState::ringingOut; }, 15000);
    pumpUntil([] { return false; }, 1000);
    say(QStringLiteral("CANCELLING"));
    d->calls->cancel();
  }

  // Done when the conversation ended or the call came back to idle after an outcome.
  const bool placing = mode == QLatin1String("call") || mode == QLatin1String("call-wait");
  // The end condition per mode. Resume ends only with its conversation, and cancel once the calls
  // are idle. Decline and ring need a ring first and then idle. Placing modes need idle, no call
  // being started and at least one outcome. Answer modes end only with the conversation, within 45
  // s overall.
  pumpUntil(
      [&] {
        if (d->conversationDone) return true;
        if (mode == QLatin1String("resume")) return false;
        if (mode == QLatin1String("cancel")) return d->calls->state() == CallState::idle;
        if (mode == QLatin1String("decline") || mode == QLatin1String("ring")) {
          return d->rang && d->calls->state() == CallState::idle;
        }
        if (placing) return d->calls->state() == CallState::idle && !d->bus.isStartingCall() && d->outcomes > 0;
        return false;
      },
      45000);
  // Late notices and tones settle.
  pumpUntil([] { return false; }, 1500);

  // Sounds are listed per fake player in play order, by file name only.
  for (const auto& player : d->players.players) {
    for (const auto& path : player->played) say(QStringLiteral("SOUND ") + QFileInfo(path).fileName());
  }
  const auto entries = testing::runTask(d->history->getHistory());
  for (const auto& entry : entries) {
    say(QStringLiteral("HISTORY %1 %2").arg(entry.username, entry.wasAnswered ? QStringLiteral("answered")
                                                                                 : QStringLiteral("missed")));
  }
  say(QStringLiteral("STATE ") + toString(d->calls->state()));
  // Shutdown order: dispose the chat logic, drop the calls, close the socket (5 s bound), then
  // free the chat controller and the peer. DONE is always the final stdout line.
  if (d->conversation) d->conversation->dispose();
  d->calls.reset();
  testing::runTask(d->ws->close(), 5000);
  d->conversation.reset();
  d->peer.reset();
  say(QStringLiteral("DONE"));
  d.reset();
  return 0;
}
