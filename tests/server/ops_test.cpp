// The program's operations side: probes, metrics, the drain on SIGTERM, structured log lines,
// several nodes on one PostgreSQL database.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <sstream>

#include "pg_cluster.h"
#include "server_process.h"
#include "testkit/loopback_client.h"
#include "util/crypto.h"

namespace tavrello::server::test {
namespace {

using testkit::httpRequest;
using testkit::WsClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::filesystem::path freshDir(const std::string& what) {
  auto dir = std::filesystem::temp_directory_path() / ("tavrello-" + what + "-" + crypto::toHex(crypto::randomBytes(6)));
  std::filesystem::create_directories(dir);
  return dir;
}

// Sample values of the Prometheus text, keyed by name with labels.
std::map<std::string, double> parseMetrics(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

std::unique_ptr<WsClient> online(std::uint16_t port, const std::string& name, const std::string& token) {
  auto ws = std::make_unique<WsClient>(port);
  ws->send(Json{{"type", "register"}, {"username", name}, {"token", token}});
  if (!ws->waitFor("registered", 5s)) throw std::runtime_error(name + " did not register");
  return ws;
}

std::vector<std::string> args(const std::filesystem::path& dir) {
  return {"--listen", "127.0.0.1:0", "--data-dir", dir.string(), "--mail", "log"};
}

TEST(Operations, ProbesMetricsAndOneKeyValueLinePerEvent) {
  auto dir = freshDir("ops");
  ServerProcess server(args(dir));
  const auto port = server.port();

  auto health = httpRequest(port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  auto ready = httpRequest(port, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(httpRequest(port, "POST", "/healthz", "{}").status, 405);

  auto aliceToken = server.createAccount("alice");
  auto bobToken = server.createAccount("bob");
  auto bob = online(port, "bob", bobToken);
  auto cb = httpRequest(port, "POST", "/api/users/requestCallback",
                        Json{{"recipientUsername", "bob"}, {"title", "t"}, {"body", "call me"}}.dump(), aliceToken);
  ASSERT_EQ(cb.status, 200) << cb.body;
  ASSERT_TRUE(bob->waitFor("push"));
  bob->send(Json{{"type", "hangup"}, {"sessionId", "nope"}});  // an error reply
  ASSERT_TRUE(bob->waitFor("error"));

  auto res = httpRequest(port, "GET", "/metrics");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.contentType.find("text/plain; version=0.0.4"), std::string::npos) << res.contentType;
  auto m = parseMetrics(res.body);
  EXPECT_EQ(m["tavrello_connections"], 1);
  EXPECT_EQ(m["tavrello_registered_users"], 1);
  EXPECT_EQ(m["tavrello_messages_relayed_total"], 1) << "the push";
  EXPECT_GE(m["tavrello_errors_total{source=\"signaling\"}"], 1);
  EXPECT_EQ(m["tavrello_errors_total{source=\"store\"}"], 0);
  EXPECT_GE(m["tavrello_http_requests_total"], 6);
  EXPECT_GT(m["tavrello_store_latency_seconds_count"], 5);
  EXPECT_EQ(m["tavrello_store_latency_seconds_bucket{le=\"+Inf\"}"], m["tavrello_store_latency_seconds_count"]);
  EXPECT_LE(m["tavrello_store_latency_seconds_bucket{le=\"0.001\"}"], m["tavrello_store_latency_seconds_bucket{le=\"0.01\"}"]);
  for (const char* family : {"tavrello_connections", "tavrello_registered_users", "tavrello_messages_relayed_total",
                             "tavrello_errors_total", "tavrello_store_latency_seconds"}) {
    EXPECT_NE(res.body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }

  bob.reset();  // the gauges follow the connection away
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    auto after = parseMetrics(httpRequest(port, "GET", "/metrics").body);
    gone = after["tavrello_connections"] == 0 && after["tavrello_registered_users"] == 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);

  EXPECT_EQ(WEXITSTATUS(server.stop(SIGTERM)), 0);
  // ts=… event=name key=value|key="quoted \" value" …
  const std::regex line(R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ event=[a-z.]+( [a-z_]+=([^ "=]+|"([^"\\]|\\.)*"))*)");
  std::istringstream log(server.output());
  std::string l;
  int lines = 0;
  while (std::getline(log, l)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(l.find(aliceToken), std::string::npos) << "tokens never reach the log";
  }
  EXPECT_GT(lines, 10);
  EXPECT_NE(server.output().find("event=http remote=127.0.0.1 method=GET path=/readyz status=200"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Operations, SigtermDrainsTellsClientsToReconnectAndExitsCleanly) {
  auto dir = freshDir("drain");
  ServerProcess server(args(dir));
  const auto port = server.port();
  auto token = server.createAccount("carol");
  auto carol = online(port, "carol", token);

  auto start = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  EXPECT_FALSE(carol->receive(5s)) << "no more messages, only the close";
  EXPECT_TRUE(carol->closed());
  EXPECT_EQ(carol->closeCode(), 1012) << "service restart: the client reconnects";
  int status = server.stop(SIGTERM, 10s);
  ASSERT_NE(status, -1) << "exited by itself within the bound";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_NE(server.output().find("event=drain.start"), std::string::npos);
  EXPECT_NE(server.output().find("event=drain.end complete=true"), std::string::npos) << server.output();
  EXPECT_EQ(httpRequest(port, "GET", "/healthz", {}, {}, 1s).status, 0) << "nothing accepts any more";
  std::filesystem::remove_all(dir);
}

// Lets a test cut a database off and give it back, as an outage of the database server would.
void setAllowConnections(const std::string& adminUri, const std::string& db, bool allow) {
  PGconn* pg = PQconnectdb(adminUri.c_str());
  ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
  // `db` is a test-made name of hex digits.
  std::string sql = "ALTER DATABASE " + db + " ALLOW_CONNECTIONS " + (allow ? "true" : "false");
  PQclear(PQexec(pg, sql.c_str()));
  if (!allow) {
    const char* values[] = {db.c_str()};
    PQclear(PQexecParams(pg, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", 1, nullptr,
                         values, nullptr, nullptr, 0));
  }
  PQfinish(pg);
}

TEST(Operations, TwoNodesShareOnePostgresDatabaseAndRideOutItsOutage) {
  std::string why;
  auto* cluster = PgCluster::shared(&why);
  if (!cluster) GTEST_SKIP() << why;
  const std::string uri = cluster->createDatabase();
  const std::string db = uri.substr(uri.find("@/") + 2, uri.find('?') - uri.find("@/") - 2);
  // Two nodes, one database and one shared folder (avatars, code key), as deploy/ runs them.
  auto dir = freshDir("nodes");
  std::vector<std::string> env = {"TAVRELLO_DATABASE=" + uri};
  ServerProcess a(args(dir), env);
  ServerProcess b(args(dir), env);
  EXPECT_NE(a.output().find("store=postgres"), std::string::npos);

  // Registered on one node, code checked on the other: same accounts, same code key.
  auto reg = httpRequest(a.port(), "POST", "/api/users/register", Json{{"username", "dan"}, {"email", "d@example.com"}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto code = a.waitFor(std::regex("mail: to=dan code=(\\d{6})"));
  ASSERT_TRUE(code);
  auto val = httpRequest(b.port(), "POST", "/api/users/validate", Json{{"username", "dan"}, {"code", (*code)[1].str()}}.dump());
  ASSERT_EQ(val.status, 200) << val.body;
  std::string danToken = Json::parse(val.body)["token"];
  auto eveToken = b.createAccount("eve");

  // A callback queued by node A for a user offline everywhere is handed out by node B.
  auto cb = httpRequest(a.port(), "POST", "/api/users/requestCallback",
                        Json{{"recipientUsername", "eve"}, {"title", "t"}, {"body", "ring me"}}.dump(), danToken);
  ASSERT_EQ(cb.status, 200) << cb.body;
  {
    auto eve = std::make_unique<WsClient>(b.port());
    eve->send(Json{{"type", "register"}, {"username", "eve"}, {"token", eveToken}});
    auto push = eve->waitFor("push", 5s);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["body"], "ring me");
  }

  // The database goes away: probes say so, requests fail with an answer in bounded time.
  setAllowConnections(cluster->uri("postgres"), db, false);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(httpRequest(a.port(), "GET", "/readyz", {}, {}, 10s).status, 503);
  auto hist = httpRequest(a.port(), "GET", "/api/call-history/history", {}, danToken, 10s);
  EXPECT_EQ(hist.status, 500) << hist.body;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_EQ(httpRequest(a.port(), "GET", "/healthz").status, 200) << "alive all the same";

  // It comes back: both nodes recover without a restart.
  setAllowConnections(cluster->uri("postgres"), db, true);
  for (auto* node : {&a, &b}) {
    EXPECT_EQ(httpRequest(node->port(), "GET", "/readyz", {}, {}, 10s).status, 200) << node->output();
    auto h = httpRequest(node->port(), "GET", "/api/call-history/history", {}, danToken, 10s);
    EXPECT_EQ(h.status, 200) << h.body;
  }
  auto m = parseMetrics(httpRequest(a.port(), "GET", "/metrics").body);
  EXPECT_GE(m["tavrello_errors_total{source=\"store\"}"], 1);
  EXPECT_GE(m["tavrello_errors_total{source=\"http\"}"], 1);
  std::filesystem::remove_all(dir);
}

std::uint16_t freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The shipped proxy configuration, pointed at two nodes on loopback with a certificate made here.
TEST(Operations, TwoNodesAnswerThroughTheShippedNginxConfiguration) {
  if (std::system("command -v nginx >/dev/null && command -v openssl >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "needs nginx, openssl and curl";
  }
  auto dir = freshDir("proxy");
  auto d1 = dir / "n1";
  auto d2 = dir / "n2";
  auto trust = std::vector<std::string>{"--trusted-proxy", "127.0.0.1"};
  auto a1 = args(d1);
  a1.insert(a1.end(), trust.begin(), trust.end());
  ServerProcess n1(a1);
  ServerProcess n2(args(d2));
  const std::string tls = (dir / "tls").string();
  std::filesystem::create_directories(tls);
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + tls +
                         "/privkey.pem -out " + tls + "/fullchain.pem 2>/dev/null").c_str()),
            0);

  std::ifstream in(TAVRELLO_DEPLOY_DIR "/nginx/tavrello.conf");
  std::string site((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(site.empty());
  const auto port = freePort();
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = site.find(from); at != std::string::npos; at = site.find(from, at + to.size())) {
      site.replace(at, from.size(), to);
    }
  };
  replace("/etc/tavrello/tls", tls);
  replace("127.0.0.1:8081", "127.0.0.1:" + std::to_string(n1.port()));
  replace("127.0.0.1:8082", "127.0.0.1:" + std::to_string(n2.port()));
  replace("listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(port) + " ssl http2;");
  replace("listen [::]:443 ssl http2;", "");
  // Only the TLS server: the plain-HTTP redirect would want port 80.
  site.erase(site.find("server {\n    listen 80;"), site.find("}\n", site.find("listen 80;")) + 2 - site.find("server {\n    listen 80;"));
  const std::string d = dir.string();
  std::ofstream(dir / "site.conf") << site;
  std::ofstream(dir / "nginx.conf") << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\ndaemon off;\n"
                                     << "events {}\nhttp {\n  access_log off;\n  client_body_temp_path " << d
                                     << "/body;\n  proxy_temp_path " << d << "/proxy;\n  include " << d
                                     << "/site.conf;\n}\n";
  ASSERT_EQ(std::system(("nginx -t -q -c " + d + "/nginx.conf").c_str()), 0);
  pid_t nginx = ::fork();
  ASSERT_GE(nginx, 0);
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string base = "curl -s --max-time 5 --cacert " + tls + "/fullchain.pem --resolve localhost:" +
                           std::to_string(port) + ":127.0.0.1 https://localhost:" + std::to_string(port);
  std::string ready;
  for (int i = 0; i < 50 && ready != "ready\n"; ++i) {
    ready = run(base + "/readyz");
    if (ready != "ready\n") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ready, "ready\n");
  // Both nodes take their share: round robin over four requests reaches each.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run(base + "/healthz"), "ok\n");
  EXPECT_NE(n1.output().find("path=/healthz"), std::string::npos);
  EXPECT_NE(n2.output().find("path=/healthz"), std::string::npos);
  // The WebSocket upgrade passes through to a node.
  auto upgrade = run(base + "/ -i -N --http1.1 -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
                            "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' --max-time 2");
  EXPECT_NE(upgrade.find("101"), std::string::npos) << upgrade;
  EXPECT_NE(upgrade.find("\"connected\""), std::string::npos) << upgrade;
  // The API through TLS.
  auto api = run(base + "/api/users/connect -X POST -H 'Content-Type: application/json' -d '{\"username\":\"nobody\"}'");
  EXPECT_NE(api.find("\"status\":404"), std::string::npos) << api;

  ::kill(nginx, SIGQUIT);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(nginx, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (::waitpid(nginx, &status, WNOHANG) == 0) {
    ::kill(nginx, SIGKILL);
    ::waitpid(nginx, &status, 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrello::server::test
