// The HTTP edge as a raw client meets it: framing that could carry a second request inside a
// body, a process out of file descriptors, connections that never log in, and one address
// holding too many. The program runs as a child process on 127.0.0.1; every wait is bounded.
// New settings go in through the environment, so an older build runs the same tests.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "core/server.h"
#include "raw_client.h"
#include "server_process.h"
#include "testkit/loopback_client.h"

namespace tavrello::server::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> args(const ScratchDir& dir) {
  return {"--listen", "127.0.0.1:0", "--data-dir", dir.path().string(), "--mail", "log", "--threads", "2"};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// CPU seconds (user + system) the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A body whose end the two sides could see differently must not be parsed at all: the request
// is refused and the connection closed, so nothing inside the body is ever taken for a second
// request. HTTP/1.1 without exactly one Host is refused too.
TEST(HttpEdge, RequestsWhoseFramingIsInDoubtAreRefusedAndClosed) {
  ScratchDir dir("edge");
  ServerProcess server(args(dir));
  const std::string inner = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /api/users/log HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const Case refused[] = {
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + inner, 400},
      {"identity after chunked", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + inner, 400},
      {"identity in a second field", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + inner,
       400},
      {"unknown coding with an empty length", post + "Transfer-Encoding: x-custom\r\nContent-Length: 0\r\n\r\n" + inner,
       400},
      {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + inner, 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + inner, 400},
      {"a coding not decoded here", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + inner, 501},
      {"chunked on HTTP/1.0", "POST /api/users/log HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner, 400},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n" + inner, 400},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + inner, 400},
  };
  for (const auto& c : refused) {
    RawClient client(server.port());
    ASSERT_TRUE(client.write(c.bytes)) << c.what;
    bool closed = false;
    const std::string answer = client.untilClosed(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.what << ":\n" << answer;
    EXPECT_TRUE(closed) << c.what;
    EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << c.what << ": a second request was read from the body\n" << answer;
  }

  // What is sound is served: a chunked body is read whole, and the connection goes on.
  {
    RawClient client(server.port());
    const std::string body = R"({"message":"hi"})";
    std::ostringstream chunked;
    chunked << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    ASSERT_TRUE(client.write("POST /api/users/contact HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                             "Content-Type: application/json\r\n\r\n" +
                             chunked.str() + "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    const std::string answer = client.untilClosed(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 200 "), std::string::npos) << answer;
  }
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.write("GET /healthz HTTP/1.0\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(client.untilClosed(closed).rfind("HTTP/1.0 200 ", 0), 0u) << "HTTP/1.0 needs no Host";
  }
}

