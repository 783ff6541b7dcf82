/*
 * Checks ApiService's requests and error handling against a scripted HTTP server in
 * BackendHarness, which also holds the secret store, settings store, fake device information and
 * captured logs. Each test queues replies with h.http.enqueue and runs an ApiService task to
 * completion with runTask. It then inspects the recorded request's method, path, body bytes and
 * headers, or the error text captured by errorOf. Bodies are compared byte for byte, so member
 * order and number formatting in the JSON are part of what is checked.
 */
#include "backend_harness.h"

#include "platform/device_info.h"
#include "tavrello_version.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tavrello;
using namespace tavrello::testing;

namespace {

// Expected platform member, read from the same function the client uses, so the expectation
// matches whichever platform builds the test.
QByteArray platform() { return clientPlatformName().toUtf8(); }

// Runs the task and returns the text of the error it failed with (empty when it succeeded).
template <typename T>
QString errorOf(QCoro::Task<T>&& task) {
  // Only std::exception errors are turned into text; anything else propagates out of the test.
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return {};
}

}  // namespace

TEST(ApiServiceTest, ConnectSendsOptionalMembersOnlyWhenGivenInOrder) {
  struct Case {
    std::optional<QString> userId;
    std::optional<QString> firebaseToken;
    QByteArray body;
  };
  // Required members come first in a fixed order; optional ones follow only when given, userId
  // before firebaseToken.
  const QByteArray head = R"({"username":"alice","platform":")" + platform() + R"(","appVersion":"121")";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, head + "}"},
      {QStringLiteral("42"), QStringLiteral("fcm-1"), head + R"(,"userId":"42","firebaseToken":"fcm-1"})"},
      {std::nullopt, QStringLiteral("fcm-1"), head + R"(,"firebaseToken":"fcm-1"})"},
  };
  for (const auto& c : cases) {
    BackendHarness h;
    h.http.enqueue(200, R"({"status":200})");
    const auto result = runTask(h.api->connectUser(QStringLiteral("alice"), c.userId, c.firebaseToken));
    EXPECT_EQ(result.at("status"), 200);
    ASSERT_EQ(h.http.requests().size(), 1);
    const auto& request = h.http.last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/users/connect");
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
  }
}

TEST(ApiServiceTest, ConnectSavesTheTokenAndSendsItAsBearerOnlyOnceStored) {
  BackendHarness h;
  h.http.enqueue(500, R"({"token":"tok-1","status":500})");  // the status is not examined
  h.http.enqueue(200, R"({"token":null})");
  runTask(h.api->connectUser(QStringLiteral("alice")));
  // The first request goes out before any token is stored, so it has no Authorization header; the
  // token from its reply is saved even with status 500.
  EXPECT_FALSE(h.http.last().hasHeader("Authorization"));
  EXPECT_EQ(h.secrets->values.value(QStringLiteral("auth_token")), QStringLiteral("tok-1"));

  runTask(h.api->connectUser(QStringLiteral("alice")));
  EXPECT_EQ(h.http.last().header("Authorization"), QByteArray("Bearer tok-1"));
  EXPECT_EQ(h.secrets->values.value(QStringLiteral("auth_token")), QStringLiteral("tok-1"));  // null keeps it
}

