// Two real server processes on 127.0.0.1 sharing one store and a real Redis on a Unix socket
// in the test's own folder: calls and pushes across nodes, a node killed outright, Redis
// restarted under running nodes. Every wait is bounded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/runtime.h"
#include "store/sqlite_store.h"
#include "testkit/loopback_client.h"
#include "util/crypto.h"

namespace tavrello::server::test {
namespace {

using testkit::WsClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file into a string; a file that cannot be opened yields an empty string, so
// polling a log that does not exist yet simply finds no match.
std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `ready` every 50 ms until it holds or `limit` passes.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 5s) {
  // `ready` is tried before the clock is read, so a condition that holds just at the deadline
  // still counts. The 1000-try cap at 50 ms a try is about 50 s, longer than any limit used here,
  // so the deadline is what ends a wait.
  auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Runs `args` as a child process with both stdout and stderr written to `output`; if that file
// cannot be opened, the child keeps the test's own streams. A failed fork returns -1, which stop()
// ignores.
pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::fopen(output.c_str(), "w");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execvp searches PATH, which is how a bare "redis-server" is found. On failure the child
    // leaves through _exit(127), so it never runs the test's own exit handlers or flushes its
    // copied buffers.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Gives the process about 3 s (100 polls of 30 ms) to exit after `sig`, then kills and reaps it.
// Zeroing `pid` makes a second stop, such as TearDown after a test already stopped a process, do
// nothing.
void stop(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;
      return;
    }
    std::this_thread::sleep_for(30ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

struct Account {
  std::int64_t id = 0;
  std::string name, token;
};

struct Node {
  pid_t pid = 0;
  std::uint16_t port = 0;
  fs::path log;
};

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the binary, every test here is skipped rather than failed.
    if (std::system("command -v redis-server > /dev/null 2>&1") != 0) GTEST_SKIP() << "redis-server not installed";
    // A random suffix keeps concurrent runs from sharing a folder, database or socket.
    dir_ = fs::temp_directory_path() / ("tavrello-nodes-" + crypto::toHex(crypto::randomBytes(6)));
    fs::create_directories(dir_);
    socket_ = dir_ / "redis.sock";
    {
      // Accounts straight in the shared store: this is about signaling, not sign-up.
      SqliteStore store(dir_ / "tavrello.db");
      for (const char* name : {"alice", "bob_b", "carol"}) {
        // Only the token's SHA-256 goes into the store; the plain token stays in accounts_ for
        // clients to present.
        auto id = store.createUser(name, std::string(name) + "@example.com", "", 1'700'000'000'000).value();
        store.confirmUser(id);
        Account a{id, name, crypto::newToken()};
        store.putToken(crypto::sha256Hex(a.token), id, crypto::newUuid(), systemClock()());
        accounts_[name] = a;
      }
    }
    // The store opened above has been destroyed by its closing brace, so it is closed before any
    // node opens the same database file.
    startRedis();
    nodes_[0] = startNode(0);
    nodes_[1] = startNode(1);
    // Generous: a sanitizer build on a busy machine starts slowly.
    ASSERT_TRUE(eventually([&] { return joined(nodes_[0]) && joined(nodes_[1]); }, 20s))
        << slurp(nodes_[0].log) << slurp(nodes_[1].log);
  }

  void TearDown() override {
    for (auto& n : nodes_) stop(n.pid);
    stop(redis_);
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void startRedis() {
    // "--port 0" turns off TCP, so Redis is reachable only through the socket inside the test
    // folder. With saving and the append-only file both off, a restarted Redis starts empty and
    // the nodes must publish their presence again.
    redis_ = spawn({"redis-server", "--port", "0", "--unixsocket", socket_.string(), "--unixsocketperm", "700",
                    "--save", "", "--appendonly", "no", "--dir", dir_.string()},
                   dir_ / "redis.log");
    // The socket file appearing is the readiness signal; startRedis relies on any old socket
    // having been removed first.
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << slurp(dir_ / "redis.log");
  }

  Node startNode(int index) {
    Node n;
    // The random part gives every start a fresh log, so a replacement node never finds an earlier
    // node's "listening" or "joined" lines.
    n.log = dir_ / ("node" + std::to_string(index) + "-" + crypto::toHex(crypto::randomBytes(3)) + ".log");
    // Listening on port 0 lets the system pick a free port; the real one is read back from the
    // node's log below.
    n.pid = spawn({TAVRELLO_SERVER_BINARY, "--listen", "127.0.0.1:0", "--data-dir", dir_.string(), "--mail", "log",
                   "--hang-time", "2", "--threads", "2", "--redis", "unix://" + socket_.string()},
                  n.log);
    std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    EXPECT_TRUE(eventually([&] {
      std::smatch m;
      std::string text = slurp(n.log);
      if (!std::regex_search(text, m, listening)) return false;
      // Stores into `n` through the by-reference capture, so the returned Node carries the port.
      n.port = static_cast<std::uint16_t>(std::stoi(m[1]));
      return true;
    }, 20s)) << slurp(n.log);
    return n;
  }

  // The two phrases are searched separately across the whole log, so they need not appear on the
  // same line.
  static bool joined(const Node& n) { return slurp(n.log).find("cluster: node ") != std::string::npos &&
                                             slurp(n.log).find(" joined") != std::string::npos; }

  std::unique_ptr<WsClient> online(const Node& node, const std::string& name) {
    auto ws = std::make_unique<WsClient>(node.port);
    // The server's "connected" greeting comes first; registering only after it keeps the two
    // replies in a known order.
    EXPECT_TRUE(ws->waitFor("connected"));
    const auto& a = accounts_.at(name);
    ws->send(Json{{"type", "register"}, {"username", a.name}, {"token", a.token}, {"platform", "linux"}});
    EXPECT_TRUE(ws->waitFor("registered")) << name << " on " << node.port;
    return ws;
  }

  // The server's answer to a call: "call-initiated", "recipient-offline", or empty.
  static std::string answerTo(WsClient& caller, const std::string& session) {
    // Skips unrelated replies such as pongs or answers to earlier sessions, for at most 20
    // messages; a second with nothing received ends the search with an empty result.
    for (int i = 0; i < 20; ++i) {
      auto reply = caller.receiveJson(1s);
      if (!reply) return {};
      std::string type = reply->value("type", "");
      if ((type == "call-initiated" || type == "recipient-offline") && reply->value("sessionId", "") == session) {
        return type;
      }
    }
    return {};
  }

  // Calls until the callee rings (presence travels between nodes asynchronously), with a new
  // session each time; returns the session that rang.
  std::string ringUntilAnswered(WsClient& caller, WsClient& callee, const std::string& calleeName,
                                std::chrono::milliseconds limit = 5s) {
    std::string rang;
    eventually(
        [&] {
          // A fresh session each try keeps a late answer to an earlier try from being taken for
          // this one.
          std::string session = "s" + crypto::toHex(crypto::randomBytes(4));
          caller.send(Json{{"type", "call"}, {"sessionId", session}, {"recipientUsername", calleeName}});
          if (answerTo(caller, session) != "call-initiated") return false;
          auto incoming = callee.waitFor("incoming-call", 1s);
          if (!incoming || (*incoming)["sessionId"] != session) {
            // The call did start but the ring never reached this callee, so it is canceled rather
            // than left waiting for its ring time-out. An empty `rang` after `limit` means no try
            // rang.
            caller.send(Json{{"type", "cancel-call"}, {"sessionId", session}});
            return false;
          }
          rang = session;
          return true;
        },
        limit);
    return rang;
  }

  Json history(const Node& node, const std::string& name) {
    auto r = testkit::httpRequest(node.port, "GET", "/api/call-history/history?limit=50&offset=0", {},
                                  accounts_.at(name).token);
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    // A reply that is not an object gives an empty array, so the caller's size check fails instead
    // of throwing.
    return j.is_object() ? j["data"]["history"] : Json::array();
  }

  fs::path dir_, socket_;
  pid_t redis_ = 0;
  Node nodes_[2];
  std::map<std::string, Account> accounts_;
};

TEST_F(NodesTest, CallAndPushBetweenNodes) {
  // The two parties are on different nodes, so every relay below has to cross between them.
  auto alice = online(nodes_[0], "alice");
  auto bob = online(nodes_[1], "bob_b");
  std::string s = ringUntilAnswered(*alice, *bob, "bob_b");
  ASSERT_FALSE(s.empty());

  bob->send(Json{{"type", "accept-call"}, {"sessionId", s}});
  ASSERT_TRUE(alice->waitFor("call-accepted"));
  alice->send(Json{{"type", "webrtc-offer"}, {"sessionId", s}, {"offer", {{"type", "offer"}, {"sdp", "v=0"}}}});
  auto offer = bob->waitFor("webrtc-offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["username"], "alice");
  bob->send(Json{{"type", "webrtc-answer"}, {"sessionId", s}, {"answer", {{"type", "answer"}, {"sdp", "v=0"}}}});
  ASSERT_TRUE(alice->waitFor("webrtc-answer"));
  // All five candidates are sent before any is read, which checks that the order survives the trip
  // between nodes.
  for (int i = 0; i < 5; ++i) {
    bob->send(Json{{"type", "ice-candidate"}, {"sessionId", s}, {"candidate", {{"candidate", std::to_string(i)}}}});
  }
  for (int i = 0; i < 5; ++i) {
    auto c = alice->waitFor("ice-candidate");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["candidate"]["candidate"], std::to_string(i)) << "in order";
    EXPECT_EQ((*c)["username"], "bob_b");
  }
  alice->send(Json{{"type", "ice-candidate"}, {"sessionId", s}, {"candidate", {{"candidate", "x"}}}});
  ASSERT_TRUE(bob->waitFor("ice-candidate"));
  bob->send(Json{{"type", "hangup"}, {"sessionId", s}});
  ASSERT_TRUE(alice->waitFor("hangup"));

  // One history, read through either node.
  for (auto& [name, node] : {std::pair{"alice", 1}, std::pair{"bob_b", 0}}) {
    auto h = history(nodes_[node], name);
    ASSERT_EQ(h.size(), 1u) << name;
  }

  // carol asks bob_b, connected to the other node, for a callback.
  auto r = testkit::httpRequest(nodes_[0].port, "POST", "/api/users/requestCallback",
                                Json{{"recipientUsername", "bob_b"}, {"title", "t"}, {"body", "call me"}}.dump(),
                                accounts_.at("carol").token);
  EXPECT_EQ(r.status, 200) << r.body;
  auto push = bob->waitFor("push");
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["body"], "call me");
  EXPECT_EQ((*push)["payload"]["username"], "carol");
}

TEST_F(NodesTest, KilledNodeItsClientsMoveToTheOther) {
  auto alice = online(nodes_[0], "alice");
  auto bob = online(nodes_[1], "bob_b");
  ASSERT_FALSE(ringUntilAnswered(*alice, *bob, "bob_b").empty());

  // SIGKILL gives the node no chance to announce that it is leaving; the others must notice on
  // their own.
  stop(nodes_[1].pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return bob->closed() || !bob->receive(100ms).has_value(); }));

  // Within one heartbeat period its users are offline for everyone else.
  ASSERT_TRUE(eventually(
      [&] {
        // The ping keeps alice's connection alive while she retries. A call that is still
        // initiated is canceled at once, so retries do not pile up ringing calls.
        alice->send(Json{{"type", "ping"}});
        std::string session = "x" + crypto::toHex(crypto::randomBytes(4));
        alice->send(Json{{"type", "call"}, {"sessionId", session}, {"recipientUsername", "bob_b"}});
        std::string answer = answerTo(*alice, session);
        if (answer == "call-initiated") alice->send(Json{{"type", "cancel-call"}, {"sessionId", session}});
        return answer == "recipient-offline";
      },
      4s));

  // The app reconnects to the address that still answers.
  bob = online(nodes_[0], "bob_b");
  std::string s = ringUntilAnswered(*alice, *bob, "bob_b");
  ASSERT_FALSE(s.empty());
  bob->send(Json{{"type", "accept-call"}, {"sessionId", s}});
  EXPECT_TRUE(alice->waitFor("call-accepted"));

  // A replacement node joins, and calls cross nodes again.
  nodes_[1] = startNode(2);
  auto carol = online(nodes_[1], "carol");
  EXPECT_FALSE(ringUntilAnswered(*carol, *alice, "alice").empty());
}

TEST_F(NodesTest, NodesRecoverWhenRedisRestarts) {
  auto alice = online(nodes_[0], "alice");
  auto bob = online(nodes_[1], "bob_b");
  ASSERT_FALSE(ringUntilAnswered(*alice, *bob, "bob_b").empty());

  stop(redis_);
  std::error_code ec;
  // Removing the old socket file makes startRedis wait for the new server's socket rather than the
  // stale one.
  fs::remove(socket_, ec);
  startRedis();

  // No restart of the nodes: they reconnect, publish their presence again and carry on.
  std::string s = ringUntilAnswered(*alice, *bob, "bob_b", 8s);
  ASSERT_FALSE(s.empty()) << slurp(nodes_[0].log);
  bob->send(Json{{"type", "accept-call"}, {"sessionId", s}});
  EXPECT_TRUE(alice->waitFor("call-accepted"));
  // The log line shows node 0's subscriber connection was made again, not merely that calls happen
  // to work.
  EXPECT_NE(slurp(nodes_[0].log).find("redis: subscriber connected"), std::string::npos);
}

}  // namespace
}  // namespace tavrello::server::test