// Out of descriptors, the connection waiting to be accepted stays waiting: accepting again at
// once fails again at once. The loop pauses instead (a log line, a counter) and takes the
// waiting connections once descriptors are free.
TEST(HttpEdge, OutOfDescriptorsTheAcceptLoopPausesInsteadOfSpinning) {
  ScratchDir dir("edge-fds");
  ServerProcess server(args(dir), {}, {"sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""});
  // Each way a connection can end, once while descriptors are plenty: a sanitizer build checks the
  // type of an error the first time it meets one, and that check itself needs a descriptor.
  for (const char* bytes : {"", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "GET /healthz HTTP/1.1\r\n"}) {
    RawClient c(server.port());
    c.write(bytes);
  }
  std::this_thread::sleep_for(200ms);
  std::vector<std::unique_ptr<RawClient>> hoard;
  for (int i = 0; i < 90; ++i) hoard.push_back(std::make_unique<RawClient>(server.port()));
  std::this_thread::sleep_for(500ms);
  const double before = cpuSeconds(server.pid());
  std::this_thread::sleep_for(2s);
  const double used = cpuSeconds(server.pid()) - before;
  EXPECT_LT(used, 0.4) << "CPU seconds in 2 s with connections waiting and no descriptor free";
  EXPECT_NE(server.output().find("event=accept.paused"), std::string::npos) << server.output();

  hoard.clear();
  ASSERT_TRUE(server.waitFor(std::regex("event=accept.resumed"), 10s)) << server.output();
  auto health = testkit::httpRequest(server.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  auto metrics = testkit::httpRequest(server.port(), "GET", "/metrics").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(metrics, m, std::regex("tavrello_accept_backoffs_total ([0-9]+)"))) << metrics;
  EXPECT_GT(std::stoi(m[1]), 0);
}

// Pinging is not logging in: a connection that does not register within the login time-out is
// closed however busy it keeps itself; a logged-in one pinging alike stays.
TEST(HttpEdge, AConnectionThatNeverLogsInIsClosedWhateverItSends) {
  ScratchDir dir("edge-login");
  ServerProcess server(args(dir), {"TAVRELLO_LOGIN_TIMEOUT=1"});
  const std::string token = server.createAccount("alice");
  testkit::WsClient member(server.port());
  member.send(Json{{"type", "register"}, {"username", "alice"}, {"token", token}});
  ASSERT_TRUE(member.waitFor("registered", 5s));
  RawClient anonymous(server.port());
  anonymous.open();
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 5s) {
    const std::string ping = R"({"type":"ping"})";
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | ping.size()), 1, 2, 3, 4};
    for (std::size_t i = 0; i < ping.size(); ++i) frame += static_cast<char>(ping[i] ^ (1 + i % 4));
    if (!anonymous.write(frame)) break;
    member.send(Json{{"type", "ping"}});
    for (int i = 0; i < 20; ++i) {  // answers, up to a close frame
      auto f = anonymous.frame();
      if (!f) break;
      if (f->first == ws::kClose) {
        closed = true;
        break;
      }
      if (f->second.find("pong") != std::string::npos) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(closed) << "still open after 5 s of pings without logging in";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(member.closed());
  EXPECT_TRUE(member.waitFor("pong", 2s));
  EXPECT_NE(server.output().find("did not log in"), std::string::npos);
}

// Behind the trusted proxy, the client it names is what is counted: one client cannot hold more
// than its share of WebSockets; another client is not held up by it, and a closed one frees a place.
TEST(HttpEdge, OneClientBehindTheProxyCannotHoldEveryConnection) {
  ScratchDir dir("edge-cap");
  ServerProcess server(args(dir), {"TAVRELLO_MAX_CONNECTIONS_PER_ADDRESS=3", "TAVRELLO_TRUSTED_PROXY=127.0.0.1"});
  auto upgrade = [&](RawClient& c, const std::string& client) {
    return c.request("X-Real-IP: " + client +
                     "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  };
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    EXPECT_EQ(upgrade(*held.back(), "203.0.113.7").rfind("HTTP/1.1 101", 0), 0u) << i;
  }
  {
    RawClient extra(server.port());
    const auto head = upgrade(extra, "203.0.113.7");
    EXPECT_EQ(head.rfind("HTTP/1.1 429", 0), 0u) << head;
    bool closed = false;
    extra.untilClosed(closed);
    EXPECT_TRUE(closed);
  }
  RawClient other(server.port());
  EXPECT_EQ(upgrade(other, "203.0.113.8").rfind("HTTP/1.1 101", 0), 0u);

  held.pop_back();
  bool admitted = false;
  for (int i = 0; i < 40 && !admitted; ++i) {  // once the server has seen the close
    RawClient again(server.port());
    admitted = upgrade(again, "203.0.113.7").rfind("HTTP/1.1 101", 0) == 0;
    if (!admitted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(admitted);
}

// Without a proxy the peer itself is counted, from the moment it connects: past the cap a
// connection is closed before a byte is read.
TEST(HttpEdge, OneAddressCannotHoldEveryConnection) {
  ScratchDir dir("edge-cap-direct");
  Config config;
  config.listenPort = 0;
  config.dataDir = dir.path();
  config.limits.connectionsPerAddress = 4;
  config.limits.capLoopback = true;  // the test's clients come from 127.0.0.1 like any other
  Server server(config, Server::Options{nullptr, nullptr, [](std::string_view) {}});
  server.start();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawClient>(server.port()));
  std::this_thread::sleep_for(200ms);  // accepted, and each waiting for its request
  RawClient refused(server.port());
  refused.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(refused.untilClosed(closed), "");
  EXPECT_TRUE(closed);
  held.clear();
  int status = 0;
  for (int i = 0; i < 40 && status != 200; ++i) {
    status = testkit::httpRequest(server.port(), "GET", "/healthz").status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200) << "the places are free again";
  auto metrics = testkit::httpRequest(server.port(), "GET", "/metrics").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(metrics, m, std::regex("tavrello_connections_refused_total ([0-9]+)"))) << metrics;
  EXPECT_GE(std::stoi(m[1]), 1);
  server.stop();
}

}  // namespace
}  // namespace tavrello::server::test
