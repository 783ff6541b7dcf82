/*
 * Exercises the server's HTTP API end to end through the ServerTest fixture: registration and
 * mailed validation codes, connecting with and without a token, per-user mail limits, token checks
 * on authenticated routes, avatar upload and serving, malformed requests, public pages, account
 * deletion and the release of unconfirmed names. Each test drives the running server through the
 * fixture's post and get helpers. It reads the mailed codes from mail_ and moves the server's
 * clock with clock_ to cross time limits without waiting. Each TEST_F gets its own fixture, so
 * accounts made in one test do not exist in another.
 */
#include "server_fixture.h"

#include <regex>
#include <thread>

namespace tavrello::server::test {
namespace {

class ApiTest : public ServerTest {};

TEST_F(ApiTest, RegisterValidateConnectAndRefreshTheSession) {
  // Registration returns a userId but no token; a token only comes after validation.
  auto reg = post("/api/users/register", {{"username", "alice"}, {"email", "alice@example.com"}, {"platform", "windows"}, {"appVersion", "121"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(reg.json()["status"], 200);
  EXPECT_TRUE(reg.json()["data"]["userId"].is_number_integer());
  EXPECT_FALSE(reg.json().contains("token"));
  // mail_ captures the mailed code, which must be six digits.
  auto code = mail_->lastCodeFor("alice");
  ASSERT_TRUE(code);
  EXPECT_TRUE(std::regex_match(*code, std::regex("[0-9]{6}")));

  // A differently cased username and a code padded with spaces are both accepted.
  auto val = post("/api/users/validate", {{"username", "ALICE"}, {"code", " " + *code + " "}});
  ASSERT_EQ(val.status, 200) << val.body;
  Json v = val.json();
  EXPECT_EQ(v["status"], 200);
  std::string token = v["token"];
  // The token is 64 lowercase hex digits, and deviceUuid must have the version-4 UUID layout.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(v["data"]["userId"], reg.json()["data"]["userId"]);
  EXPECT_TRUE(std::regex_match(v["data"]["deviceUuid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // A code works once.
  EXPECT_EQ(post("/api/users/validate", {{"username", "alice"}, {"code", *code}}).status, 400);

  // Without a token: a new code is mailed, no token comes back.
  clock_.advance(31s);
  // The 31 s advance first gets past the per-user wait between code mails, which refuses a second
  // mail sent right after one.
  std::size_t mails = mail_->count();
  auto plain = post("/api/users/connect", {{"username", "alice"}, {"platform", "windows"}, {"appVersion", "121"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.json()["status"], 200);
  EXPECT_FALSE(plain.json().contains("token"));
  EXPECT_EQ(mail_->count(), mails + 1);

  // With the user's token: a fresh token replaces it, no mail.
  auto refreshed = post("/api/users/connect", {{"username", "alice"}}, token);
  ASSERT_EQ(refreshed.status, 200);
  std::string next = refreshed.json()["token"];
  EXPECT_NE(next, token);
  EXPECT_EQ(mail_->count(), mails + 1);
  EXPECT_EQ(get("/api/call-history/history", token).status, 401);
  EXPECT_EQ(get("/api/call-history/history", next).status, 200);

  // An unknown name gets 404 with a non-empty message.
  auto unknown = post("/api/users/connect", {{"username", "nobody"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["status"], 404);
  EXPECT_FALSE(unknown.json()["message"].get<std::string>().empty());

  // Codes and tokens never reach the log.
  for (const auto& line : logLines()) {
    // Neither the code nor the token may appear in any log line.
    EXPECT_EQ(line.find(*code), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

TEST_F(ApiTest, RegistrationRefusesBadFieldsAndSuggestsFreeNames) {
  struct Case {
    const char* username;
    const char* email;
  } bad[] = {{"ab", "a@example.com"},         {"seventeen_chars_x", "a@example.com"},
             {"bad-name", "a@example.com"},   {"spa ce", "a@example.com"},
             {"okname", "no-at-sign"},        {"okname", "two@@example.com"},
             {"okname", "a@nodot"},           {"okname", "a b@example.com"}};
  // Names too short, 17 characters long, with a hyphen or a space, and emails without an at sign,
  // with two, with no dot in the domain or with a space: each is a 400 without suggestions.
  for (const auto& c : bad) {
    auto r = post("/api/users/register", {{"username", c.username}, {"email", c.email}});
    EXPECT_EQ(r.status, 400) << c.username << " " << c.email;
    EXPECT_FALSE(r.json().contains("suggestions"));
  }
  createAccount("alice");
  // A taken name is matched regardless of case; each of the three suggestions fits the name rule
  // and really is free.
  auto taken = post("/api/users/register", {{"username", "ALICE"}, {"email", "x@example.com"}});
  ASSERT_EQ(taken.status, 400);
  Json s = taken.json()["suggestions"];
  ASSERT_EQ(s.size(), 3u);
  for (const auto& name : s) {
    EXPECT_TRUE(std::regex_match(name.get<std::string>(), std::regex("[A-Za-z0-9_]{3,16}"))) << name;
    EXPECT_EQ(post("/api/users/register", {{"username", name}, {"email", "x@example.com"}}).status, 200) << name;
  }
}

TEST_F(ApiTest, FiveWrongCodesBurnTheCodeAndExpiredCodesAreRefused) {
  ASSERT_EQ(post("/api/users/register", {{"username", "bob"}, {"email", "bob@example.com"}}).status, 200);
  std::string code = *mail_->lastCodeFor("bob");
  // Picks a wrong code that cannot equal the real one.
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 1; i <= 5; ++i) {
    auto r = post("/api/users/validate", {{"username", "bob"}, {"code", wrong}});
    EXPECT_EQ(r.status, 400);
    std::string msg = r.json()["message"];
    // Messages count down the remaining tries, for example 4 after the first wrong code and 1
    // after the fourth; the fifth says the code no longer works.
    if (i < 5) {
      EXPECT_NE(msg.find(std::to_string(5 - i) + " attempt"), std::string::npos) << msg;
    } else {
      EXPECT_NE(msg.find("no longer works"), std::string::npos) << msg;
    }
  }
  // Even the correct code fails once five wrong ones have burned it.
  auto burned = post("/api/users/validate", {{"username", "bob"}, {"code", code}});
  EXPECT_EQ(burned.status, 400);
  EXPECT_NE(burned.json()["message"].get<std::string>().find("no longer works"), std::string::npos);

  // A new code replaces the burned one; ten minutes later it has expired.
  clock_.advance(31s);
  ASSERT_EQ(post("/api/users/connect", {{"username", "bob"}}).status, 200);
  std::string fresh = *mail_->lastCodeFor("bob");
  // Ten minutes are enough for a fresh code to expire.
  clock_.advance(10min);
  auto expired = post("/api/users/validate", {{"username", "bob"}, {"code", fresh}});
  EXPECT_EQ(expired.status, 400);
  EXPECT_NE(expired.json()["message"].get<std::string>().find("expired"), std::string::npos);
}

TEST_F(ApiTest, CodeMailsAreRateLimitedPerUser) {
  createAccount("carol");
  // The registration mail counts toward the limit; the 31 s advance lets the first connect mail go
  // out.
  clock_.advance(31s);
  EXPECT_EQ(post("/api/users/connect", {{"username", "carol"}}).status, 200);
  auto tooSoon = post("/api/users/connect", {{"username", "carol"}});
  EXPECT_EQ(tooSoon.status, 429);
  EXPECT_NE(tooSoon.json()["message"].get<std::string>().find("wait"), std::string::npos);
  // Registration + 4 more make five in the hour; the sixth is refused however long we wait between.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(31s);
    EXPECT_EQ(post("/api/users/connect", {{"username", "carol"}}).status, 200) << i;
  }
  clock_.advance(31s);
  // Registration, the first connect and three loop connects make five mails in the hour, so this
  // sixth is refused despite the 31 s gaps.
  EXPECT_EQ(post("/api/users/connect", {{"username", "carol"}}).status, 429);
  clock_.advance(1h);
  // An hour later the earlier mails no longer count, and the request is accepted again.
  EXPECT_EQ(post("/api/users/connect", {{"username", "carol"}}).status, 200);
}

TEST_F(ApiTest, AuthenticatedRoutesRefuseMissingAndForeignTokens) {
  Account alice = createAccount("alice");
  Account bob = createAccount("bobby");
  struct Route {
    const char* path;
    Json body;  // names alice
  } routes[] = {
      {"/api/users/update", {{"username", "alice"}, {"userId", alice.id}, {"avatar", kTinyPngBase64}}},
      {"/api/users/deleteAccount", {{"userId", alice.id}, {"username", "alice"}}},
      {"/api/users/requestCallback", {{"userId", alice.id}, {"username", "alice"}, {"recipientUsername", "bobby"}, {"title", "t"}, {"body", "b"}}},
      {"/api/users/contact", {{"message", "hi"}, {"userId", alice.id}}},
      {"/api/users/log", {{"message", "hi"}, {"type", "INFO"}, {"user_id", std::to_string(alice.id)}, {"username", "alice"}}},
      {"/api/call-history/clear_history", Json()},
  };
  // Each route refuses no token and a short unknown token with 401, and bob's valid token on a
  // body naming alice with 403; clear_history has no body, so it skips the 403 check.
  for (const auto& r : routes) {
    EXPECT_EQ(post(r.path, r.body).status, 401) << r.path;
    EXPECT_EQ(post(r.path, r.body, "0123456789abcdef").status, 401) << r.path;
    if (!r.body.is_null()) {
      EXPECT_EQ(post(r.path, r.body, bob.token).status, 403) << r.path;
    }
  }
  EXPECT_EQ(get("/api/call-history/history").status, 401);
  // One extra character makes the token unknown, giving 401.
  EXPECT_EQ(get("/api/call-history/history", alice.token + "x").status, 401);
  // Nothing of alice's was touched: her token still works.
  EXPECT_EQ(get("/api/call-history/history", alice.token).status, 200);
  // And with her own token every route answers 200.
  for (const auto& r : routes) {
    // Deleting is skipped so the routes after it still have an account and a working token.
    if (std::string(r.path) == "/api/users/deleteAccount") continue;
    EXPECT_EQ(post(r.path, r.body, alice.token).status, 200) << r.path;
  }
}

TEST_F(ApiTest, AvatarsAreCheckedStoredUnderRandomNamesAndServed) {
  Account alice = createAccount("alice", kTinyPngBase64);
  // Connecting with the token returns the avatar path and a new token, which later calls must use.
  auto conn = post("/api/users/connect", {{"username", "alice"}}, alice.token);
  alice.token = conn.json()["token"];
  std::string png = conn.json()["data"]["avatar"];
  // The stored file gets 32 random hex digits and the extension of its format.
  EXPECT_TRUE(std::regex_match(png, std::regex("/uploads/avatars/[0-9a-f]{32}\\.png"))) << png;
  auto img = get(png);
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.contentType, "image/png");
  // The served bytes are exactly the uploaded ones.
  EXPECT_EQ(base64(img.body), kTinyPngBase64);

  auto upd = post("/api/users/update", {{"username", "alice"}, {"userId", alice.id}, {"avatar", jpegBase64(40, 30)}}, alice.token);
  ASSERT_EQ(upd.status, 200) << upd.body;
  std::string jpg = upd.json()["data"]["avatar"];
  EXPECT_TRUE(std::regex_match(jpg, std::regex("/uploads/avatars/[0-9a-f]{32}\\.jpg"))) << jpg;
  EXPECT_EQ(get(jpg).contentType, "image/jpeg");
  // Replacing the avatar removes the old file.
  EXPECT_EQ(get(png).status, 404) << "the replaced picture is removed";

  // Truncated images, a non-image, plain text and text that is not base64 are all refused with
  // 400.
  std::string truncatedPng = std::string(kTinyPngBase64).substr(0, 60);
  std::string truncatedJpeg = jpegBase64(64, 64).substr(0, 400);
  for (const std::string& bad : {base64("GIF89a not really"), base64("hello world"), truncatedPng, truncatedJpeg,
                                 std::string("***not base64***")}) {
    auto r = post("/api/users/update", {{"username", "alice"}, {"userId", alice.id}, {"avatar", bad}}, alice.token);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 20);
  }
  // Paths leaving the avatar folder, the same with an encoded slash, a non-image file and the
  // folder itself all get 404.
  for (const char* path : {"/uploads/avatars/../tavrello.db", "/uploads/avatars/..%2Ftavrello.db",
                           "/uploads/avatars/code.key", "/uploads/avatars/"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
}

TEST_F(ApiTest, MalformedAndOversizedRequestsGetErrorsAndServingGoesOn) {
  // Sends raw bodies straight to the port, bypassing the JSON helper.
  auto raw = [&](const std::string& body) { return testkit::httpRequest(port(), "POST", "/api/users/connect", body); };
  // Truncated JSON, an array, a bare string and bytes that are not valid UTF-8 each get a 400 with
  // a JSON error body.
  for (const std::string& body : {std::string("{\"username\":"), std::string("[1,2]"), std::string("\"text\""), std::string("\xff\xfe")}) {
    auto r = raw(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["status"], 400);
    EXPECT_FALSE(r.json()["message"].get<std::string>().empty());
  }
  // A body 10 bytes over maxBodyBytes gets 413.
  auto huge = raw("{\"username\":\"" + std::string(config_.limits.maxBodyBytes + 10, 'a') + "\"}");
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(get("/api/nothing/here").status, 404);
  EXPECT_EQ(get("/api/users/connect").status, 405);
  // A normal request after all the bad ones is still answered.
  EXPECT_EQ(raw("{\"username\":\"nobody\"}").status, 404) << "still serving";
}

TEST_F(ApiTest, PublicPages) {
  auto call = get("/call/alice_01");
  EXPECT_EQ(call.status, 200);
  EXPECT_NE(call.contentType.find("text/html"), std::string::npos);
  // The call page links to the app's own URL scheme with the username and sends a restrictive
  // Content-Security-Policy.
  EXPECT_NE(call.body.find("href=\"tavrello://alice_01\""), std::string::npos);
  EXPECT_NE(call.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  // A name with angle brackets gets 404, and the body does not echo it.
  auto hostile = get("/call/%3Cscript%3E");
  EXPECT_EQ(hostile.status, 404);
  EXPECT_EQ(hostile.body.find("script"), std::string::npos);
  for (const char* page : {"/download.html", "/privacy-policy.html", "/terms.html", "/"}) {
    auto r = get(page);
    EXPECT_EQ(r.status, 200) << page;
    // Each page must contain the terms link.
    EXPECT_NE(r.body.find("https://tavrello.test/terms.html"), std::string::npos) << page;
  }
  EXPECT_EQ(get("/nope.html").status, 404);
}

TEST_F(ApiTest, DeletingAnAccountRemovesEverythingAndFreesTheName) {
  Account alice = createAccount("alice", kTinyPngBase64);
  Json refreshed = post("/api/users/connect", {{"username", "alice"}}, alice.token).json();
  std::string avatar = refreshed["data"]["avatar"];
  alice.token = refreshed["token"];
  // online opens a signaling connection for alice, which deletion must close.
  auto ws = online(alice);
  ASSERT_EQ(post("/api/users/deleteAccount", {{"userId", alice.id}, {"username", "alice"}}, alice.token).status, 200);
  EXPECT_EQ(get("/api/call-history/history", alice.token).status, 401);
  EXPECT_EQ(post("/api/users/connect", {{"username", "alice"}}).status, 404);
  EXPECT_EQ(get(avatar).status, 404);
  // Her signaling connection is closed.
  for (int i = 0; i < 20 && !ws->closed(); ++i) ws->receive(100ms);
  // Polls up to 20 times 100 ms for the server to close the connection.
  EXPECT_TRUE(ws->closed());
  // The name is free again, even in another case.
  EXPECT_EQ(post("/api/users/register", {{"username", "Alice"}, {"email", "new@example.com"}}).status, 200);
}

TEST_F(ApiTest, UnconfirmedNamesAreReleasedAfterADay) {
  ASSERT_EQ(post("/api/users/register", {{"username", "dave"}, {"email", "d@example.com"}}).status, 200);
  EXPECT_EQ(post("/api/users/register", {{"username", "dave"}, {"email", "other@example.com"}}).status, 400);
  // 25 hours is more than the one-day limit for unconfirmed names.
  clock_.advance(std::chrono::hours(25));
  EXPECT_EQ(post("/api/users/register", {{"username", "dave"}, {"email", "other@example.com"}}).status, 200);
  // Without anyone asking for the name, the cleanup timer releases it.
  ASSERT_EQ(post("/api/users/register", {{"username", "fred"}, {"email", "f@example.com"}}).status, 200);
  clock_.advance(std::chrono::hours(25));
  int status = 0;
  // The release runs on a timer, so this polls up to 40 times with 25 ms of real sleep for the
  // 404.
  for (int i = 0; i < 40 && status != 404; ++i) {
    status = post("/api/users/connect", {{"username", "fred"}}).status;
    if (status != 404) std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status, 404);
  // A confirmed account is never released.
  createAccount("erin");
  // A validated account is kept past 25 hours, so its name stays taken.
  clock_.advance(std::chrono::hours(25));
  EXPECT_EQ(post("/api/users/register", {{"username", "erin"}, {"email", "x@example.com"}}).status, 400);
}

TEST_F(ApiTest, HistoryPagingAndBodyLimits) {
  Account alice = createAccount("alice");
  // A non-numeric limit, a zero limit, a negative offset and a non-numeric offset each get 400.
  for (const char* q : {"?limit=abc", "?limit=0", "?offset=-1", "?limit=5&offset=x"}) {
    EXPECT_EQ(get(std::string("/api/call-history/history") + q, alice.token).status, 400) << q;
  }
  auto empty = get("/api/call-history/history?limit=50&offset=0", alice.token);
  EXPECT_EQ(empty.json()["data"]["history"], Json::array());

  createAccount("bobby");
  // 141 ASCII characters are over the limit, while 140 emoji of 560 bytes pass, so the limit
  // counts characters, not bytes.
  std::string body141(141, 'x');
  auto longBody = post("/api/users/requestCallback", {{"recipientUsername", "bobby"}, {"title", "t"}, {"body", body141}}, alice.token);
  EXPECT_EQ(longBody.status, 400);
  std::string emoji140;
  for (int i = 0; i < 140; ++i) emoji140 += "\xF0\x9F\x98\x80";  // 140 characters, 560 bytes
  EXPECT_EQ(post("/api/users/requestCallback", {{"recipientUsername", "bobby"}, {"title", "t"}, {"body", emoji140}}, alice.token).status, 200);
  // An unknown recipient gets 404, and a contact message of only spaces gets 400.
  EXPECT_EQ(post("/api/users/requestCallback", {{"recipientUsername", "nobody"}, {"title", "t"}, {"body", "x"}}, alice.token).status, 404);
  EXPECT_EQ(post("/api/users/contact", {{"message", "  "}}, alice.token).status, 400);
}

}  // namespace
}  // namespace tavrello::server::test
