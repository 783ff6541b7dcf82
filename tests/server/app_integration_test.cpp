// The application's own backend client and signaling service against the real server.
#include "server_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "core/services/websocket_service.h"
#include "core/util/env_file.h"
#include "fake_device_info.h"
#include "memory_preferences.h"
#include "memory_secret_store.h"
#include "platform/key_value_store.h"
#include "run_task.h"
#include "virtual_clock.h"

namespace tavrello::server::test {
namespace {

using tavrello::testing::runTask;

// Processes Qt events until the condition holds, at most for the limit of real time.
bool pumpUntil(const std::function<bool()>& done, int limitMs = 10'000) {
  QDeadlineTimer deadline(limitMs);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return done();
}

class AppAgainstServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    const QString base = QStringLiteral("127.0.0.1:%1").arg(port());
    env.loadFromText(QStringLiteral("API_BASE_URL=http://%1/api\nWEB_BASE_URL=http://%1\nWS_URL=ws://%1\n").arg(base));
    api = std::make_unique<ApiService>(config, preferences, device, clock);
    ws = std::make_unique<WebSocketService>(config, preferences, bus, clock);
    runTask(ws->whenInitialized());
  }
  void TearDown() override {
    ws.reset();
    api.reset();
    ServerTest::TearDown();
  }

  tavrello::testing::VirtualClock clock;
  tavrello::EnvFile env;
  tavrello::ConfigService config{env};
  std::shared_ptr<tavrello::MemoryKeyValueStore> store = std::make_shared<tavrello::MemoryKeyValueStore>();
  std::shared_ptr<tavrello::testing::MemorySecretStore> secrets = std::make_shared<tavrello::testing::MemorySecretStore>();
  tavrello::PreferencesService preferences = tavrello::testing::preferencesOver(store, secrets, config);
  tavrello::testing::FakeDeviceInfo device;
  tavrello::EventBusService bus{preferences};
  std::unique_ptr<tavrello::ApiService> api;
  std::unique_ptr<tavrello::WebSocketService> ws;
};

