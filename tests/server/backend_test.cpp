// The REST handlers without a network, on the virtual clock.
#include <gtest/gtest.h>

#include "testkit/backend_harness.h"
#include "util/crypto.h"

namespace tavrello::server::test {
namespace {

using testkit::Backend;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string messageOf(const HttpResponse& r) {
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j["message"].is_string() ? j["message"].get<std::string>() : r.body;
}

// Each endpoint answers with its own handler's reply, and none of them clears the history on
// the side: only the history endpoint itself does.
TEST(BackendApi, EveryRouteReachesItsOwnHandler) {
  Backend b;
  auto alice = b.addUser("alice");
  auto bob = b.addUser("bobby");
  b.store.recordCall(alice.id, "bobby", b.time.now(), true);
  ASSERT_EQ(b.request("POST", "/users/register", R"({"username":"carol","email":"carol@example.com"})").status, 200);
  std::string carolCode = b.mailer.lastCodeFor("carol").value_or("");

  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string bearer;
    const char* reply;  // start of the handler's own message
  };
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const Case cases[] = {
      {"POST", "/users/connect", R"({"username":"bobby"})", "", "A validation code was sent"},
      {"POST", "/users/validate", R"({"username":"carol","code":")" + carolCode + "\"}", "", "Validation successful"},
      {"POST", "/users/register", R"({"username":"dave","email":"dave@example.com"})", "", "Registration successful"},
      {"POST", "/users/update", R"({"avatar":")" + png + "\"}", alice.token, "Profile updated"},
      {"POST", "/users/requestCallback", R"({"recipientUsername":"bobby","title":"t","body":"call me"})", alice.token,
       "Callback request will be delivered"},
      {"POST", "/users/contact", R"({"message":"hello"})", alice.token, "Message received"},
      {"POST", "/users/log", R"({"message":"a line","type":"INFO","user_id":")" + std::to_string(alice.id) + "\"}",
       alice.token, "Logged"},
      {"GET", "/call-history/history", "", alice.token, "OK"},
      {"POST", "/users/deleteAccount", "{}", bob.token, "Account deleted"},
  };
  for (const auto& c : cases) {
    auto r = b.request(c.method, c.path, c.body, c.bearer);
    EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
    EXPECT_EQ(messageOf(r).rfind(c.reply, 0), 0u) << c.path << " answered: " << messageOf(r);
    EXPECT_EQ(b.store.history(alice.id, 10, 0).size(), 1u) << c.path << " touched the history";
  }
  auto cleared = b.request("POST", "/call-history/clear_history", "", alice.token);
  EXPECT_EQ(messageOf(cleared), "Call history cleared");
  EXPECT_TRUE(b.store.history(alice.id, 10, 0).empty());
}

// A log text longer than the limit is cut, and a cut never splits a character, so valid text
// of any script is accepted.
TEST(BackendApi, LongLogTextsAreCutBetweenCharacters) {
  Backend b;
  auto alice = b.addUser("alice");
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::pair<std::string, const char*> texts[] = {
      {repeat("a", 5000), "ASCII"},
      {repeat("\xC3\xA9", 1500), "two-byte characters, limit on a boundary"},
      {"a" + repeat("\xC3\xA9", 1500), "two-byte characters, limit inside one"},
      {repeat("\xE2\x82\xAC", 1000), "three-byte characters"},
      {"ab" + repeat("\xF0\x9F\x98\x80", 700), "four-byte characters, limit inside one"},
  };
  for (const auto& [text, what] : texts) {
    Json body{{"message", text}, {"type", "INFO"}};
    auto r = b.request("POST", "/users/log", body.dump(), alice.token);
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
  }
}

// Housekeeping runs on its timer; a request never pays for it, and never sees its effects early.
TEST(BackendApi, StaleUnconfirmedNamesAreReleasedByTheCleanupTimer) {
  Config config;
  config.cleanupInterval = 60s;
  Backend b(config);
  ASSERT_EQ(b.request("POST", "/users/register", R"({"username":"dave","email":"d@example.com"})").status, 200);
  // Just past a day, between two cleanup rounds: the request itself releases nothing.
  b.time.advance(24h + 30s);
  auto before = b.request("POST", "/users/connect", R"({"username":"dave"})");
  EXPECT_NE(before.status, 404) << before.body;
  b.time.advance(30s);
  EXPECT_EQ(b.request("POST", "/users/connect", R"({"username":"dave"})").status, 404);

  // A stale name asked for again is freed for the new registrant at once, timer or not.
  ASSERT_EQ(b.request("POST", "/users/register", R"({"username":"erin","email":"e@example.com"})").status, 200);
  b.time.advance(24h + 1s);
  auto again = b.request("POST", "/users/register", R"({"username":"ERIN","email":"other@example.com"})");
  EXPECT_EQ(again.status, 200) << again.body;
}