TEST(ApiServiceTest, RegistrationOutcomesByStatusAndBody) {
  struct Case {
    int status;
    QByteArray body;
    QString error;  // empty: the body comes back
    QByteArray contentType = "application/json";
  };
  // A 400 carrying suggestions comes back as data, not an error. A 500 fails with its message,
  // with a fixed text when there is none, and with a decoding error when the body is HTML.
  const std::vector<Case> cases = {
      {200, R"({"status":200,"data":{"userId":7}})", {}},
      {400, R"({"status":400,"suggestions":["alice1","alice2"]})", {}},
      {500, R"({"message":"Name already taken"})", QStringLiteral("Name already taken")},
      {500, R"({"error":"boom"})", QStringLiteral("Registration failed")},
      {500, "<html><body>Internal Server Error</body></html>", QStringLiteral("The response is not valid JSON"), "text/html"},
  };
  for (const auto& c : cases) {
    BackendHarness h;
    h.http.enqueue(ScriptedReply{c.status, c.body, c.contentType});
    if (c.error.isEmpty()) {
      const auto result = runTask(h.api->registerUser(QByteArray("\x01\x02\x03\x04", 4), QStringLiteral("a@b.c"), QStringLiteral("alice")));
      EXPECT_EQ(result, ApiService::Json::parse(c.body.toStdString())) << c.status;
    } else {
      const QString error = errorOf(h.api->registerUser(std::nullopt, QStringLiteral("a@b.c"), QStringLiteral("alice")));
      // startsWith lets a longer error pass as long as it opens with the expected text.
      EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
    }
  }
  BackendHarness h;
  // The avatar follows appVersion as the last member, sent as base64 text.
  runTask(h.api->registerUser(QByteArray("\x01\x02\x03\x04", 4), QStringLiteral("a@b.c"), QStringLiteral("alice")));
  EXPECT_EQ(h.http.last().body, R"({"username":"alice","email":"a@b.c","platform":")" + platform() +
                                    R"(","appVersion":"121","avatar":"AQIDBA=="})");
  EXPECT_FALSE(h.http.last().hasHeader("Authorization"));
}

TEST(ApiServiceTest, AccountOperationsCheckStoredDataBeforeSending) {
  struct Case {
    const char* name;
    std::optional<QString> userId;
    std::optional<QString> username;
    std::function<QCoro::Task<void>(ApiService&)> run;
    QString error;
  };
  auto callback = [](ApiService& api) { return api.requestCallback(QStringLiteral("hi"), QStringLiteral("bob"), QStringLiteral("Call me")); };
  auto remove = [](ApiService& api) { return api.deleteAccount(); };
  auto update = [](ApiService& api) -> QCoro::Task<void> { co_await api.updateUser(QByteArray("x"), QStringLiteral("alice")); };
  auto contact = [](ApiService& api) { return api.sendContactMessage(QStringLiteral("hello")); };
  // Callback and delete need both the stored id and username, while update and contact need only
  // the id. An id that is not a decimal number fails while parsing, and in every case nothing is
  // sent.
  const std::vector<Case> cases = {
      {"callback without username", QStringLiteral("42"), std::nullopt, callback, QStringLiteral("User ID or username not found")},
      {"callback without id", std::nullopt, QStringLiteral("alice"), callback, QStringLiteral("User ID or username not found")},
      {"delete without id", std::nullopt, QStringLiteral("alice"), remove, QStringLiteral("User ID or username not found")},
      {"update without id", std::nullopt, QStringLiteral("alice"), update, QStringLiteral("User ID not found")},
      {"contact without id", std::nullopt, std::nullopt, contact, QStringLiteral("User ID not found")},
      {"id not a number", QStringLiteral("4x2"), QStringLiteral("alice"), callback, QStringLiteral("Invalid radix-10 number: 4x2")},
  };
  for (const auto& c : cases) {
    BackendHarness h;
    h.setAccount(c.userId, c.username, QStringLiteral("tok"));
    EXPECT_EQ(errorOf(c.run(*h.api)), c.error) << c.name;
    EXPECT_TRUE(h.http.requests().isEmpty()) << c.name;
  }
}