TEST_F(AppAgainstServerTest, SignUpLoginHistoryCallbackAndSignaling) {
  Account bob = createAccount("bob_b");

  auto reg = runTask(api->registerUser(QByteArray::fromBase64(kTinyPngBase64), QStringLiteral("alice@example.com"),
                                       QStringLiteral("alice")));
  ASSERT_EQ(reg["status"], 200) << reg.dump();
  auto code = mail_->lastCodeFor("alice");
  ASSERT_TRUE(code);
  auto val = runTask(api->validateUser(QStringLiteral("alice"), QString::fromStdString(*code)));
  ASSERT_EQ(val["status"], 200) << val.dump();
  ASSERT_TRUE(secrets->values.contains(QString::fromLatin1(prefkeys::kAuthToken))) << "the token was saved";
  store->setString(QString::fromLatin1(prefkeys::kUserId), QString::number(val["data"]["userId"].get<qint64>()));
  store->setString(QString::fromLatin1(prefkeys::kUsername), QStringLiteral("alice"));

  // Automatic login: the stored token refreshes the session instead of mailing a code.
  std::size_t mails = mail_->count();
  auto conn = runTask(api->connectUser(QStringLiteral("alice"), QStringLiteral("1"), QStringLiteral("jevdb-crhgodk-xzcjr-ebw-alice")));
  EXPECT_EQ(conn["status"], 200) << conn.dump();
  EXPECT_TRUE(conn.contains("token"));
  EXPECT_EQ(mail_->count(), mails);

  auto hist = runTask(api->getCallHistory());
  EXPECT_EQ(hist["data"]["history"], nlohmann::ordered_json::array());
  runTask(api->log(QStringLiteral("integration test line")));
  runTask(api->sendContactMessage(QStringLiteral("hello from the test")));
  auto upd = runTask(api->updateUser(QByteArray::fromBase64(QByteArray::fromStdString(jpegBase64(20, 20))), QStringLiteral("alice")));
  EXPECT_TRUE(upd["data"]["avatar"].get<std::string>().rfind("/uploads/avatars/", 0) == 0);

  // Signaling: the service registers with the stored token; bob's call rings it and his
  // callback request reaches it as a push.
  std::vector<nlohmann::ordered_json> incoming, pushes;
  ws->addMessageHandler(QStringLiteral("incoming-call"), [&](const auto& m) { incoming.push_back(m); });
  ws->addMessageHandler(QStringLiteral("push"), [&](const auto& m) { pushes.push_back(m); });
  auto registering = ws->registerUser(QStringLiteral("alice"));
  ASSERT_TRUE(pumpUntil([&] { return registering.isReady(); }));
  ASSERT_TRUE(ws->isConnected());

  auto bobWs = online(bob);
  bobWs->send(Json{{"type", "call"}, {"callerUsername", "bob_b"}, {"recipientUsername", "alice"}, {"sessionId", "1700000000001"}});
  ASSERT_TRUE(bobWs->waitFor("call-initiated"));
  ASSERT_TRUE(pumpUntil([&] { return !incoming.empty(); }));
  EXPECT_EQ(incoming[0]["callerUsername"], "bob_b");
  ws->acceptCall(QStringLiteral("1700000000001"), QStringLiteral("bob_b"));
  // The app's frame leaves only while Qt runs: pump Qt and read bob's side in turns.
  std::optional<Json> accepted;
  ASSERT_TRUE(pumpUntil([&] {
    auto msg = bobWs->receiveJson(20ms);
    if (msg && (*msg)["type"] == "call-accepted") accepted = msg;
    return accepted.has_value();
  }));
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["recipientUsername"], "alice");

  ASSERT_EQ(post("/api/users/requestCallback", {{"recipientUsername", "alice"}, {"title", "bob_b wants a callback"}, {"body", "call me"}}, bob.token).status, 200);
  ASSERT_TRUE(pumpUntil([&] { return !pushes.empty(); }));
  EXPECT_EQ(pushes[0]["payload"]["username"], "bob_b");

  // Both sides now have the answered call in the server's history.
  auto after = runTask(api->getCallHistory());
  ASSERT_EQ(after["data"]["history"].size(), 1u);
  EXPECT_EQ(after["data"]["history"][0]["username"], "bob_b");
  EXPECT_EQ(after["data"]["history"][0]["wasAnswered"], true);
  runTask(api->clearCallHistory());
  runTask(ws->close());
  runTask(api->deleteAccount());
  EXPECT_EQ(post("/api/users/connect", {{"username", "alice"}}).status, 404);
}

class AppWithShortLoginsTest : public AppAgainstServerTest {
 protected:
  void configure(Config& config) override { config.tokenLifetime = 24h; }
};

// A login that ran out reaches the app exactly as a revoked one does: the refresh at start-up
// mails a code instead of handing out a token, and every authenticated call fails with the same
// text. The app has one road for both.
TEST_F(AppWithShortLoginsTest, AnExpiredLoginMeetsTheAppAsARevokedOne) {
  Account expired = createAccount("alice");
  Account revoked = createAccount("bob_b");
  // A refresh retires the token it was given: the old one is revoked.
  auto refreshed = post("/api/users/connect", {{"username", "bob_b"}}, revoked.token);
  ASSERT_TRUE(refreshed.json().contains("token")) << refreshed.body;
  clock_.advance(25h);

  struct Seen {
    int status = 0;
    bool token = false;
    std::string message, failure;
  };
  auto asApp = [&](const Account& who) {
    secrets->values.insert(QString::fromLatin1(prefkeys::kAuthToken), QString::fromStdString(who.token));
    Seen seen;
    auto conn = runTask(api->connectUser(QString::fromStdString(who.name)));
    seen.status = conn.value("status", 0);
    seen.token = conn.contains("token");
    seen.message = conn.value("message", "");
    try {
      runTask(api->getCallHistory());
    } catch (const std::exception& e) {
      seen.failure = e.what();
    }
    return seen;
  };
  const Seen a = asApp(expired);
  const Seen b = asApp(revoked);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.status, b.status);
  EXPECT_FALSE(a.token);
  EXPECT_EQ(a.token, b.token);
  EXPECT_EQ(a.message, "A validation code was sent to the e-mail address of alice");
  EXPECT_EQ(b.message, "A validation code was sent to the e-mail address of bob_b");
  EXPECT_EQ(a.failure, "Unauthorized");
  EXPECT_EQ(a.failure, b.failure);
}

}  // namespace
}  // namespace tavrello::server::test
