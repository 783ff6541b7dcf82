// The signaling server restarted under two registered clients: the application's own signaling
// service brings both back within its reconnect period, and a call between them works afterwards.
#include "server_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "core/services/signaling_messages.h"
#include "core/services/websocket_service.h"
#include "core/util/env_file.h"
#include "memory_preferences.h"
#include "memory_secret_store.h"
#include "platform/key_value_store.h"
#include "run_task.h"
#include "virtual_clock.h"

namespace tavrello::server::test {
namespace {

using tavrello::testing::runTask;
namespace msg = tavrello::signaling;
namespace type = tavrello::signaling::type;

// Processes Qt events until the condition holds, at most for the limit of real time.
bool pumpUntil(const std::function<bool()>& done, int limitMs = 10'000) {
  // The deadline runs on real time, not on the virtual clock that the clients use for their
  // reconnect delay.
  QDeadlineTimer deadline(limitMs);
  while (!done() && !deadline.hasExpired()) {
    // Each pass waits up to 20 ms for events, so the loop sleeps between checks of the condition
    // rather than spinning.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  // The condition is checked once more, so one that became true on the last pass still counts as
  // met.
  return done();
}

// One user's program as far as signaling goes: its preferences and its signaling service.
struct Client {
  // The token and username go into the client's own secrets and store before the signaling service
  // is constructed and initialized on them.
  Client(const QString& wsUrl, const Account& account, tavrello::Clock& clock) : name(QString::fromStdString(account.name)) {
    env.loadFromText(QStringLiteral("WS_URL=%1\n").arg(wsUrl));
    secrets->values.insert(QString::fromLatin1(tavrello::prefkeys::kAuthToken), QString::fromStdString(account.token));
    store->setString(QString::fromLatin1(tavrello::prefkeys::kUsername), name);
    ws = std::make_unique<tavrello::WebSocketService>(config, preferences, bus, clock);
    runTask(ws->whenInitialized());
    // The messages are recorded only for the kinds that the test later counts or inspects.
    for (const char* kind : {type::kRegistered, type::kIncomingCall, type::kCallAccepted, type::kWebrtcOffer,
                             type::kWebrtcAnswer, type::kError}) {
      // The handler keeps kind as the constant's pointer. received is keyed by a std::string built
      // from it, so count finds the entries using the same constants.
      ws->addMessageHandler(QString::fromLatin1(kind), [this, kind](const auto& m) { received[kind].push_back(m); });
    }
  }
  std::size_t count(const char* kind) const {
    auto it = received.find(kind);
    return it == received.end() ? 0 : it->second.size();
  }

  // Members are constructed in declaration order, and the chain depends on that order: config
  // reads env, preferences wraps store, secrets and config, and bus takes preferences.
  QString name;
  tavrello::EnvFile env;
  tavrello::ConfigService config{env};
  std::shared_ptr<tavrello::MemoryKeyValueStore> store = std::make_shared<tavrello::MemoryKeyValueStore>();
  std::shared_ptr<tavrello::testing::MemorySecretStore> secrets = std::make_shared<tavrello::testing::MemorySecretStore>();
  tavrello::PreferencesService preferences = tavrello::testing::preferencesOver(store, secrets, config);
  tavrello::EventBusService bus{preferences};
  std::unique_ptr<tavrello::WebSocketService> ws;
  // Every message of the watched kinds, keyed by kind, in arrival order.
  std::map<std::string, std::vector<tavrello::signaling::Message>> received;
};

class ServerRestartTest : public ServerTest {
 protected:
  void TearDown() override {
    // The services are closed while the server still runs, before the clients and then the server
    // fixture are torn down. A null client from a test that failed early is skipped.
    for (Client* c : {alice.get(), bob.get()}) {
      if (c) runTask(c->ws->close());
    }
    alice.reset();
    bob.reset();
    ServerTest::TearDown();
  }

  // Stops the server and starts a new one on the same port over the same data directory.
  void restartServer() {
    // The port is saved before the old server goes, and server_.reset() comes first so the port is
    // free when the new server binds to it.
    const std::uint16_t samePort = port();
    server_.reset();
    config_.listenPort = samePort;
    Server::Options options;
    options.mailer = mail_;
    options.clock = clock_.clock();
    // The new server gets the same config, mailer and clock, so the data directory and the
    // accounts created earlier carry over.
    server_ = std::make_unique<Server>(config_, options);
    server_->start();
    ASSERT_EQ(port(), samePort);
  }

  tavrello::testing::VirtualClock clock;
  std::unique_ptr<Client> alice, bob;
};

TEST_F(ServerRestartTest, BothClientsRegisterAgainAndCallEachOther) {
  const QString wsUrl = QStringLiteral("ws://127.0.0.1:%1").arg(port());
  alice = std::make_unique<Client>(wsUrl, createAccount("alice"), clock);
  bob = std::make_unique<Client>(wsUrl, createAccount("bob"), clock);
  auto aliceRegistering = alice->ws->registerUser(alice->name);
  auto bobRegistering = bob->ws->registerUser(bob->name);
  // Exactly one registered message on each side is the baseline, against which the registration
  // after the restart is counted.
  ASSERT_TRUE(pumpUntil([&] { return alice->count(type::kRegistered) == 1 && bob->count(type::kRegistered) == 1; }));

  restartServer();
  ASSERT_TRUE(pumpUntil([&] { return !alice->ws->isConnected() && !bob->ws->isConnected(); }))
      << "the clients did not notice the server going away";
  // Both clients must be waiting to reconnect; they only retry once the virtual clock moves.
  ASSERT_TRUE(alice->ws->isReconnecting() && bob->ws->isReconnecting());

  // One reconnect period on the clients' clock, then only the real network's own pace.
  clock.advance(std::chrono::seconds(10));
  // A count of two means each client registered a second time, over a new connection to the
  // restarted server.
  ASSERT_TRUE(pumpUntil([&] { return alice->count(type::kRegistered) == 2 && bob->count(type::kRegistered) == 2; }))
      << "not registered again within the reconnect period";
  EXPECT_TRUE(alice->ws->isConnected() && bob->ws->isConnected());
  // The second registration comes back under each client's own name, so the reconnect re-registers
  // the same user.
  EXPECT_EQ(alice->received[type::kRegistered].back()["username"], "alice");
  EXPECT_EQ(bob->received[type::kRegistered].back()["username"], "bob");

  // A call between them: call, accept, offer and answer each reach the other side.
  const QString session = QStringLiteral("1765800000001");
  alice->ws->sendMessage(msg::call(alice->name, bob->name, session));
  // Each step waits until the previous message arrives, so the call runs in the order a real call
  // would.
  ASSERT_TRUE(pumpUntil([&] { return bob->count(type::kIncomingCall) == 1; }));
  EXPECT_EQ(bob->received[type::kIncomingCall][0]["callerUsername"], "alice");
  bob->ws->acceptCall(session, alice->name);
  ASSERT_TRUE(pumpUntil([&] { return alice->count(type::kCallAccepted) == 1; }));

  alice->ws->sendMessage(msg::webrtcOffer(session, QStringLiteral("v=0 offer from alice"), bob->name));
  ASSERT_TRUE(pumpUntil([&] { return bob->count(type::kWebrtcOffer) == 1; }));
  EXPECT_EQ(bob->received[type::kWebrtcOffer][0]["offer"]["sdp"], "v=0 offer from alice");
  bob->ws->sendMessage(msg::webrtcAnswer(session, QStringLiteral("v=0 answer from bob"), alice->name));
  ASSERT_TRUE(pumpUntil([&] { return alice->count(type::kWebrtcAnswer) == 1; }));
  EXPECT_EQ(alice->received[type::kWebrtcAnswer][0]["answer"]["sdp"], "v=0 answer from bob");
  // Neither client received an error message at any point in the exchange.
  EXPECT_EQ(alice->count(type::kError) + bob->count(type::kError), 0u);
}

}  // namespace
}  // namespace tavrello::server::test
