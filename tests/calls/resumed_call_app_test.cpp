// The resumed call through the real server and the real peer engine, with the program's own shell
// and screens (offscreen): a second start finds a call that was accepted before it, logs in, shows
// its home screen, and answers the caller's offer, using the candidates that came before it. Runs
// inside a loopback-only network namespace (netns-run.sh).
#include "server_fixture.h"

#include "core/calls/calls_manager.h"
#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/services/signaling_messages.h"
#include "core/services/webrtc_service.h"
#include "core/shell/shell_services.h"
#include "core/util/env_file.h"
#include "log_capture.h"
#include "platform/app_paths.h"
#include "run_task.h"
#include "ui/main/tavrello_app.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/home/home_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

namespace tavrello::server::test {
namespace {

using tavrello::testing::pumpUntil;
using tavrello::testing::runTask;
using OJson = nlohmann::ordered_json;

// The caller: a signaling connection of its own and the real engine, steered step by step so that
// its candidates reach the callee before its offer.
class Caller {
 public:
  Caller(std::uint16_t port, const Account& account) : _ws(port), _name(QString::fromStdString(account.name)) {
    _ws.send(OJson{{"type", "register"}, {"username", account.name}, {"token", account.token}}.dump());
    _registered = _ws.waitFor("registered", std::chrono::seconds(5)).has_value();
    WebRTCServiceOptions options;
    options.stunServer = QStringLiteral("stun:127.0.0.1:19302");
    options.allowLoopback = true;
    _peer = std::make_unique<WebRTCService>(
        PeerConnectionFactory::engine(),
        WebRTCService::Signaling{[this](const nlohmann::ordered_json& m) { outgoing(m); },
                                 []() -> QCoro::Task<void> { co_return; }},
        options);
  }
  ~Caller() {
    if (_peer->hasPeerConnection()) runTask(_peer->close());
    _peer.reset();
  }

  bool registered() const { return _registered; }
  WebRTCService& peer() { return *_peer; }
  void send(const OJson& message) { _ws.send(message.dump()); }

  // Handles one message from the server, if one came.
  void serve() { poll(""); }

  // Handles what the server says while the program's events run; true once `type` came.
  bool waitFor(const char* type, int limitMs = 20'000) {
    bool came = false;
    pumpUntil([&] { return came = came || poll(type); }, limitMs);
    return came;
  }
  std::vector<std::string> received;
  std::string receivedText() const {
    std::string text;
    for (const auto& type : received) text += type + " ";
    return text;
  }

  // Holds candidates back until release().
  std::vector<OJson> held;
  bool holding = true;
  void release() {
    holding = false;
    for (const auto& message : std::exchange(held, {})) _ws.send(message.dump());
  }

 private:
  void outgoing(const OJson& message) {
    if (holding) {
      held.push_back(message);
    } else {
      _ws.send(message.dump());
    }
  }
  bool poll(const char* wanted) {
    auto message = _ws.receiveJson(std::chrono::milliseconds(10));
    if (!message) return false;
    const std::string type = message->value("type", "");
    received.push_back(type);
    const OJson ordered = OJson::parse(message->dump());
    if (type == "webrtc-answer") {
      runTask(_peer->setRemoteDescription(QString::fromStdString(ordered["answer"]["sdp"].get<std::string>()),
                                          QStringLiteral("answer")));
    } else if (type == "ice-candidate") {
      runTask(_peer->addIceCandidate(ordered["candidate"]));
    }
    return type == wanted;
  }