// A login unused for the token lifetime ends, and ends exactly as a revoked one does: the same
// answers everywhere, so the app takes the same road. Each use moves the end forward.
TEST(BackendApi, AnExpiredLoginIsRefusedAsARevokedOneAndUseKeepsItAlive) {
  Config config;
  config.tokenLifetime = 10 * 24h;
  config.cleanupInterval = 1000h;  // no purge meanwhile: the login is refused where it is used
  config.sweepInterval = 1min;
  Backend b(config);
  auto used = b.addUser("alice");
  auto idle = b.addUser("bobby");
  auto revoked = b.addUser("carol");
  for (int i = 0; i < 3; ++i) {  // thirty days, in use every nine
    b.time.advance(9 * 24h);
    ASSERT_EQ(b.request("GET", "/call-history/history", "", used.token).status, 200) << i;
  }
  b.store.deleteToken(crypto::sha256Hex(revoked.token));

  struct Refused {
    int status;
    std::string message;
    bool tokenIssued;
    std::string signaling;
    bool closed;
  };
  auto refusal = [&](const Backend::Account& who) {
    Refused r;
    auto history = b.request("GET", "/call-history/history", "", who.token);
    r.status = history.status;
    auto connect = b.request("POST", "/users/connect", Json{{"username", who.name}}.dump(), who.token);
    r.message = messageOf(connect);
    r.tokenIssued = Json::parse(connect.body).contains("token");
    auto link = b.connect();
    b.say(*link, {{"type", "register"}, {"username", who.name}, {"token", who.token}});
    r.signaling = link->find("error").value_or(Json::object()).value("message", "");
    r.closed = link->closed;
    return r;
  };
  const Refused expired = refusal(idle);
  const Refused gone = refusal(revoked);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.status, gone.status);
  EXPECT_EQ(expired.message, "A validation code was sent to the e-mail address of bobby");
  EXPECT_EQ(gone.message, "A validation code was sent to the e-mail address of carol");
  EXPECT_FALSE(expired.tokenIssued);
  EXPECT_EQ(expired.tokenIssued, gone.tokenIssued);
  EXPECT_EQ(expired.signaling, "Not authorized");
  EXPECT_EQ(expired.signaling, gone.signaling);
  EXPECT_TRUE(expired.closed && gone.closed);
  EXPECT_FALSE(b.store.token(crypto::sha256Hex(idle.token))) << "forgotten, as a revoked one is";

  auto link = b.online(used);
  EXPECT_FALSE(link->closed) << "the login in use lives on";
}

// A login that ends while its connection is open closes that connection: its owner must log in
// again, as after a revocation.
TEST(BackendApi, ALoginThatEndsClosesItsConnections) {
  Config config;
  config.tokenLifetime = 24h;
  config.cleanupInterval = 10min;
  config.sweepInterval = 1min;
  config.idleTimeout = 48h;  // only the login's end may close it
  Backend b(config);
  auto alice = b.addUser("alice");
  auto bob = b.addUser("bobby");
  auto a = b.online(alice);
  auto bobLink = b.online(bob);
  b.time.advance(12h);
  ASSERT_EQ(b.request("GET", "/call-history/history", "", bob.token).status, 200);
  b.time.advance(12h + 10min);
  EXPECT_TRUE(a->closed);
  EXPECT_FALSE(bobLink->closed);
}

// A deleted account's id is not handed to the next one, and nothing of its limits passes on:
// the newcomer's code is mailed at once.
TEST(BackendApi, ANewAccountNeverInheritsAnOldOnesLimits) {
  Backend b;
  ASSERT_EQ(b.request("POST", "/users/register", R"({"username":"amy","email":"amy@example.com"})").status, 200);
  auto code = b.mailer.lastCodeFor("amy").value_or("");
  auto validated = b.request("POST", "/users/validate", Json{{"username", "amy"}, {"code", code}}.dump());
  ASSERT_EQ(validated.status, 200) << validated.body;
  const auto amy = Json::parse(validated.body);
  ASSERT_EQ(b.request("POST", "/users/deleteAccount", "{}", amy["token"]).status, 200);

  const auto mails = b.mailer.mails.size();
  auto ben = b.request("POST", "/users/register", R"({"username":"ben","email":"ben@example.com"})");
  ASSERT_EQ(ben.status, 200);
  EXPECT_EQ(messageOf(ben), "Registration successful. A validation code was sent to ben@example.com");
  EXPECT_EQ(b.mailer.mails.size(), mails + 1);
  EXPECT_NE(Json::parse(ben.body)["data"]["userId"], amy["data"]["userId"]);
}

}  // namespace
}  // namespace tavrello::server::test
