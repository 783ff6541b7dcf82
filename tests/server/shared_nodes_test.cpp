// Two real nodes sharing one store (SQLite or PostgreSQL) and a real Redis on a Unix socket in
// the test's own folder, probed in the moment right after a log-in is answered: what every node
// then believes about presence, deletion and the rate limits. Every wait is bounded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "core/runtime.h"
#include "pg_cluster.h"
#include "raw_client.h"
#include "server_process.h"
#include "store/store.h"
#include "testkit/loopback_client.h"
#include "util/crypto.h"

namespace tavrello::server::test {
namespace {

using testkit::WsClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Seeded {
  std::int64_t id = 0;
  std::string name, token;
};

std::string messageOf(const testkit::HttpResult& r) {
  Json j = r.json();
  return j.is_object() && j["message"].is_string() ? j["message"].get<std::string>() : r.body;
}

// A request written all but its last byte ahead of time, so it reaches the node within a moment
// of fire(): the race it probes is a matter of milliseconds.
class HeldRequest {
 public:
  HeldRequest(std::uint16_t port, const std::string& path, const Json& body, const std::string& token)
      : client_(port) {
    const std::string text = body.dump();
    request_ = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
               (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") +
               "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    client_.write(std::string_view(request_).substr(0, request_.size() - 1));
  }
  void fire() { client_.write(std::string_view(request_).substr(request_.size() - 1)); }
  // Status line and body.
  std::string answer() {
    bool closed = false;
    return client_.untilClosed(closed);
  }

 private:
  RawClient client_;
  std::string request_;
};

class SharedNodesTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::system("command -v redis-server > /dev/null 2>&1") != 0) GTEST_SKIP() << "redis-server not installed";
    StoreSettings settings;
    settings.sqliteFile = dir_.path() / "tavrello.db";
    if (std::string(GetParam()) == "postgres") {
      std::string why;
      auto* cluster = PgCluster::shared(&why);
      if (!cluster) GTEST_SKIP() << why;
      settings.database = cluster->createDatabase();
      env_.push_back("TAVRELLO_DATABASE=" + settings.database);
    }
    {
      // Accounts straight in the shared store: what is probed is signaling and limits, and the
      // registrations a test makes itself stay within the hourly allowance.
      auto store = openStore(settings);
      for (const char* name : {"alice", "bob_b", "carol", "del_0", "del_1", "del_2", "del_3", "del_4", "del_5", "del_6",
                               "del_7", "del_8", "del_9"}) {
        auto id = store->createUser(name, std::string(name) + "@example.com", "", 1'700'000'000'000).value();
        store->confirmUser(id);
        Seeded s{id, name, crypto::newToken()};
        store->putToken(crypto::sha256Hex(s.token), id, crypto::newUuid(), systemClock()());
        accounts_[name] = s;
      }
    }
    socket_ = dir_.path() / "redis.sock";
    const std::string redisLog = (dir_.path() / "redis.log").string();
    redis_ = ::fork();
    if (redis_ == 0) {
      ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(), "--unixsocketperm", "700",
               "--save", "", "--appendonly", "no", "--dir", dir_.path().c_str(), "--logfile", redisLog.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(socket_)) << "redis-server did not start";
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data-dir", dir_.path().string(), "--mail", "log",
                                  "--hang-time", "2", "--threads", "2", "--redis", "unix://" + socket_.string()};
    a_ = std::make_unique<ServerProcess>(args, env_);
    b_ = std::make_unique<ServerProcess>(args, env_);
    // Each has seen the other; a sanitizer build on a busy machine starts slowly.
    for (auto* node : {a_.get(), b_.get()}) {
      ASSERT_TRUE(node->waitFor(std::regex("cluster: node [0-9]+ joined"), 20s)) << node->output();
    }
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    if (redis_ > 0) {
      ::kill(redis_, SIGKILL);
      ::waitpid(redis_, nullptr, 0);
    }
  }

  std::unique_ptr<WsClient> online(ServerProcess& node, const std::string& name) {
    auto ws = std::make_unique<WsClient>(node.port());
    ws->send(Json{{"type", "register"}, {"username", name}, {"token", accounts_.at(name).token}});
    EXPECT_TRUE(ws->waitFor("registered", 5s)) << name << " on " << node.port();
    return ws;
  }

  testkit::HttpResult post(ServerProcess& node, const std::string& path, const Json& body, const std::string& token = {}) {
    return testkit::httpRequest(node.port(), "POST", path, body.dump(), token);
  }

  ScratchDir dir_{"shared-nodes"};
  fs::path socket_;
  pid_t redis_ = -1;
  std::vector<std::string> env_;
  std::unique_ptr<ServerProcess> a_, b_;
  std::map<std::string, Seeded> accounts_;
};

