// The program's operations side: probes, metrics, the drain on SIGTERM, structured log lines,
// several nodes on one PostgreSQL database.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "core/config.h"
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
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

std::filesystem::path freshDir(const std::string& what) {
  // Six random bytes give a 12-hex-digit suffix, so parallel test processes and reruns never share
  // a data directory; "ops" becomes tavrello-ops-<12 hex digits>.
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
    // Lines starting with '#' are the HELP and TYPE annotations, which carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The value is taken after the last space, so label values stay inside the key:
    // `tavrello_errors_total{source="store"} 0` maps the key
    // `tavrello_errors_total{source="store"}` to 0.
    auto space = line.rfind(' ');
    // If a key repeats, the later sample overwrites the earlier one.
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Throwing instead of returning null makes a missing "registered" reply fail the test at the call
// site after at most 5 seconds.
std::unique_ptr<WsClient> online(std::uint16_t port, const std::string& name, const std::string& token) {
  auto ws = std::make_unique<WsClient>(port);
  ws->send(Json{{"type", "register"}, {"username", name}, {"token", token}});
  if (!ws->waitFor("registered", 5s)) throw std::runtime_error(name + " did not register");
  return ws;
}

std::vector<std::string> args(const std::filesystem::path& dir) {
  // Port 0 lets the OS choose a free port, which ServerProcess reports through port(). "--mail
  // log" puts verification mails into the process output, where the PostgreSQL test reads the code
  // from.
  return {"--listen", "127.0.0.1:0", "--data-dir", dir.string(), "--mail", "log"};
}

TEST(Operations, ProbesMetricsAndOneKeyValueLinePerEvent) {
  auto dir = freshDir("ops");
  ServerProcess server(args(dir));
  const auto port = server.port();

  auto health = httpRequest(port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  // /readyz is the probe that turns 503 when the database is unreachable, while /healthz stays
  // 200.
  auto ready = httpRequest(port, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  // The probes answer only GET, so a POST gets 405.
  EXPECT_EQ(httpRequest(port, "POST", "/healthz", "{}").status, 405);

  // Only bob connects; alice acts over HTTP alone, so the gauges below expect exactly one
  // connection and one registered user.
  auto aliceToken = server.createAccount("alice");
  auto bobToken = server.createAccount("bob");
  auto bob = online(port, "bob", bobToken);
  auto cb = httpRequest(port, "POST", "/api/users/requestCallback",
                        Json{{"recipientUsername", "bob"}, {"title", "t"}, {"body", "call me"}}.dump(), aliceToken);
  ASSERT_EQ(cb.status, 200) << cb.body;
  // A callback to an online user is relayed as a push. That push is the single relayed message the
  // counter must show.
  ASSERT_TRUE(bob->waitFor("push"));
  // An unknown session id draws an error reply, which should raise the signaling error counter.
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
  // The HTTP count is checked only as a lower bound; the probes, the 405, the callback and this
  // scrape are all among the requests sent.
  EXPECT_GE(m["tavrello_http_requests_total"], 6);
  EXPECT_GT(m["tavrello_store_latency_seconds_count"], 5);
  // Prometheus histogram buckets are cumulative. The +Inf bucket must therefore equal the count,
  // and a smaller bound's bucket can never exceed a larger one's.
  EXPECT_EQ(m["tavrello_store_latency_seconds_bucket{le=\"+Inf\"}"], m["tavrello_store_latency_seconds_count"]);
  EXPECT_LE(m["tavrello_store_latency_seconds_bucket{le=\"0.001\"}"], m["tavrello_store_latency_seconds_bucket{le=\"0.01\"}"]);
  // Each family must announce its type. The histogram is found by its base name, without the
  // _bucket or _count suffix.
  for (const char* family : {"tavrello_connections", "tavrello_registered_users", "tavrello_messages_relayed_total",
                             "tavrello_errors_total", "tavrello_store_latency_seconds"}) {
    EXPECT_NE(res.body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }

  // Dropping the client closes its socket, and the server notices asynchronously. The loop polls
  // up to 100 times at 20 ms, about 2 seconds, until both gauges read 0.
  bob.reset();  // the gauges follow the connection away
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    auto after = parseMetrics(httpRequest(port, "GET", "/metrics").body);
    gone = after["tavrello_connections"] == 0 && after["tavrello_registered_users"] == 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);

  // The log is read only after the process has exited. Exit code 0 means SIGTERM took the normal
  // shutdown path.
  EXPECT_EQ(WEXITSTATUS(server.stop(SIGTERM)), 0);
  // ts=… event=name key=value|key="quoted \" value" …
  const std::regex line(R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ event=[a-z.]+( [a-z_]+=([^ "=]+|"([^"\\]|\\.)*"))*)");
  std::istringstream log(server.output());
  std::string l;
  int lines = 0;
  while (std::getline(log, l)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // alice's bearer token went out in the callback's Authorization header, so any line holding it
    // would mean the token was logged.
    EXPECT_EQ(l.find(aliceToken), std::string::npos) << "tokens never reach the log";
  }
  // More than ten lines means the format check covered real traffic, not just startup.
  EXPECT_GT(lines, 10);
  // The readiness request must be logged with its keys in exactly this order.
  EXPECT_NE(server.output().find("event=http remote=127.0.0.1 method=GET path=/readyz status=200"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Operations, SigtermDrainsTellsClientsToReconnectAndExitsCleanly) {
  auto dir = freshDir("drain");
  ServerProcess server(args(dir));
  const auto port = server.port();
  auto token = server.createAccount("carol");
  auto carol = online(port, "carol", token);

  // Timing starts before the signal, so the 8-second bound covers the whole drain, including the
  // client close.
  auto start = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  // Nothing received within 5 s while closed() turns true means the close frame is the first thing
  // carol sees after SIGTERM.
  EXPECT_FALSE(carol->receive(5s)) << "no more messages, only the close";
  EXPECT_TRUE(carol->closed());
  // 1012 is the WebSocket close code for service restart, which tells clients to reconnect.
  EXPECT_EQ(carol->closeCode(), 1012) << "service restart: the client reconnects";
  // The node should already be exiting; the call waits up to 10 s, and -1 is taken to mean it did
  // not exit by itself in that time.
  int status = server.stop(SIGTERM, 10s);
  ASSERT_NE(status, -1) << "exited by itself within the bound";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_NE(server.output().find("event=drain.start"), std::string::npos);
  EXPECT_NE(server.output().find("event=drain.end complete=true"), std::string::npos) << server.output();
  // Status 0 stands for no HTTP answer within 1 s, so this checks that the listening socket is
  // gone.
  EXPECT_EQ(httpRequest(port, "GET", "/healthz", {}, {}, 1s).status, 0) << "nothing accepts any more";
  std::filesystem::remove_all(dir);
}

// Lets a test cut a database off and give it back, as an outage of the database server would.
void setAllowConnections(const std::string& adminUri, const std::string& db, bool allow) {
  // The admin URI points at another database, since the target is about to refuse connections.
  PGconn* pg = PQconnectdb(adminUri.c_str());
  ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
  // `db` is a test-made name of hex digits.
  std::string sql = "ALTER DATABASE " + db + " ALLOW_CONNECTIONS " + (allow ? "true" : "false");
  PQclear(PQexec(pg, sql.c_str()));
  // Refusing new connections leaves existing sessions open. So the backends already on db are
  // terminated too, and the nodes' open connections fail as in a real outage.
  if (!allow) {
    const char* values[] = {db.c_str()};
    PQclear(PQexecParams(pg, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", 1, nullptr,
                         values, nullptr, nullptr, 0));
  }
  PQfinish(pg);
}

TEST(Operations, TwoNodesShareOnePostgresDatabaseAndRideOutItsOutage) {
  std::string why;
  // shared() returns null together with a reason when no cluster can be had; the test is then
  // skipped, not failed.
  auto* cluster = PgCluster::shared(&why);
  if (!cluster) GTEST_SKIP() << why;
  const std::string uri = cluster->createDatabase();
  const std::string db = uri.substr(uri.find("@/") + 2, uri.find('?') - uri.find("@/") - 2);
  // Two nodes, one database and one shared folder (avatars, code key), as deploy/ runs them.
  auto dir = freshDir("nodes");
  // Both nodes get the same database through the environment and the same data directory through
  // args(dir).
  std::vector<std::string> env = {"TAVRELLO_DATABASE=" + uri};
  ServerProcess a(args(dir), env);
  ServerProcess b(args(dir), env);
  // Only a's output is checked for the store line; b runs with the identical environment.
  EXPECT_NE(a.output().find("store=postgres"), std::string::npos);

  // Registered on one node, code checked on the other: same accounts, same code key.
  auto reg = httpRequest(a.port(), "POST", "/api/users/register", Json{{"username", "dan"}, {"email", "d@example.com"}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  // The mail line appears in node A's output because A took the registration; capture group 1
  // holds the six digits.
  auto code = a.waitFor(std::regex("mail: to=dan code=(\\d{6})"));
  ASSERT_TRUE(code);
  auto val = httpRequest(b.port(), "POST", "/api/users/validate", Json{{"username", "dan"}, {"code", (*code)[1].str()}}.dump());
  // A code issued on A and accepted on B shows the pending registration lives in the shared
  // database.
  ASSERT_EQ(val.status, 200) << val.body;
  std::string danToken = Json::parse(val.body)["token"];
  auto eveToken = b.createAccount("eve");

  // A callback queued by node A for a user offline everywhere is handed out by node B.
  auto cb = httpRequest(a.port(), "POST", "/api/users/requestCallback",
                        Json{{"recipientUsername", "eve"}, {"title", "t"}, {"body", "ring me"}}.dump(), danToken);
  ASSERT_EQ(cb.status, 200) << cb.body;
  {
    // The scope closes eve's connection before the outage part begins.
    auto eve = std::make_unique<WsClient>(b.port());
    eve->send(Json{{"type", "register"}, {"username", "eve"}, {"token", eveToken}});
    // The push arrives as eve registers on B, although A accepted the callback while she was
    // offline.
    auto push = eve->waitFor("push", 5s);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["body"], "ring me");
  }

  // The database goes away: probes say so, requests fail with an answer in bounded time.
  setAllowConnections(cluster->uri("postgres"), db, false);
  // Each request below has a 10 s client timeout; the 9 s check requires both to answer well
  // before that.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(httpRequest(a.port(), "GET", "/readyz", {}, {}, 10s).status, 503);
  auto hist = httpRequest(a.port(), "GET", "/api/call-history/history", {}, danToken, 10s);
  // An unreachable store must yield a 500 answer, not a hang.
  EXPECT_EQ(hist.status, 500) << hist.body;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_EQ(httpRequest(a.port(), "GET", "/healthz").status, 200) << "alive all the same";

  // It comes back: both nodes recover without a restart.
  setAllowConnections(cluster->uri("postgres"), db, true);
  // Node B served nothing during the outage, so its readiness here shows its database connection
  // recovers as well. Each node gets up to 10 s.
  for (auto* node : {&a, &b}) {
    EXPECT_EQ(httpRequest(node->port(), "GET", "/readyz", {}, {}, 10s).status, 200) << node->output();
    auto h = httpRequest(node->port(), "GET", "/api/call-history/history", {}, danToken, 10s);
    EXPECT_EQ(h.status, 200) << h.body;
  }
  auto m = parseMetrics(httpRequest(a.port(), "GET", "/metrics").body);
  // The outage must have been counted both as a store error and as an HTTP error on node A.
  EXPECT_GE(m["tavrello_errors_total{source=\"store\"}"], 1);
  EXPECT_GE(m["tavrello_errors_total{source=\"http\"}"], 1);
  std::filesystem::remove_all(dir);
}

std::uint16_t freePort() {
  // Binding port 0 on loopback reveals a port the OS considered free; the acceptor releases it on
  // return.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // If popen fails, the caller gets an empty string.
  if (!p) return out;
  char buf[4096];
  // fread returns 0 at the end of output, which ends the loop. pclose's exit status is not used,
  // so a failed command shows up only as empty or partial text.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// nginx with the shipped site configuration in front of two nodes on loopback, with a certificate
// made here for "localhost"; only the TLS server (the plain-HTTP redirect would want port 80).
class NginxFront {
 public:
  // dir_ holds the certificate, both configurations, the pid file, logs and nginx's temp
  // directories.
  explicit NginxFront(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~NginxFront() {
    // pid_ stays -1 if start never forked, so there is nothing to stop.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    int status = 0;
    // SIGQUIT asks nginx for a graceful shutdown. After up to 200 polls of 20 ms (4 s), SIGKILL
    // and a blocking wait make sure the child is reaped.
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  static bool available() {
    // The shell returns 0 only if all three commands are found.
    return std::system("command -v nginx >/dev/null && command -v openssl >/dev/null && command -v curl >/dev/null") == 0;
  }
  static std::string shippedSite() {
    // An unreadable file yields an empty string, which the callers assert against.
    std::ifstream in(TAVRELLO_DEPLOY_DIR "/nginx/tavrello.conf");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Writes the certificate and configuration, starts nginx and waits until it answers /readyz.
  void start(std::uint16_t node1, std::uint16_t node2) {
    tls_ = (dir_ / "tls").string();
    std::filesystem::create_directories(tls_);
    // A one-day self-signed certificate for localhost, with a subjectAltName, since clients match
    // the host name against it. The same file then serves as the trust anchor for curl and
    // WssClient.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                           "-addext subjectAltName=DNS:localhost -keyout " + tls_ + "/privkey.pem -out " + tls_ +
                           "/fullchain.pem 2>/dev/null").c_str()),
              0);
    std::string site = shippedSite();
    ASSERT_FALSE(site.empty());
    port_ = freePort();
    auto replace = [&](const std::string& from, const std::string& to) {
      // Each search resumes after the inserted text, so a replacement that contains `from` cannot
      // match again and loop.
      for (std::size_t at = site.find(from); at != std::string::npos; at = site.find(from, at + to.size())) {
        site.replace(at, from.size(), to);
      }
    };
    replace("/etc/tavrello/tls", tls_);
    // The shipped upstream ports are swapped for the two test nodes' ports. TLS is bound to
    // loopback on a free port, and the IPv6 listener is removed.
    replace("127.0.0.1:8081", "127.0.0.1:" + std::to_string(node1));
    replace("127.0.0.1:8082", "127.0.0.1:" + std::to_string(node2));
    replace("listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;");
    replace("listen [::]:443 ssl http2;", "");
    // The port-80 redirect block is cut up to and including the first "}\n" after its start, so
    // that block must hold no inner block ending that way.
    const auto redirect = site.find("server {\n    listen 80;");
    ASSERT_NE(redirect, std::string::npos);
    site.erase(redirect, site.find("}\n", redirect) + 2 - redirect);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "site.conf") << site;
    // pid, error log and temp paths all sit in dir_, so nginx needs no system directories. daemon
    // off keeps the master as the forked child, whose pid the destructor signals.
    std::ofstream(dir_ / "nginx.conf") << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\ndaemon off;\n"
                                       << "events {}\nhttp {\n  access_log off;\n  client_body_temp_path " << d
                                       << "/body;\n  proxy_temp_path " << d << "/proxy;\n  include " << d
                                       << "/site.conf;\n}\n";
    // The configuration is tested before the fork, so a bad one fails here with a clear assertion
    // instead of a readiness timeout.
    ASSERT_EQ(std::system(("nginx -t -q -c " + d + "/nginx.conf").c_str()), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // The child replaces itself with nginx; exit code 127 reports a failed exec.
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-c", (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string ready;
    // Polls up to 50 times at 100 ms (5 s) until a node answers readiness through TLS.
    for (int i = 0; i < 50 && ready != "ready\n"; ++i) {
      ready = curl("/readyz");
      if (ready != "ready\n") std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(ready, "ready\n");
  }

  std::uint16_t port() const { return port_; }
  // The self-signed certificate serves as its own authority.
  std::string certificate() const { return tls_ + "/fullchain.pem"; }
  // curl against https://localhost:<port><rest>; `rest` may carry further curl arguments.
  std::string curl(const std::string& rest) const { return run(curlBase() + rest); }
  // `path` goes in quotes (a query's "&"); the body must hold no single quote.
  Json api(const std::string& method, const std::string& path, const Json& body = {}, const std::string& token = {}) {
    // Without a token no Authorization header is sent, and a null body sends no data.
    std::string rest = "'" + path + "' -X " + method;
    if (!token.empty()) rest += " -H 'Authorization: Bearer " + token + "'";
    if (!body.is_null()) rest += " -H 'Content-Type: application/json' --data-binary '" + body.dump() + "'";
    // Parsing with exceptions off turns empty or non-JSON output into a discarded value instead of
    // throwing, so callers just see a non-object.
    return Json::parse(run(curlBase() + rest), nullptr, false);
  }

 private:
  std::string curlBase() const {
    return "curl -s --max-time 5 --cacert " + certificate() + " --resolve localhost:" + std::to_string(port_) +
           ":127.0.0.1 https://localhost:" + std::to_string(port_);
  }

  std::filesystem::path dir_;
  std::string tls_;
  std::uint16_t port_ = 0;
  // -1 until start forks nginx.
  pid_t pid_ = -1;
};

TEST(Operations, TwoNodesAnswerThroughTheShippedNginxConfiguration) {
  if (!NginxFront::available()) GTEST_SKIP() << "needs nginx, openssl and curl";
  auto dir = freshDir("proxy");
  auto d1 = dir / "n1";
  auto d2 = dir / "n2";
  // Only n1 is told to trust the proxy's forwarded address; n2 runs with the plain arguments.
  auto trust = std::vector<std::string>{"--trusted-proxy", "127.0.0.1"};
  auto a1 = args(d1);
  a1.insert(a1.end(), trust.begin(), trust.end());
  ServerProcess n1(a1);
  ServerProcess n2(args(d2));
  NginxFront front(dir);
  // ASSERT_NO_FATAL_FAILURE stops the test if an assertion inside start failed.
  ASSERT_NO_FATAL_FAILURE(front.start(n1.port(), n2.port()));

  // Both nodes take their share: round robin over four requests reaches each.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(front.curl("/healthz"), "ok\n");
  // Each node logs the request path, so a hit in both outputs shows both took traffic.
  EXPECT_NE(n1.output().find("path=/healthz"), std::string::npos);
  EXPECT_NE(n2.output().find("path=/healthz"), std::string::npos);
  // The WebSocket upgrade passes through to a node.
  auto upgrade = front.curl("/ -i -N --http1.1 -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
                            "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' --max-time 2");
  // 101 is Switching Protocols; the "connected" text shows the node sent its first message through
  // the proxy. --max-time ends the open connection after 2 s.
  EXPECT_NE(upgrade.find("101"), std::string::npos) << upgrade;
  EXPECT_NE(upgrade.find("\"connected\""), std::string::npos) << upgrade;
  // The API through TLS.
  auto api = front.curl("/api/users/connect -X POST -H 'Content-Type: application/json' -d '{\"username\":\"nobody\"}'");
  // Connecting as an unknown user returns status 404 in the JSON body, which shows the API request
  // reached a node.
  EXPECT_NE(api.find("\"status\":404"), std::string::npos) << api;
  std::filesystem::remove_all(dir);
}

// A signaling client over wss://, as the application connects through the proxy: the server's
// certificate is checked against the test's own authority and the name "localhost".
class WssClient {
 public:
  WssClient(std::uint16_t port, const std::string& certificate) {
    // Peer verification uses the given certificate file as the only trust anchor.
    tls_.set_verify_mode(asio::ssl::verify_peer);
    tls_.load_verify_file(certificate);
    ws_.emplace(ioc_, tls_);
    // result starts as timed_out. If run_for runs out before any handler sets it, the constructor
    // reports a timeout.
    beast::error_code result = asio::error::timed_out;
    auto& tcp = beast::get_lowest_layer(*ws_);
    // The 5 s expiry covers the TCP connect and the TLS handshake.
    tcp.expires_after(5s);
    // SNI names the host in the TLS ClientHello; the next line checks the certificate against the
    // same name.
    SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), "localhost");
    ws_->next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    // The handlers capture locals by reference. They all run inside run_for below, before the
    // constructor returns.
    tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
      if (ec) return void(result = ec);
      ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code hec) {
        if (hec) return void(result = hec);
        // The expiry is lifted before the WebSocket handshake, so the 5 s limit does not close the
        // long-lived connection.
        beast::get_lowest_layer(*ws_).expires_never();
        ws_->async_handshake("localhost", "/", [&](beast::error_code wec) { result = wec; });
      });
    });
    ioc_.run_for(6s);
    if (result) throw std::runtime_error("wss connect failed: " + result.message());
  }

  void send(const Json& msg) {
    bool done = false;
    // text_ is a member, so the buffer outlives the asynchronous write.
    text_ = msg.dump();
    ws_->text(true);
    ws_->async_write(asio::buffer(text_), [&](beast::error_code ec, std::size_t) {
      // A write error marks the connection as gone, just as a read error does.
      gone_ = gone_ || static_cast<bool>(ec);
      done = true;
    });
    // restart is needed because a previous run leaves the context stopped.
    ioc_.restart();
    // Waits up to 500 rounds of 10 ms, about 5 s, for the write.
    for (int i = 0; i < 500 && !done; ++i) ioc_.run_for(10ms);
  }

  std::optional<Json> receive(std::chrono::milliseconds timeout) {
    // At most one read is ever pending. A read left running by an earlier call that timed out
    // keeps going, and a later call picks up its result.
    if (!reading_ && !gone_) {
      reading_ = true;
      ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        reading_ = false;
        if (ec) return void(gone_ = true);
        // Text that is not JSON becomes a discarded value, not an exception.
        got_ = Json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
        // The buffer is emptied so the next read starts clean.
        buffer_.consume(buffer_.size());
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ioc_.restart();
    // Loops in 10 ms slices until a message arrives, the connection fails or the deadline passes.
    for (int i = 0; i < 100000 && !got_ && !gone_ && std::chrono::steady_clock::now() < deadline; ++i) {
      ioc_.run_for(10ms);
      ioc_.restart();
    }
    // Returns the message and clears the slot, so each message is handed out once.
    return std::exchange(got_, std::nullopt);
  }

  // Messages of other types are read and dropped. Each receive gets only the time left, and
  // nullopt is returned on close or timeout.
  std::optional<Json> waitFor(const std::string& type, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int i = 0; i < 1000; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto msg = receive(left);
      if (!msg) return std::nullopt;
      if (msg->is_object() && msg->value("type", "") == type) return msg;
    }
    return std::nullopt;
  }

  bool closed() const { return gone_; }

 private:
  asio::io_context ioc_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  // optional, because the stream can be constructed only after tls_ is configured.
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
  beast::flat_buffer buffer_;
  std::string text_;
  std::optional<Json> got_;
  bool reading_ = false;
  bool gone_ = false;
};

// nginx must not cut a signaling connection the node still counts as alive: between two
// heartbeats a client says nothing, and the node itself waits its idle limit before it drops one.
TEST(Operations, ShippedProxyOutwaitsTheNodesIdleLimitOnSignaling) {
  const std::string site = NginxFront::shippedSite();
  ASSERT_FALSE(site.empty());
  const auto block = site.find("location = / {");
  ASSERT_NE(block, std::string::npos);
  // The block ends at the first '}' after its start, so the search assumes no nested block inside
  // it.
  const std::string signaling = site.substr(block, site.find('}', block) - block);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(signaling, m, std::regex(R"(proxy_read_timeout\s+(\d+)s;)"))) << signaling;
  // A default Config gives the idle timeout a node uses when no option overrides it.
  const Config defaults;
  // nginx's read timeout must be at least the node's idle limit, or the proxy would cut
  // connections the node still treats as alive.
  EXPECT_GE(std::chrono::seconds(std::stoi(m[1])), defaults.effectiveIdleTimeout()) << "nginx's read time-out";
  ASSERT_TRUE(std::regex_search(signaling, m, std::regex(R"(proxy_send_timeout\s+(\d+)s;)"))) << signaling;
  EXPECT_GE(std::chrono::seconds(std::stoi(m[1])), defaults.effectiveIdleTimeout()) << "nginx's send time-out";
}

// Two users reach two different nodes through nginx over TLS, with Redis between the nodes, and
// hold a whole call; the history afterwards comes through nginx too.
TEST(Operations, WholeCallThroughNginxAcrossTwoNodes) {
  if (!NginxFront::available() || std::system("command -v redis-server >/dev/null") != 0) {
    GTEST_SKIP() << "needs nginx, openssl, curl and redis-server";
  }
  ScratchDir scratch("proxycall");
  const auto& dir = scratch.path();
  const std::string socket = (dir / "redis.sock").string();
  // Redis listens only on a unix socket with mode 700 (port 0 turns TCP off), and keeps nothing on
  // disk.
  pid_t redis = ::fork();
  ASSERT_GE(redis, 0);
  if (redis == 0) {
    // Redirecting stdout keeps Redis output out of the test's own output.
    std::freopen((dir / "redis.log").c_str(), "w", stdout);
    ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket.c_str(), "--unixsocketperm", "700",
             "--save", "", "--appendonly", "no", "--dir", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The destructor terminates and reaps Redis on every exit path, including the early returns made
  // by failed ASSERTs.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reapRedis{redis};
  // Waits up to 100 polls of 50 ms (5 s) for Redis to create its socket.
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(socket));

  // One shared store and folder, as two nodes of one machine run; a short heartbeat, so "idle for
  // longer than a heartbeat" is quick to wait out.
  auto nodeArgs = args(dir);
  // "--hang-time 2" sets the two-second heartbeat, which the 2.5 s idle wait below exceeds.
  for (std::string a : {"--trusted-proxy", "127.0.0.1", "--threads", "2", "--hang-time", "2", "--redis"}) {
    nodeArgs.push_back(a);
  }
  nodeArgs.push_back("unix://" + socket);
  ServerProcess n1(nodeArgs);
  ServerProcess n2(nodeArgs);
  // Each node logs when it joins the cluster through Redis; calls are tried only after both have
  // joined.
  for (auto* n : {&n1, &n2}) ASSERT_TRUE(n->waitFor(std::regex("cluster: node \\S+ joined"), 20s)) << n->output();
  // The constructor only stores the path; the directory is created before start writes into it.
  NginxFront front(dir / "nginx");
  std::filesystem::create_directories(dir / "nginx");
  ASSERT_NO_FATAL_FAILURE(front.start(n1.port(), n2.port()));

  // Accounts made through the proxy: the code comes from whichever node took the request.
  auto account = [&](const std::string& name) -> std::string {
    // The registration may land on either node, so both outputs are searched for the code.
    auto reg = front.api("POST", "/api/users/register", Json{{"username", name}, {"email", name + "@example.com"}});
    EXPECT_EQ(reg.value("status", 0), 200) << reg;
    const std::regex code("mail: to=" + name + " code=(\\d{6})");
    // Up to 100 rounds with a 25 ms wait per node, roughly 5 s. On failure an empty token is
    // returned, and the ASSERTs below catch it.
    for (int i = 0; i < 100; ++i) {
      for (auto* n : {&n1, &n2}) {
        if (auto m = n->waitFor(code, 25ms)) {
          auto val = front.api("POST", "/api/users/validate", Json{{"username", name}, {"code", (*m)[1].str()}});
          EXPECT_EQ(val.value("status", 0), 200) << val;
          return val.value("token", "");
        }
      }
    }
    ADD_FAILURE() << "no code for " << name;
    return {};
  };
  const std::string aliceToken = account("alice");
  const std::string bobToken = account("bob");
  ASSERT_FALSE(aliceToken.empty());
  ASSERT_FALSE(bobToken.empty());

  auto registrations = [](ServerProcess& n, const std::string& name) {
    const std::string& out = n.output();
    // Counting occurrences lets a new registration be told apart from earlier ones by the same
    // user.
    int count = 0;
    for (auto at = out.find("signaling: " + name + " registered"); at != std::string::npos;
         at = out.find("signaling: " + name + " registered", at + 1)) {
      ++count;
    }
    return count;
  };
  // Connects and registers; returns the client and the node (1 or 2) that took it.
  auto online = [&](const std::string& name, const std::string& token) {
    // Counts taken before connecting: the node whose count grows afterwards is the one that took
    // this connection.
    const int before1 = registrations(n1, name), before2 = registrations(n2, name);
    auto ws = std::make_unique<WssClient>(front.port(), front.certificate());
    EXPECT_TRUE(ws->waitFor("connected"));
    ws->send(Json{{"type", "register"}, {"username", name}, {"token", token}});
    EXPECT_TRUE(ws->waitFor("registered")) << name;
    int node = 0;
    // Returns node 0 if neither output changes within about 2 s.
    for (int i = 0; i < 100 && node == 0; ++i) {
      if (registrations(n1, name) > before1) node = 1;
      if (registrations(n2, name) > before2) node = 2;
      if (node == 0) std::this_thread::sleep_for(20ms);
    }
    return std::pair{std::move(ws), node};
  };
  auto [alice, aliceNode] = online("alice", aliceToken);
  ASSERT_NE(aliceNode, 0);
  std::unique_ptr<WssClient> bob;
  int bobNode = 0;
  // Round robin: a reconnect or two puts bob on the other node.
  for (int i = 0; i < 6 && (bobNode == 0 || bobNode == aliceNode); ++i) {
    // Each new bob replaces the previous pointer, which closes the earlier connection.
    std::tie(bob, bobNode) = online("bob", bobToken);
  }
  ASSERT_NE(bobNode, aliceNode) << "bob never reached the other node";
  ASSERT_NE(bobNode, 0);

  // Both connections sit idle through nginx for longer than one heartbeat period.
  std::this_thread::sleep_for(2500ms);
  // Both connections must still be open after idling past one heartbeat period behind nginx.
  ASSERT_FALSE(alice->closed());
  ASSERT_FALSE(bob->closed());

  // Presence crosses nodes through Redis asynchronously: call until bob's phone rings.
  std::string session;
  // Each attempt uses a fresh session id, so a late reply to an earlier attempt cannot be mistaken
  // for this one; at most 40 attempts.
  for (int attempt = 0; attempt < 40 && session.empty(); ++attempt) {
    const std::string s = "via-proxy-" + std::to_string(attempt);
    alice->send(Json{{"type", "call"}, {"sessionId", s}, {"recipientUsername", "bob"}});
    std::string reply;
    for (int i = 0; i < 10 && reply.empty(); ++i) {
      auto msg = alice->receive(2s);
      if (!msg) break;
      std::string type = msg->value("type", "");
      // Replies about other sessions or of other types are skipped, up to ten messages per
      // attempt.
      if ((type == "call-initiated" || type == "recipient-offline") && msg->value("sessionId", "") == s) reply = type;
    }
    if (reply == "call-initiated") {
      auto ring = bob->waitFor("incoming-call", 2s);
      if (ring && (*ring)["sessionId"] == s) {
        EXPECT_EQ((*ring)["callerUsername"], "alice");
        session = s;
      }
    } else {
      // recipient-offline means presence has not reached alice's node yet, so the loop waits
      // briefly before calling again.
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(session.empty()) << n1.output() << n2.output();

  bob->send(Json{{"type", "accept-call"}, {"sessionId", session}});
  ASSERT_TRUE(alice->waitFor("call-accepted"));
  alice->send(Json{{"type", "webrtc-offer"}, {"sessionId", session}, {"offer", {{"type", "offer"}, {"sdp", "v=0 offer"}}}});
  auto offer = bob->waitFor("webrtc-offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["offer"]["sdp"], "v=0 offer");
  // The server fills in the sender's name, rather than trusting one from the client.
  EXPECT_EQ((*offer)["username"], "alice") << "the sender as the server knows it";
  bob->send(Json{{"type", "webrtc-answer"}, {"sessionId", session}, {"answer", {{"type", "answer"}, {"sdp", "v=0 answer"}}}});
  auto answer = alice->waitFor("webrtc-answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["answer"]["sdp"], "v=0 answer");
  // Eight candidates each way, interleaved, check that relaying across nodes keeps their order.
  constexpr int kCandidates = 8;
  for (int i = 0; i < kCandidates; ++i) {
    alice->send(Json{{"type", "ice-candidate"}, {"sessionId", session}, {"candidate", {{"candidate", "a" + std::to_string(i)}}}});
    bob->send(Json{{"type", "ice-candidate"}, {"sessionId", session}, {"candidate", {{"candidate", "b" + std::to_string(i)}}}});
  }
  for (int i = 0; i < kCandidates; ++i) {
    auto toBob = bob->waitFor("ice-candidate");
    ASSERT_TRUE(toBob) << i;
    EXPECT_EQ((*toBob)["candidate"]["candidate"], "a" + std::to_string(i)) << "in order";
    auto toAlice = alice->waitFor("ice-candidate");
    ASSERT_TRUE(toAlice) << i;
    EXPECT_EQ((*toAlice)["candidate"]["candidate"], "b" + std::to_string(i)) << "in order";
  }
  bob->send(Json{{"type", "hangup"}, {"sessionId", session}});
  ASSERT_TRUE(alice->waitFor("hangup"));

  // Each user's history must show the other user as the peer, with the call marked as answered.
  for (auto& [token, peer] : {std::pair{aliceToken, "bob"}, std::pair{bobToken, "alice"}}) {
    Json history;
    // The entry is written as the call ends; read it (through the proxy) until it shows.
    for (int i = 0; i < 50; ++i) {
      // The query string is quoted inside api(), so the "&" reaches curl intact.
      history = front.api("GET", "/api/call-history/history?limit=50&offset=0", {}, token);
      if (history.is_object() && history["data"]["history"].size() == 1) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(history.is_object()) << history;
    ASSERT_EQ(history["data"]["history"].size(), 1u) << history;
    EXPECT_EQ(history["data"]["history"][0]["username"], peer);
    EXPECT_EQ(history["data"]["history"][0]["wasAnswered"], true);
  }
}

}  // namespace
}  // namespace tavrello::server::test
