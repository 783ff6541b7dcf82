// Signaling load: N registered WebSocket clients heartbeating against a tavrello-server
// process on 127.0.0.1, paired in calls, each caller timing relay round trips
// (caller -> server -> callee -> server -> caller). Bounded in time; loopback only.
//
//   server_bench [--clients N] [--seconds S] [--probe-ms MS]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "store/sqlite_store.h"
#include "util/crypto.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Shared by every client through a reference. All handlers run on the one thread that calls
// run_for, so the counters need no locking. Only callers add to rttMicros.
struct Stats {
  int registered = 0;
  int callsUp = 0;
  long pongs = 0;
  long relayed = 0;
  long errors = 0;
  std::vector<double> rttMicros;
};

// Each async handler captures a shared_ptr to its client, so a client stays alive while any of its
// operations is pending, even after main's vector lets go of it.
struct Client : std::enable_shared_from_this<Client> {
  Client(asio::io_context& ioc, Stats& stats, int index, std::string name, std::string token, int hangTime)
      : ws(ioc), heartbeat(ioc), probeTimer(ioc), stats(stats), index(index), name(std::move(name)),
        token(std::move(token)), hangTime(hangTime) {}

  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer heartbeat;
  asio::steady_timer probeTimer;
  Stats& stats;
  int index;
  std::string name, token;
  int hangTime;
  beast::flat_buffer buffer;
  // Queue of serialized messages. Only the front one is ever being written, and deque push_back
  // leaves that front string in place while a write is in flight.
  std::deque<std::string> out;
  bool open = false;
  bool stopping = false;
  // Calls: even clients call the next odd one.
  std::string peer, session;
  bool caller = false;
  std::chrono::milliseconds probeEvery{200};
  Clock::time_point probeSent;
  bool probeOut = false;

  // On a connect or handshake error the client gives up quietly. It then never registers, and that
  // shows up as registered falling short of clients.
  void start(const tcp::endpoint& ep) {
    // The 20 s limit covers only the TCP connect. It is then switched off so that the websocket's
    // own suggested client timeouts govern the open stream.
    beast::get_lowest_layer(ws).expires_after(20s);
    beast::get_lowest_layer(ws).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::get_lowest_layer(self->ws).expires_never();
      self->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      self->ws.async_handshake("127.0.0.1", "/", [self](beast::error_code hec) {
        if (hec) return;
        self->open = true;
        self->read();
        self->send(Json{{"type", "register"}, {"username", self->name}, {"token", self->token}, {"platform", "bench"}});
      });
    });
  }

  // Messages are dropped when the socket is not open. A write is started only when the queue was
  // empty, which keeps one async_write outstanding. For example, three sends in a row start one
  // write and queue two, and each completion starts the next.
  void send(const Json& msg) {
    if (!open) return;
    out.push_back(msg.dump());
    if (out.size() == 1) write();
  }

  void write() {
    ws.text(true);
    ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open = false;
        return;
      }
      // The message is popped only after its write completes, because the buffer must stay valid
      // until then.
      self->out.pop_front();
      if (!self->out.empty()) self->write();
    });
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open = false;
        return;
      }
      // Parsing without exceptions turns malformed text into a discarded value. That value is not
      // an object, so onMessage ignores it.
      Json msg = Json::parse(beast::buffers_to_string(self->buffer.data()), nullptr, false);
      self->buffer.consume(self->buffer.size());
      self->onMessage(msg);
      self->read();
    });
  }

  // Sends a ping every hangTime seconds until stop cancels the timer, which makes async_wait
  // complete with an error.
  void beat() {
    heartbeat.expires_after(std::chrono::seconds(hangTime));
    heartbeat.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->stopping) return;
      self->send(Json{{"type", "ping"}, {"from", self->name}});
      self->beat();
    });
  }

  // At most one probe is in flight. A tick that finds the last probe unanswered sends nothing, so
  // the rate is bounded by both probeEvery and the round trip. With 200 ms and a 250 ms echo, the
  // tick at 200 is skipped and the next probe goes out at 400.
  void probe() {
    probeTimer.expires_after(probeEvery);
    probeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->stopping) return;
      if (!self->probeOut) {
        self->probeOut = true;
        self->probeSent = Clock::now();
        self->send(Json{{"type", "ice-candidate"}, {"sessionId", self->session},
                        {"candidate", {{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}},
                        {"targetUsername", self->peer}});
      }
      self->probe();
    });
  }

  void placeCall() {
    send(Json{{"type", "call"}, {"callerUsername", name}, {"recipientUsername", peer}, {"sessionId", session}});
  }

  void onMessage(const Json& msg) {
    if (!msg.is_object()) return;
    std::string type = msg.value("type", "");
    if (type == "registered") {
      ++stats.registered;
      beat();
    } else if (type == "pong") {
      ++stats.pongs;
    } else if (type == "incoming-call") {
      send(Json{{"type", "accept-call"}, {"sessionId", msg.value("sessionId", "")}, {"username", name}});
    } else if (type == "call-accepted") {
      ++stats.callsUp;
      probe();
    } else if (type == "ice-candidate") {
      ++stats.relayed;
      if (caller) {
        if (probeOut) {
          stats.rttMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - probeSent).count());
          probeOut = false;
        }
      } else {
        send(Json{{"type", "ice-candidate"}, {"sessionId", msg.value("sessionId", "")}, {"candidate", msg["candidate"]},
                  {"targetUsername", msg.value("username", "")}});
      }
    } else if (type == "error") {
      ++stats.errors;
    }
  }

  // Cancels the timers only. Reads and writes stay pending until the server goes away.
  void stop() {
    stopping = true;
    heartbeat.cancel();
    probeTimer.cancel();
  }
};