// The moment bob_b's log-in on one node is answered, a call to him from the other node rings:
// never "offline" because the caller's node had not heard of the log-in yet.
TEST_P(SharedNodesTest, ACallTheMomentTheCalleeIsRegisteredRings) {
  auto alice = online(*a_, "alice");
  int rang = 0;
  std::string failures;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto bob = std::make_unique<WsClient>(b_->port());
    bob->send(Json{{"type", "register"}, {"username", "bob_b"}, {"token", accounts_.at("bob_b").token}});
    ASSERT_TRUE(bob->waitFor("registered", 5s)) << attempt;
    const std::string session = "s" + std::to_string(attempt) + crypto::toHex(crypto::randomBytes(3));
    alice->send(Json{{"type", "call"}, {"sessionId", session}, {"recipientUsername", "bob_b"}});
    std::string answer;
    for (int i = 0; i < 20 && answer.empty(); ++i) {
      auto m = alice->receiveJson(3s);
      if (!m) break;
      if ((*m).value("sessionId", "") == session) answer = (*m).value("type", "");
    }
    auto incoming = answer == "call-initiated" ? bob->waitFor("incoming-call", 3s) : std::nullopt;
    if (incoming && (*incoming)["sessionId"] == session) {
      ++rang;
    } else if (failures.size() < 400) {
      failures += " #" + std::to_string(attempt) + ":" + (answer.empty() ? "no answer" : answer);
    }
    alice->send(Json{{"type", "cancel-call"}, {"sessionId", session}});
    // Gone, and given a moment for every node to hear it: each try starts with him offline.
    bob.reset();
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(rang, 100) << failures;

  // The same moment with Redis held up while he logs in: the news of the log-in cannot have
  // reached the caller's node by any other road, so only a log-in answered after its presence
  // is written rings here.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ::kill(redis_, SIGSTOP);
    std::thread resume([pid = redis_] {
      std::this_thread::sleep_for(300ms);
      ::kill(pid, SIGCONT);
    });
    auto bob = std::make_unique<WsClient>(b_->port());
    bob->send(Json{{"type", "register"}, {"username", "bob_b"}, {"token", accounts_.at("bob_b").token}});
    const bool registered = bob->waitFor("registered", 5s).has_value();
    const std::string session = "h" + std::to_string(attempt) + crypto::toHex(crypto::randomBytes(3));
    if (registered) alice->send(Json{{"type", "call"}, {"sessionId", session}, {"recipientUsername", "bob_b"}});
    resume.join();
    ASSERT_TRUE(registered) << attempt;
    std::string answer;
    for (int i = 0; i < 20 && answer.empty(); ++i) {
      auto m = alice->receiveJson(3s);
      if (!m) break;
      if ((*m).value("sessionId", "") == session) answer = (*m).value("type", "");
    }
    EXPECT_EQ(answer, "call-initiated") << "held try " << attempt;
    alice->send(Json{{"type", "cancel-call"}, {"sessionId", session}});
    bob.reset();
    std::this_thread::sleep_for(30ms);
  }
}