TEST(ApiServiceTest, AuthenticatedRequestsCarryTheirBodiesAndFixedFailureTexts) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>(ApiService&)> run;
    QByteArray path;
    QByteArray body;
    QString failure;  // for an HTTP 500 answered with {"message":"server says no"}
  };
  const std::vector<Case> cases = {
      {"callback", [](ApiService& a) { return a.requestCallback(QStringLiteral("ring me"), QStringLiteral("bob"), QStringLiteral("Call back")); },
       "/api/users/requestCallback",
       R"({"userId":42,"username":"alice","recipientUsername":"bob","title":"Call back","body":"ring me"})",
       QStringLiteral("Failed to request callback")},
      {"delete", [](ApiService& a) { return a.deleteAccount(); }, "/api/users/deleteAccount",
       R"({"userId":42,"username":"alice"})", QStringLiteral("Failed to delete account")},
      {"contact", [](ApiService& a) { return a.sendContactMessage(QStringLiteral("Grüße")); }, "/api/users/contact",
       "{\"message\":\"Gr\xc3\xbc\xc3\x9f" "e\",\"userId\":42}", QStringLiteral("Failed to send message")},
      {"update", [](ApiService& a) -> QCoro::Task<void> { co_await a.updateUser(QByteArray("ab"), QStringLiteral("alice")); },
       "/api/users/update", R"({"username":"alice","userId":42,"avatar":"YWI="})", QStringLiteral("server says no")},
      {"clear", [](ApiService& a) { return a.clearCallHistory(); }, "/api/call-history/clear_history", "",
       QStringLiteral("server says no")},
      {"history", [](ApiService& a) -> QCoro::Task<void> { co_await a.getCallHistory(); },
       "/api/call-history/history?limit=50&offset=0", "", QStringLiteral("server says no")},
  };
  // The first run gets the queued 200 and its request is checked; the second gets the 500.
  // Callback, delete and contact then fail with their own fixed text and ignore the server's
  // message, while update, clear and history pass the message through. The stored id "42" is sent
  // as the number 42.
  for (const auto& c : cases) {
    BackendHarness h;
    h.setAccount(QStringLiteral("42"), QStringLiteral("alice"), QStringLiteral("tok-9"));
    h.http.enqueue(200, R"({"status":200})");
    h.http.enqueue(500, R"({"message":"server says no"})");
    EXPECT_EQ(errorOf(c.run(*h.api)), QString()) << c.name;
    const auto& sent = h.http.last();
    // Only the history request is a GET, with its paging in the query string (limit 50, offset 0)
    // and no body.
    EXPECT_EQ(sent.method, c.path.startsWith("/api/call-history/history") ? "GET" : "POST") << c.name;
    EXPECT_EQ(sent.path, c.path) << c.name;
    EXPECT_EQ(sent.body, c.body) << c.name;
    EXPECT_EQ(sent.header("Authorization"), QByteArray("Bearer tok-9")) << c.name;
    // charset only with a body
    EXPECT_EQ(sent.header("Content-Type"), c.body.isEmpty() ? QByteArray("application/json") : QByteArray("application/json; charset=utf-8"))
        << c.name;
    EXPECT_EQ(errorOf(c.run(*h.api)), c.failure) << c.name;
  }
}

TEST(ApiServiceTest, WithoutATokenOnlyTheContentTypeIsAdded) {
  BackendHarness h;
  h.setAccount(QStringLiteral("42"), QStringLiteral("alice"), std::nullopt);
  runTask(h.api->getCallHistory());
  const auto& sent = h.http.last();
  EXPECT_FALSE(sent.hasHeader("Authorization"));
  EXPECT_EQ(sent.header("Content-Type"), QByteArray("application/json"));
  // _getHeaders shows the same thing directly: with no token stored, the list holds only
  // Content-Type.
  const auto headers = runTask(h.api->_getHeaders());
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].first, "Content-Type");
}

TEST(ApiServiceTest, ErrorBodiesThatAreNotJsonFailWithADecodingError) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>(ApiService&)> run;
  };
  const std::vector<Case> cases = {
      {"history", [](ApiService& a) -> QCoro::Task<void> { co_await a.getCallHistory(); }},
      {"update", [](ApiService& a) -> QCoro::Task<void> { co_await a.updateUser(QByteArray("ab"), QStringLiteral("alice")); }},
      {"clear", [](ApiService& a) { return a.clearCallHistory(); }},
  };
  for (const auto& c : cases) {
    BackendHarness h;
    h.setAccount(QStringLiteral("42"), QStringLiteral("alice"), std::nullopt);
    // A 502 with an HTML body must surface as a decoding failure rather than as a status error.
    h.http.enqueue(ScriptedReply{502, "<html>Bad Gateway</html>", "text/html"});
    EXPECT_TRUE(errorOf(c.run(*h.api)).startsWith(QStringLiteral("The response is not valid JSON"))) << c.name;
  }
  // Operations that never decode ignore a body that is not JSON.
  BackendHarness h;
  h.setAccount(QStringLiteral("42"), QStringLiteral("alice"), std::nullopt);
  h.http.enqueue(ScriptedReply{200, "OK", "text/plain"});
  EXPECT_EQ(errorOf(h.api->deleteAccount()), QString());
}