// Reads a numeric field such as VmRSS: (in kB) from the process status file. atol skips the
// whitespace after the colon. Returns -1 if the file or the field is missing.
long statusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

// The index is p·(n−1) truncated, so 1.0 gives the maximum. With 5 samples, 0.5 picks index 2.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 1000;
  int seconds = 10;
  int probeMs = 200;
  // Every flag takes a value, so the arguments are read two at a time.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    // Rounded down to an even count of at least 2, because clients pair up by i^1. For example, 7
    // becomes 6, and 1 becomes 0 and then 2.
    if (a == "--clients") clients = std::max(2, std::atoi(argv[i + 1]) / 2 * 2);
    if (a == "--seconds") seconds = std::clamp(std::atoi(argv[i + 1]), 1, 300);
    if (a == "--probe-ms") probeMs = std::clamp(std::atoi(argv[i + 1]), 10, 10000);
  }
  // Raises the open-file soft limit to the hard limit, since each client holds a socket.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // A write to a closed socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // A random directory name keeps concurrent runs from sharing a database.
  auto dir = std::filesystem::temp_directory_path() / ("tavrello-bench-" + tavrello::server::crypto::toHex(tavrello::server::crypto::randomBytes(6)));
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> accounts;
  {
    // Accounts go straight into the store: the benchmark is about signaling, not sign-up.
    tavrello::server::SqliteStore store(dir / "tavrello.db");
    for (int i = 0; i < clients; ++i) {
      char name[17];
      std::snprintf(name, sizeof name, "bench%06d", i);
      auto id = store.createUser(name, std::string(name) + "@example.com", "", 0);
      store.confirmUser(*id);
      std::string token = tavrello::server::crypto::newToken();
      // The store keeps only the token's hash, while the raw token goes to the client for
      // register.
      store.putToken(tavrello::server::crypto::sha256Hex(token), *id, "bench", 0);
      accounts.emplace_back(name, token);
    }
  }

  int fds[2];
  if (pipe(fds) != 0) return 1;
  const int hangTime = 1;  // a heartbeat per client per second: far above the real default of 30 s
  pid_t pid = fork();
  if (pid == 0) {
    // The server's stderr goes into the pipe. Exit code 127 marks a failed exec.
    dup2(fds[1], 2);
    close(fds[0]);
    execl(TAVRELLO_SERVER_BINARY, TAVRELLO_SERVER_BINARY, "--listen", "127.0.0.1:0", "--data-dir", dir.c_str(),
          "--hang-time", std::to_string(hangTime).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, the reads end at EOF once the server exits.
  close(fds[1]);
  // The server's log is read for its port, then drained on a thread so it never blocks.
  std::string log;
  std::smatch m;
  std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
  auto deadline = Clock::now() + 10s;
  // Gives up after 10 s, or at EOF, if no listening line has appeared.
  while (!std::regex_search(log, m, listening) && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (!std::regex_search(log, m, listening)) {
    std::fprintf(stderr, "server did not start:\n%s\n", log.c_str());
    kill(pid, SIGKILL);
    return 1;
  }
  // The server was told to listen on port 0, so the port it chose is known only from its log.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(m[1])));
  // Ends at EOF when the server exits, and is joined only after the server has been stopped.
  std::thread drain([fd = fds[0]] {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });

  // Concurrency hint 1: every handler runs on this thread, inside the run_for calls below.
  asio::io_context ioc(1);
  Stats stats;
  std::vector<std::shared_ptr<Client>> all;
  // Memory is sampled before any client connects, then after registration and at the end.
  long rssIdle = statusKb(pid, "VmRSS:");
  auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_shared<Client>(ioc, stats, i, accounts[i].first, accounts[i].second, hangTime);
    c->probeEvery = std::chrono::milliseconds(probeMs);
    // Pairs are 0↔1, 2↔3, and so on. The even one calls. Both share a session id derived from i/2,
    // so clients 4 and 5 get the same one.
    c->caller = i % 2 == 0;
    c->peer = accounts[i ^ 1].first;
    c->session = std::to_string(1700000000000LL + i / 2);
    all.push_back(c);
    c->start(ep);
  }
  // Connect and register everyone, bounded.
  auto until = Clock::now() + 60s;
  while (stats.registered < clients && Clock::now() < until) ioc.run_for(20ms);
  double connectSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  long rssRegistered = statusKb(pid, "VmRSS:");
  for (auto& c : all) {
    // Only callers dial. Callees answer from onMessage when incoming-call arrives.
    if (c->caller) c->placeCall();
  }
  until = Clock::now() + 30s;
  while (stats.callsUp < clients / 2 && Clock::now() < until) ioc.run_for(20ms);
  // Samples and pongs from the setup phase are discarded so that the figures cover only the
  // measured window.
  stats.rttMicros.clear();
  long pongsBefore = stats.pongs;
  auto measureStart = Clock::now();
  auto measureEnd = measureStart + std::chrono::seconds(seconds);
  while (Clock::now() < measureEnd) ioc.run_for(50ms);
  double measured = std::chrono::duration<double>(Clock::now() - measureStart).count();
  long rssEnd = statusKb(pid, "VmRSS:");
  long hwm = statusKb(pid, "VmHWM:");
  // Counts clients whose socket is still open after the measurement.
  int held = static_cast<int>(std::count_if(all.begin(), all.end(), [](auto& c) { return c->open; }));

  for (auto& c : all) c->stop();
  kill(pid, SIGTERM);
  int status = 0;
  // Allows up to 250 × 20 ms = 5 s for a clean exit before SIGKILL.
  for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  all.clear();
  drain.join();
  close(fds[0]);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("clients            %d requested, %d registered, %d held at the end\n", clients, stats.registered, held);
  std::printf("connect+register   %.2f s for all clients\n", connectSecs);
  std::printf("calls set up       %d\n", stats.callsUp);
  std::printf("server RSS         %.1f MiB idle, %.1f MiB registered, %.1f MiB end, %.1f MiB peak\n", rssIdle / 1024.0,
              rssRegistered / 1024.0, rssEnd / 1024.0, hwm / 1024.0);
  std::printf("heartbeats         %.0f pongs/s (hangTime %d s)\n", (stats.pongs - pongsBefore) / measured, hangTime);
  std::printf("relay round trips  %zu in %.1f s (%.0f relayed messages/s)\n", stats.rttMicros.size(), measured,
              2.0 * static_cast<double>(stats.rttMicros.size()) / measured);
  std::printf("relay RTT          p50 %.0f us, p99 %.0f us, max %.0f us\n", percentile(stats.rttMicros, 0.5),
              percentile(stats.rttMicros, 0.99), percentile(stats.rttMicros, 1.0));
  std::printf("errors             %ld\n", stats.errors);
  // Succeeds only if every client registered and was still connected at the end.
  return stats.registered == clients && held == clients ? 0 : 1;
}
