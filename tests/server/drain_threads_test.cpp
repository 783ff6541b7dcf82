// SIGTERM to a server running several network threads, with WebSockets spread over all of them,
// a call in progress and a request half received: nothing new gets in, the request is answered,
// every WebSocket is told to reconnect, and the process exits cleanly within its bound.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <regex>

#include "core/runtime.h"
#include "server_process.h"
#include "store/sqlite_store.h"
#include "testkit/loopback_client.h"
#include "util/crypto.h"

namespace tavrello::server::test {
namespace {

using testkit::WsClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kClients = 30;
constexpr int kThreads = 3;

// A raw connection, so the test decides when each byte of its request leaves.
class RawHttp {
 public:
  explicit RawHttp(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // What one read brings (bounded by a receive timeout).
  std::string readSome() {
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Everything up to the server's end of the connection (bounded by a receive timeout).
  std::string readAll() {
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
};

bool connectRefused(std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == asio::error::connection_refused;
}

TEST(DrainThreads, SigtermWithConnectionsOnEveryThread) {
  ScratchDir scratch("drain");
  const auto& dir = scratch.path();
  // Accounts straight in the store: sign-up is rate limited per address and not what this is about.
  std::vector<std::pair<std::string, std::string>> users;
  {
    SqliteStore store(dir / "tavrello.db");
    for (int i = 0; i < kClients; ++i) {
      std::string name = "user" + std::to_string(i);
      auto id = store.createUser(name, name + "@example.com", "", 1'700'000'000'000).value();
      store.confirmUser(id);
      std::string token = crypto::newToken();
      store.putToken(crypto::sha256Hex(token), id, crypto::newUuid(), systemClock()());
      users.emplace_back(name, token);
    }
  }
  ServerProcess server({"--listen", "127.0.0.1:0", "--data-dir", dir.string(), "--mail", "log", "--threads",
                        std::to_string(kThreads)});
  const auto port = server.port();
  ASSERT_NE(server.output().find("threads=" + std::to_string(kThreads)), std::string::npos) << server.output();

  // Consecutive connections go to the threads in turn, so thirty of them land on all three.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (auto& [name, token] : users) {
    auto ws = std::make_unique<WsClient>(port);
    ws->send(Json{{"type", "register"}, {"username", name}, {"token", token}});
    ASSERT_TRUE(ws->waitFor("registered", 5s)) << name;
    clients.push_back(std::move(ws));
  }
  // Two of them in a call: the hub ends it while the connections close.
  clients[0]->send(Json{{"type", "call"}, {"sessionId", "drain-call"}, {"recipientUsername", "user1"}});
  ASSERT_TRUE(clients[1]->waitFor("incoming-call", 5s));
  clients[1]->send(Json{{"type", "accept-call"}, {"sessionId", "drain-call"}});
  ASSERT_TRUE(clients[0]->waitFor("call-accepted", 5s));

  // A request whose header is in and whose body is still on its way, on a connection that has
  // already been served once (so it is accepted and waiting on its thread).
  const std::string body = Json{{"message", "sent across a restart"}}.dump();
  RawHttp request(port);
  request.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(request.readSome().find("ok\n"), std::string::npos);
  request.write("POST /api/users/contact HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Authorization: Bearer " + users[2].second + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body.substr(0, 5));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  auto begun = server.waitFor(std::regex("event=drain\\.start connections=(\\d+) in_flight=(\\d+)"), 5s);
  ASSERT_TRUE(begun) << server.output();
  EXPECT_EQ((*begun)[1].str(), std::to_string(kClients));

  EXPECT_TRUE(connectRefused(port)) << "nothing new gets in";
  int told = 0;
  for (int i = 0; i < kClients; ++i) {
    // Only the close remains, and the parties of the cut call may first hear of its end.
    for (int m = 0; m < 3 && clients[i]->receive(5s); ++m) {
    }
    EXPECT_TRUE(clients[i]->closed()) << users[i].first;
    EXPECT_EQ(clients[i]->closeCode(), 1012) << users[i].first << ": service restart, come back";
    told += clients[i]->closeCode() == 1012;
  }
  EXPECT_EQ(told, kClients);

  // Every WebSocket is gone, yet the drain goes on past its grace for the request in flight.
  EXPECT_FALSE(server.waitFor(std::regex("event=drain\\.end"), 1500ms)) << server.output();
  request.write(body.substr(5));
  const std::string answer = request.readAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(std::regex_search(answer, std::regex("\r\nConnection: close\r\n", std::regex::icase))) << answer;

  const int status = server.stop(SIGTERM, 15s);
  ASSERT_NE(status, -1) << "exited by itself within the bound\n" << server.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  const std::string& log = server.output();
  EXPECT_NE(log.find("event=http remote=127.0.0.1 method=POST path=/api/users/contact status=200"), std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("event=drain\\.end complete=true ms=\\d+ connections=\\d+ in_flight=0")))
      << log;
  EXPECT_EQ(log.find("server.error"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrello::server::test