// An answer body is read up to a bound: past it the request fails with a clear error instead of
// the whole body being held in memory (and decoded).
TEST(ApiServiceTest, AnAnswerLargerThanTheBoundFailsClearly) {
  const struct {
    qint64 bytes;
    bool fails;
  } cases[] = {{ApiService::kMaxResponseBytes - 64, false}, {ApiService::kMaxResponseBytes + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    BackendHarness h;
    h.setAccount(QStringLiteral("42"), QStringLiteral("alice"), std::nullopt);
    QByteArray body = R"({"status":200,"data":{"history":[]},"pad":")";
    // The 43-byte prefix and the 2-byte closing suffix leave c.bytes - 45 padding bytes, so the
    // body is exactly c.bytes long: 64 under the bound passes, one byte over fails.
    body += QByteArray(c.bytes - body.size() - 2, 'x');
    body += R"("})";
    h.http.enqueue(200, body);
    const QString error = errorOf([](ApiService& api) -> QCoro::Task<void> { co_await api.getCallHistory(); }(*h.api));
    EXPECT_EQ(error, c.fails ? QStringLiteral("The server's answer is larger than 8 MB") : QString());
  }
}

TEST(ApiServiceTest, UpdateUserStoresTheNewAvatarPath) {
  BackendHarness h;
  h.setAccount(QStringLiteral("42"), QStringLiteral("alice"), std::nullopt);
  h.http.enqueue(200, R"({"status":200,"data":{"avatar":"/uploads/alice.jpg","username":"alice"}})");
  const auto result = runTask(h.api->updateUser(QByteArray("img"), QStringLiteral("alice")));
  EXPECT_EQ(result.at("data").at("username"), "alice");
  // The whole reply comes back, and data.avatar is stored under avatarUrl in the settings store.
  EXPECT_EQ(h.store->getString(QStringLiteral("avatarUrl")), QStringLiteral("/uploads/alice.jpg"));
}

TEST(ApiServiceTest, LogNeverFailsItsCaller) {
  {
    // A closed port and a non-JSON 503 are each only logged and never thrown. For a logged-in user
    // the body adds user_id as a string, unlike the numeric userId of other requests, plus the
    // username.
    BackendHarness h(HttpFixture::closedPort());
    runTask(h.api->log(QStringLiteral("call started")));
    EXPECT_TRUE(h.logs.containsPrefix(QStringLiteral("Error logging message: "))) << h.logs.lines().join('\n').toStdString();
  }
  {
    BackendHarness h;
    h.http.enqueue(ScriptedReply{503, "not json", "text/plain"});
    runTask(h.api->log(QStringLiteral("call started")));
    EXPECT_TRUE(h.logs.contains(QStringLiteral("Warning: Failed to log message: call started")));
    EXPECT_EQ(h.http.last().body, R"({"message":"call started","type":"INFO"})");
  }
  {
    BackendHarness h;
    h.setAccount(QStringLiteral("42"), QStringLiteral("alice"), QStringLiteral("tok"));
    runTask(h.api->log(QStringLiteral("shared link")));
    EXPECT_EQ(h.http.last().path, "/api/users/log");
    EXPECT_EQ(h.http.last().body, R"({"message":"shared link","type":"INFO","user_id":"42","username":"alice"})");
    EXPECT_FALSE(h.logs.containsPrefix(QStringLiteral("Warning")));
  }
}