// A callback request sent the moment its recipient's log-in elsewhere is answered is delivered
// there and then, not queued for his next log-in.
TEST_P(SharedNodesTest, ACallbackTheMomentTheRecipientIsRegisteredIsDelivered) {
  int delivered = 0;
  std::string failures;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string text = "call me " + std::to_string(attempt);
    HeldRequest request(a_->port(), "/api/users/requestCallback",
                        {{"recipientUsername", "bob_b"}, {"title", "t"}, {"body", text}}, accounts_.at("carol").token);
    auto bob = std::make_unique<WsClient>(b_->port());
    bob->send(Json{{"type", "register"}, {"username", "bob_b"}, {"token", accounts_.at("bob_b").token}});
    ASSERT_TRUE(bob->waitFor("registered", 5s)) << attempt;
    request.fire();
    const std::string answer = request.answer();
    auto push = bob->waitFor("push", 3s);
    if (answer.find("Callback request delivered") != std::string::npos && push && (*push)["body"] == text) {
      ++delivered;
    } else {
      failures += " #" + std::to_string(attempt) + ":" + answer.substr(answer.find("\r\n\r\n") + 4, 80);
    }
  }
  EXPECT_EQ(delivered, 20) << failures;
}

// An account deleted through one node right after its log-in on the other is gone there too:
// the link is closed at once, not left to carry a deleted user's calls.
TEST_P(SharedNodesTest, DeletingAnAccountOnOneNodeClosesItsLinkOnTheOther) {
  std::string failures;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "del_" + std::to_string(i);
    HeldRequest deletion(a_->port(), "/api/users/deleteAccount", Json::object(), accounts_.at(name).token);
    auto link = std::make_unique<WsClient>(b_->port());
    link->send(Json{{"type", "register"}, {"username", name}, {"token", accounts_.at(name).token}});
    ASSERT_TRUE(link->waitFor("registered", 5s)) << name;
    deletion.fire();
    ASSERT_EQ(deletion.answer().rfind("HTTP/1.1 200", 0), 0u) << name;
    bool closed = false;
    for (int k = 0; k < 60 && !closed; ++k) {
      link->receive(50ms);
      closed = link->closed();
    }
    if (!closed) failures += " " + name;
  }
  EXPECT_TRUE(failures.empty()) << "links still open on the other node:" << failures;
}

// The code resend timer and the hourly registrations of an address count across the nodes, and
// a new account never starts with a deleted one's counts.
TEST_P(SharedNodesTest, LimitsHoldAcrossNodesAndPassToNoNewAccount) {
  ASSERT_EQ(post(*a_, "/api/users/register", {{"username", "erin"}, {"email", "erin@example.com"}}).status, 200);
  auto resend = post(*b_, "/api/users/connect", {{"username", "erin"}});
  EXPECT_EQ(resend.status, 429) << messageOf(resend);
  EXPECT_EQ(messageOf(resend).rfind("Please wait", 0), 0u) << messageOf(resend);

  // A deleted account's successor on the same node: its code goes out at once.
  auto code = a_->waitFor(std::regex("mail: to=erin code=(\\d{6})"));
  ASSERT_TRUE(code);
  auto valid = post(*a_, "/api/users/validate", {{"username", "erin"}, {"code", (*code)[1].str()}});
  ASSERT_EQ(valid.status, 200) << valid.body;
  ASSERT_EQ(post(*b_, "/api/users/deleteAccount", Json::object(), valid.json()["token"]).status, 200);
  auto next = post(*a_, "/api/users/register", {{"username", "fred"}, {"email", "fred@example.com"}});
  EXPECT_EQ(messageOf(next), "Registration successful. A validation code was sent to fred@example.com");

  // Ten registrations an hour from one address, wherever they land: two made, eight more.
  for (int i = 0; i < 8; ++i) {
    auto& node = i % 2 ? *a_ : *b_;
    auto r = post(node, "/api/users/register", {{"username", "user_" + std::to_string(i)},
                                                {"email", "u" + std::to_string(i) + "@example.com"}});
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
  }
  for (auto* node : {a_.get(), b_.get()}) {
    auto r = post(*node, "/api/users/register", {{"username", "one_more"}, {"email", "m@example.com"}});
    EXPECT_EQ(r.status, 429) << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SharedNodesTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace tavrello::server::test
