// The backend's TURN credentials: what coturn's shared-secret check expects, who may have them,
// and where the secret may come from.
#include "server_fixture.h"

#include "core/options.h"
#include "http/turn.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

namespace tavrello::server::test {
namespace {

TEST(TurnCredentials, MatchTheSharedSecretScheme) {
  // Computed independently: base64(HMAC-SHA1("north-wind", "1700086400:alice")).
  const auto issued = turn::issue("north-wind", "alice", 1700000000999, 86400);
  EXPECT_EQ(issued.username, "1700086400:alice");
  // The same credential the client tests use as their fixed answer.
  EXPECT_EQ(issued.credential, "2cne5ObA/1oP56h3KFrFXnsMtlV=");
  // Another user or another secret never yields the same credential.
  EXPECT_NE(turn::issue("north-wind", "bob", 1700000000999, 86400).credential, issued.credential);
  EXPECT_NE(turn::issue("south-wind", "alice", 1700000000999, 86400).credential, issued.credential);
}

// Supplies a secret, one URL and a one-hour ttl through the configure override of ServerTest.
class TurnRouteTest : public ServerTest {
 protected:
  void configure(Config& config) override {
    config.turn.secret = secret;
    config.turn.urls = {"turn:203.0.113.1:3478?transport=udp"};
    config.turn.ttl = std::chrono::seconds(3600);
  }
  // The secret is kept as a member so the test can search the log for it.
  std::string secret = "north-wind";
};

TEST_F(TurnRouteTest, LoggedInUsersGetTimeLimitedCredentialsAndNobodyElse) {
  const Account alice = createAccount("alice");
  // systemClock()() is divided by 1000 here, matching the seconds in the username's expiry.
  const std::int64_t before = systemClock()() / 1000;
  const auto reply = get("/api/turn/credentials", alice.token);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = reply.json();
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(body["ttl"], 3600);
  EXPECT_EQ(body["urls"], Json::array({"turn:203.0.113.1:3478?transport=udp"}));

  const std::string username = body["username"];
  const auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(username.substr(colon + 1), "alice");
  std::int64_t expiry = 0;
  std::from_chars(username.data(), username.data() + colon, expiry);
  // The expiry must lie between the time before and after the request, each plus the 3600 s ttl.
  EXPECT_GE(expiry, before + 3600);
  EXPECT_LE(expiry, systemClock()() / 1000 + 3600);
  // expiry*1000 minus 3600*1000 is an issue time in milliseconds whose seconds plus the ttl give
  // the same expiry, so it yields the same signed username.
  EXPECT_EQ(body["credential"], turn::issue(secret, "alice", expiry * 1000 - 3600 * 1000, 3600).credential);

  // No token gives 401, a well-formed but unknown 64-character token also 401, and POST on the
  // route 405.
  EXPECT_EQ(get("/api/turn/credentials").status, 401);
  EXPECT_EQ(get("/api/turn/credentials", std::string(64, 'a')).status, 401);
  EXPECT_EQ(post("/api/turn/credentials", Json::object(), alice.token).status, 405);

  // Nothing of the secret reaches the server's log.
  for (const auto& line : logLines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// No configure override, so the server runs without a TURN secret.
class NoTurnRouteTest : public ServerTest {};

TEST_F(NoTurnRouteTest, WithoutASecretTurnIsNotOffered) {
  const Account alice = createAccount("alice");
  const auto reply = get("/api/turn/credentials", alice.token);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.json()["message"], "TURN is not offered by this server");
  EXPECT_FALSE(reply.json().contains("credential"));
}

TEST(TurnOptions, SecretComesFromTheEnvironmentOrAFileNeverTheCommandLine) {
  // The process id in the file name keeps concurrent runs from sharing one file.
  const auto file = std::filesystem::temp_directory_path() / ("tavrello-turn-secret-" + std::to_string(::getpid()));
  // Written with a trailing CRLF, which the parsed secret must not keep.
  std::ofstream(file) << "from-file\r\n";
  std::map<std::string, std::string> env;
  // Stands in for the environment, returning nullptr for unset names.
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };

  // With no arguments and no variable, parsing still succeeds, with an empty secret.
  auto none = parseOptions({}, lookup);
  ASSERT_TRUE(std::holds_alternative<Config>(none));
  EXPECT_TRUE(std::get<Config>(none).turn.secret.empty());

  env["TAVRELLO_TURN_SECRET"] = "from-env";
  // The environment secret combines with --turn-url, whose value is split on the comma.
  auto fromEnv = parseOptions({"--turn-url", "turn:a.example:3478,turns:a.example:5349"}, lookup);
  ASSERT_TRUE(std::holds_alternative<Config>(fromEnv));
  EXPECT_EQ(std::get<Config>(fromEnv).turn.secret, "from-env");
  EXPECT_EQ(std::get<Config>(fromEnv).turn.urls,
            (std::vector<std::string>{"turn:a.example:3478", "turns:a.example:5349"}));

  // The variable is still set here, yet the file's secret is the one taken.
  auto fromFile = parseOptions({"--turn-secret-file", file.string()}, lookup);
  ASSERT_TRUE(std::holds_alternative<Config>(fromFile));
  EXPECT_EQ(std::get<Config>(fromFile).turn.secret, "from-file");

  // An inline secret, an unreadable secret file and a STUN address for --turn-url are each refused
  // with an error string.
  const std::vector<std::vector<std::string>> refused{{"--turn-secret", "inline-secret"},
                                                      {"--turn-secret-file", "/nonexistent/secret"},
                                                      {"--turn-url", "stun:a.example:3478"}};
  for (const auto& args : refused) {
    auto r = parseOptions(args, lookup);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << args[0];
    // The error string must not echo the inline secret back.
    EXPECT_EQ(std::get<std::string>(r).find("inline-secret"), std::string::npos);
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tavrello::server::test