TEST(ApiServiceTest, TransportFailuresReachTheCaller) {
  BackendHarness h(HttpFixture::closedPort());
  // Unlike log, connectUser lets a transport failure escape as NetworkError.
  EXPECT_THROW(runTask(h.api->connectUser(QStringLiteral("alice"))), NetworkError);
}

TEST(ApiServiceTest, ValidationSendsTheFingerprintAndSavesTheToken) {
  struct Case {
    const char* name;
    std::function<void(FakeDeviceInfo&)> setup;
    QByteArray fingerprint;
  };
  const std::vector<Case> cases = {
      {"utc", [](FakeDeviceInfo&) {},
       R"({"deviceInfo":"desktop|)" + deviceMakerName().toUtf8() + R"(|TEST-PC","timezone":"GMT","screenResolution":"400x800"})"},
      {"india, fractional view",
       [](FakeDeviceInfo& d) {
         // An offset of 5 * 3600 + 30 * 60 = 19800 seconds is written as GMT+5:30, and a zero
         // offset as plain GMT; the view size 1280.5 by 719.4 is rounded to 1281x719.
         d.offsetSeconds = 5 * 3600 + 30 * 60;
         d.viewSize = QSizeF(1280.5, 719.4);
       },
       R"({"deviceInfo":"desktop|)" + deviceMakerName().toUtf8() + R"(|TEST-PC","timezone":"GMT+5:30","screenResolution":"1281x719"})"},
      {"no view", [](FakeDeviceInfo& d) { d.viewSize.reset(); },
       R"({"deviceInfo":"desktop|)" + deviceMakerName().toUtf8() + R"(|TEST-PC","timezone":"GMT","screenResolution":"unknown"})"},
      {"no device information",
       [](FakeDeviceInfo& d) {
         // An empty device name makes collection fail: every device part becomes unknown, the
         // timezone falls back to the zone name, and an error is logged, as the loop's last check
         // expects.
         d.name.clear();
         d.zoneName = QStringLiteral("CEST");
       },
       R"({"deviceInfo":"unknown|unknown|unknown","timezone":"CEST","screenResolution":"unknown"})"},
  };
  for (const auto& c : cases) {
    BackendHarness h;
    c.setup(h.device);
    h.http.enqueue(200, R"({"status":200,"token":"tok-v","data":{"deviceUuid":"d-1","userId":7}})");
    const auto result = runTask(h.api->validateUser(QStringLiteral("alice"), QStringLiteral("123456")));
    EXPECT_EQ(result.at("data").at("deviceUuid"), "d-1") << c.name;
    EXPECT_EQ(h.http.last().path, "/api/users/validate");
    // The fingerprint object follows the username, code and appVersion members, and the validate
    // reply's token is saved in the secret store.
    EXPECT_EQ(h.http.last().body, R"({"username":"alice","code":"123456","appVersion":"121","fingerprintData":)" + c.fingerprint + "}")
        << c.name;
    EXPECT_EQ(h.secrets->values.value(QStringLiteral("auth_token")), QStringLiteral("tok-v"));
    EXPECT_EQ(h.logs.containsPrefix(QStringLiteral("Error collecting fingerprint data: ")), h.device.name.isEmpty()) << c.name;
  }
}

TEST(ApiServiceTest, AppVersionIsTheBuildNumberOrUnknown) {
  // The build number is what follows "+"; no "+", nothing after it, or a version the fake fails to
  // supply all give unknown.
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("0.1.21+121"), QStringLiteral("121")},
      {QStringLiteral("0.1.21"), QStringLiteral("unknown")},
      {QStringLiteral("0.1.21+"), QStringLiteral("unknown")},
      {QString(), QStringLiteral("unknown")},  // the fake throws
  };
  for (const auto& [version, expected] : cases) {
    BackendHarness h;
    h.device.version = version;
    EXPECT_EQ(h.api->_appVersion(), expected) << version.toStdString();
  }
  // This build's own package information.
  EXPECT_EQ(buildNumberOf(DeviceInfo::instance().packageVersion()), QStringLiteral(TAVRELLO_BUILD_NUMBER));
}