  testkit::WsClient _ws;
  QString _name;
  bool _registered = false;
  std::unique_ptr<WebRTCService> _peer;
};

class ResumedCallAppTest : public ServerTest {};

TEST_F(ResumedCallAppTest, ASecondStartAnswersTheStoredCallAsTheRootWithItsEarlyCandidates) {
  testing::LogCapture log;
  const Account alice = createAccount("alice");
  const Account bob = createAccount("bob");

  // bob's other device rings; the call is accepted there before this start has a connection.
  auto device = online(bob);
  Caller caller(port(), alice);
  ASSERT_TRUE(caller.registered());
  const QString session = QString::number(QDateTime::currentMSecsSinceEpoch());
  caller.send(signaling::call(QStringLiteral("alice"), QStringLiteral("bob"), session));
  ASSERT_TRUE(device->waitFor("incoming-call", std::chrono::seconds(5)).has_value());

  // The program as it starts for bob, with the stored call.
  QTemporaryDir dir;
  paths::setProfile(QStringLiteral("resumed-call-app-test"));
  const QString envFile = dir.filePath(QStringLiteral("test.env"));
  QFile file(envFile);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  const QString base = QStringLiteral("127.0.0.1:%1").arg(port());
  file.write(QStringLiteral("API_BASE_URL=http://%1/api\nWEB_BASE_URL=http://%1\nWS_URL=ws://%1\n"
                            "STUN_URL=stun:127.0.0.1:19302\nCALL_TIMEOUT=10\nALLOW_LOOPBACK_CANDIDATES=true\n")
                 .arg(base)
                 .toUtf8());
  file.close();
  EnvFile::setOverridePath(envFile);
  EnvFile::instance().load(envFile);
  runTask(ConfigService::instance().init());
  auto& preferences = PreferencesService::instance();
  runTask(preferences.init());
  runTask(SettingsService::instance().init());
  runTask(preferences.saveUserId(QString::number(bob.id)));
  runTask(preferences.saveUsername(QStringLiteral("bob")));
  runTask(preferences.saveAuthToken(QString::fromStdString(bob.token)));
  runTask(preferences.setPendingCallSessionId(session));
  runTask(preferences.setPendingCallcallerUsername(QStringLiteral("alice")));
  GeneralSettings general = SettingsService::instance().generalSettings();
  general.confirmHangup = false;
  general.silentMode = true;
  general.textToSpeech = false;
  general.showWelcomeMessage = false;
  runTask(SettingsService::instance().updateGeneralSettings(general));
  runTask(SettingsService::instance().setLastLoggedInUser(QStringLiteral("bob")));

  auto app = std::make_unique<TavrelloApp>(ShellServices::fromSingletons());
  app->resize(400, 800);
  app->show();
  const auto home = [&app]() { return app->findChild<HomeScreen*>(); };
  // The acceptance goes out at registration; the home screen is there when the offer comes.
  ASSERT_TRUE(caller.waitFor("call-accepted")) << caller.receivedText();
  ASSERT_TRUE(pumpUntil([&] { return home() != nullptr; }));
  ASSERT_NE(app->state().calls(), nullptr);
  ASSERT_NE(app->state().calls()->current(), nullptr);
  EXPECT_TRUE(app->state().calls()->current()->isResumed());

  runTask(caller.peer().initializePeerConnection(session, QStringLiteral("bob"), true));
  const QString offer = runTask(caller.peer().createOffer());
  ASSERT_TRUE(pumpUntil([&] { return !caller.held.empty(); }, 10'000)) << "no candidate gathered";
  caller.release();
  caller.send(signaling::webrtcOffer(session, offer, QStringLiteral("bob")));

  // The conversation is the root, and the early candidates were applied after the offer.
  ASSERT_TRUE(pumpUntil([&] {
    caller.serve();
    return caller.peer().dataChannelState() == DataChannelState::Open;
  }))
      << log.lines().join(u'\n').toStdString();
  ASSERT_TRUE(pumpUntil([&] {
    caller.serve();
    return app->findChild<ChatScreen*>() != nullptr && home() == nullptr;
  }));
  EXPECT_EQ(app->navigator()->routeCount(), 1);
  EXPECT_NE(qobject_cast<ChatScreen*>(app->navigator()->currentRoute()), nullptr);
  const int early = log.count(QStringLiteral("Storing ICE candidate for later"));
  std::printf("candidates that came before the offer: %d\n", early);
  EXPECT_GE(early, 1);
  EXPECT_FALSE(log.contains(QStringLiteral("Processing 0 stored ICE candidates")));
  EXPECT_TRUE(log.containsPrefix(QStringLiteral("Processing ")));
  EXPECT_TRUE(log.contains(QStringLiteral("Received WebRTC offer for pending call")));

  // Words go over the link.
  ChatScreen* chat = app->findChild<ChatScreen*>();
  QStringList words;
  QObject::connect(&chat->controller(), &chat::ChatController::incomingWordArrived, app.get(),
                   [&words](const QString& word) { words << word; });
  caller.peer().sendMessage(QStringLiteral("hello"));
  EXPECT_TRUE(pumpUntil([&] {
    caller.serve();
    return words.contains(QStringLiteral("hello"));
  }));

  // bob hangs up: alice hears it, and exactly one home screen comes back.
  QAbstractButton* hangUp = nullptr;
  for (auto* button : chat->findChildren<QAbstractButton*>()) {
    if (button->accessibleName() == QStringLiteral("Hang up")) hangUp = button;
  }
  ASSERT_NE(hangUp, nullptr);
  hangUp->click();
  EXPECT_TRUE(caller.waitFor("hangup"));
  ASSERT_TRUE(pumpUntil([&] { return home() != nullptr && app->findChild<ChatScreen*>() == nullptr; }));
  pumpUntil([] { return false; }, 500);
  EXPECT_EQ(app->findChildren<HomeScreen*>().size(), 1);
  EXPECT_EQ(app->state().calls()->state(), CallState::idle);

  // And a link still places a call.
  runTask(EventBusService::instance().requestCallback(QStringLiteral("alice"), std::nullopt));
  EXPECT_TRUE(caller.waitFor("incoming-call"));

  app.reset();
  pumpUntil([] { return false; }, 300);
}

}  // namespace
}  // namespace tavrello::server::test
