#include "core/server.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cluster/redis_cluster.h"
#include "cluster/redis_limits.h"
#include "core/metrics.h"
#include "core/work_pool.h"
#include "http/api.h"
#include "http/rate_limits.h"
#include "http/ops.h"
#include "http/pages.h"
#include "mail/mailer.h"
#include "net/context.h"
#include "signaling/hub.h"
#include "store/avatar_files.h"
#include "store/store.h"
#include "util/crypto.h"

namespace tavrello::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The key that codes are hashed with; kept beside the database so a copy of the database
// alone does not let anyone try all million codes offline.
std::string loadOrCreateKey(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const bool existed = static_cast<bool>(in);
  if (in) {
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (key.size() == 32) return key;
  }
  std::string key = crypto::randomBytes(32);
  std::filesystem::path tmp = file;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(key.data(), static_cast<std::streamsize>(key.size()));
    if (!out.flush()) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error("cannot write " + file.string());
    }
  }
  ::chmod(tmp.c_str(), 0600);
  if (existed) {
    std::filesystem::rename(tmp, file);  // a damaged key is replaced
    return key;
  }
  // link() never replaces: when another node sharing this folder got there first, its key wins
  // and every node hashes codes alike.
  const int rc = ::link(tmp.c_str(), file.c_str());
  const int err = errno;
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  if (rc == 0) return key;
  if (err != EEXIST) throw std::runtime_error("cannot write " + file.string());
  std::ifstream again(file, std::ios::binary);
  std::string winner((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  if (winner.size() != 32) throw std::runtime_error(file.string() + " is not a code key");
  return winner;
}

// The hub's store work on the pool, its continuation back on the hub's thread.
class PoolWork final : public HubWork {
 public:
  PoolWork(WorkPool& pool, asio::any_io_executor core) : pool_(pool), core_(std::move(core)) {}
  void run(std::uint64_t key, std::function<void()> work, std::function<void()> then) override {
    pool_.run(key, [core = core_, work = std::move(work), then = std::move(then)]() mutable {
      work();
      asio::post(core, std::move(then));
    });
  }

 private:
  WorkPool& pool_;
  asio::any_io_executor core_;
};

// The REST handlers (on the pool) reaching the hub on its own thread.
class HubPort final : public SignalingPort {
 public:
  HubPort(Hub& hub, asio::any_io_executor core) : hub_(hub), core_(std::move(core)) {}

  bool deliver(std::int64_t userId, const std::string& text) override {
    if (closed_) return false;
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    asio::post(core_, [this, userId, text, answer] {
      hub_.deliver(userId, text, [answer](bool delivered) { answer->set_value(delivered); });
    });
    // The hub answers at once, or after one bounded look-up in Redis.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return future.get();
  }
  void disconnectUser(std::int64_t userId) override {
    asio::post(core_, [this, userId] { hub_.disconnectUser(userId); });
  }
  void revokeTokens(std::vector<std::string> hashes) override {
    asio::post(core_, [this, hashes = std::move(hashes)] { hub_.revokeTokens(hashes); });
  }
  // The hub's thread is stopping: nothing waits for it any more.
  void close() { closed_ = true; }

 private:
  Hub& hub_;
  asio::any_io_executor core_;
  std::atomic<bool> closed_{false};
};

}  // namespace

struct Server::Impl {
  Config config;
  Options options;
  Logger log;
  // These outlive the io_contexts: sessions still queued there when they go count themselves out
  // (connections, requests in flight) and give back their address's slot as they are destroyed.
  Metrics metrics;
  std::unique_ptr<NetContext> net;
  std::unique_ptr<AddressSlots> slots;
  // The io_contexts go first so they are destroyed last: sessions still queued in them hold
  // sockets that must be released while they exist. The first is the core: hub, REST handlers,
  // store, timers and Redis; every one of them also serves connections.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::size_t nextIoc = 0;
  std::unique_ptr<Store> store;
  std::unique_ptr<AvatarFiles> avatars;
  std::shared_ptr<Mailer> mailer;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<RedisCluster> cluster;
  std::unique_ptr<HubPort> signaling;
  MemoryRateLimiter localLimits;
  std::unique_ptr<RedisRateLimiter> sharedLimits;
  std::unique_ptr<Api> api;
  std::unique_ptr<Pages> pages;
  std::unique_ptr<Ops> ops;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> sweepTimer;
  std::optional<asio::steady_timer> cleanupTimer;
  std::optional<asio::steady_timer> acceptTimer;
  bool acceptPaused = false;
  std::vector<std::thread> threads;
  // Declared last, so destroyed first: its threads use everything above.
  std::unique_ptr<WorkPool> work;
  std::unique_ptr<PoolWork> hubWork;
  std::atomic<std::uint16_t> port{0};
  bool running = false;

  Impl(Config c, Options o) : config(std::move(c)), options(std::move(o)), log(options.log) {
    if (!options.clock) options.clock = systemClock();
    if (!options.log) log = Logger(stderrSink());
  }

  asio::io_context& core() { return *iocs.front(); }

  void accept() {
    // Connections are spread over the threads and stay on theirs for life.
    auto& target = *iocs[nextIoc++ % iocs.size()];
    acceptor->async_accept(target, [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      const int err = ec ? ec.value() : 0;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The waiting connection stays in the backlog, so accepting again at once fails again at
        // once: a busy loop on the hub's thread. Wait for descriptors to come free.
        metrics.acceptBackoffs.inc();
        if (!acceptPaused) {
          acceptPaused = true;
          // strerror, not ec.message(): nothing here may need a descriptor (a sanitizer's
          // type check of a virtual call opens a pipe).
          log.event("accept.paused", {{"error", std::strerror(err)}, {"retry_ms", "100"}});
        }
        acceptTimer->expires_after(std::chrono::milliseconds(100));
        acceptTimer->async_wait([this](boost::system::error_code tec) {
          if (!tec) accept();
        });
        return;
      }
      if (!ec) {
        if (acceptPaused) {
          acceptPaused = false;
          log.event("accept.resumed");
        }
        admit(std::move(socket));
      }
      accept();
    });
  }

  void admit(tcp::socket socket) {
    boost::system::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    const std::string address = ignored ? std::string() : remote.address().to_string();
    AddressSlots::Slot slot;
    // A trusted proxy carries many clients: they are counted by the address it names for them.
    if (!address.empty() && address != config.trustedProxy) {
      auto taken = slots->take(address);
      if (!taken) {
        metrics.connectionsRefused.inc();
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRefusalLog >= std::chrono::seconds(10)) {
          lastRefusalLog = now;
          log.event("connection.refused", {{"remote", address}, {"reason", "too many connections from this address"}});
        }
        socket.close(ignored);
        return;
      }
      slot = std::move(*taken);
    }
    // Signaling frames are small: do not hold them back waiting for acknowledgements.
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::post(executor, [this, socket = std::move(socket), slot = std::move(slot)]() mutable {
      if (tls) {
        startTlsSession(std::move(socket), *tls, *net, std::move(slot));
      } else {
        startPlainSession(std::move(socket), *net, std::move(slot));
      }
    });
  }
  std::chrono::steady_clock::time_point lastRefusalLog{};

  void sweep() {
    sweepTimer->expires_after(config.sweepInterval);
    sweepTimer->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      hub->sweep();
      trimAfterRamp();
      sweep();
    });
  }

  // Connections opening or closing by the thousand leave freed handshake buffers scattered
  // between live sessions; give those pages back to the system once the count settles.
  void trimAfterRamp() {
    std::size_t now = hub->connectionCount();
    std::size_t moved = now > trimmedAt ? now - trimmedAt : trimmedAt - now;
    if (moved < 256) return;
    if (now != lastCount) {
      lastCount = now;
      return;
    }
    ::malloc_trim(0);
    trimmedAt = now;
  }
  std::size_t trimmedAt = 0, lastCount = 0;

  void cleanup() {
    cleanupTimer->expires_after(config.cleanupInterval);
    cleanupTimer->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      // On the pool, one round at a time (one key): it sweeps the store.
      work->run(kCleanupKey, [this] {
        try {
          api->cleanup();
        } catch (const std::exception& e) {
          // A busy or failing store skips one round; the timer carries on.
          log.event("cleanup.failed", {{"error", e.what()}});
        }
      });
      cleanup();
    });
  }
  static constexpr std::uint64_t kCleanupKey = ~std::uint64_t{0};
};

Server::Server(Config config) : Server(std::move(config), Options{}) {}

Server::Server(Config config, Options options) : impl_(std::make_unique<Impl>(std::move(config), std::move(options))) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port.load(); }

void Server::start() {
  auto& m = *impl_;
  if (m.running) return;
  const Config& cfg = m.config;
  std::filesystem::create_directories(cfg.dataDir);
  ::chmod(cfg.dataDir.c_str(), 0700);
  StoreSettings ss;
  ss.database = cfg.database;
  ss.sqliteFile = cfg.dataDir / "tavrello.db";
  ss.poolSize = cfg.databasePoolSize;
  ss.timeoutMs = static_cast<int>(cfg.databaseTimeout.count());
  ss.metrics = &m.metrics;
  m.store = openStore(ss);
  m.avatars = std::make_unique<AvatarFiles>(cfg.dataDir / "avatars");
  std::string codeKey = loadOrCreateKey(cfg.dataDir / "code.key");

  m.mailer = m.options.mailer;
  if (!m.mailer) {
    if (cfg.mail == MailMode::Smtp) {
      m.mailer = std::make_shared<SmtpMailer>(cfg.smtp, m.log);
    } else {
      m.log.line("mail: log mode, validation codes are written to this log");
      m.mailer = std::make_shared<LogMailer>([&m](std::string_view line) { m.log.line(line); });
    }
  }

  HubSettings hs;
  hs.hangTimeSeconds = cfg.hangTimeSeconds;
  hs.idleTimeout = cfg.effectiveIdleTimeout();
  hs.ringTimeout = cfg.ringTimeout;
  hs.setupTimeout = cfg.setupTimeout;
  hs.messagesPerSecond = cfg.limits.wsMessagesPerSecond;
  hs.burst = cfg.limits.wsBurst;
  hs.loginTimeout = cfg.loginTimeout;
  hs.tokenLifetime = cfg.tokenLifetime;
  hs.metrics = &m.metrics;
  m.hub = std::make_unique<Hub>(*m.store, m.log, m.options.clock, hs);
  int threadCount = cfg.threads > 0 ? cfg.threads : static_cast<int>(std::thread::hardware_concurrency());
  threadCount = std::clamp(threadCount, 1, 64);
  m.iocs.clear();
  for (int i = 0; i < threadCount; ++i) {
    m.iocs.push_back(std::make_unique<asio::io_context>(1));
    m.guards.push_back(asio::make_work_guard(*m.iocs.back()));
  }

  tcp::endpoint endpoint(asio::ip::make_address(cfg.listenHost), cfg.listenPort);
  std::string publicUrl = cfg.publicUrl;
  m.acceptor.emplace(m.core());
  m.acceptor->open(endpoint.protocol());
  m.acceptor->set_option(asio::socket_base::reuse_address(true));
  m.acceptor->bind(endpoint);
  m.acceptor->listen(asio::socket_base::max_listen_connections);
  m.port = m.acceptor->local_endpoint().port();
  bool useTls = !cfg.tlsCertFile.empty() && !cfg.tlsKeyFile.empty();
  if (useTls) {
    m.tls.emplace(asio::ssl::context::tls_server);
    m.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
    m.tls->use_certificate_chain_file(cfg.tlsCertFile);
    m.tls->use_private_key_file(cfg.tlsKeyFile, asio::ssl::context::pem);
  }
  if (publicUrl.empty()) {
    publicUrl = std::string(useTls ? "https://" : "http://") + cfg.listenHost + ":" + std::to_string(m.port.load());
  }

  m.work = std::make_unique<WorkPool>(cfg.databasePoolSize, m.log);
  m.hubWork = std::make_unique<PoolWork>(*m.work, m.core().get_executor());
  m.hub->offload(m.hubWork.get());
  m.signaling = std::make_unique<HubPort>(*m.hub, m.core().get_executor());
  m.slots = std::make_unique<AddressSlots>(static_cast<std::size_t>(std::max(0, cfg.limits.connectionsPerAddress)),
                                           cfg.limits.capLoopback);
  m.pages = std::make_unique<Pages>(publicUrl, *m.avatars);
  std::uint64_t firstLinkId = 1;
  if (!cfg.redisUrl.empty()) {
    auto address = parseRedisUrl(cfg.redisUrl);
    if (!address) throw std::runtime_error("invalid Redis address " + cfg.redisUrl);
    std::uint32_t node = 0;
    while (node == 0) {
      std::string r = crypto::randomBytes(4);
      std::memcpy(&node, r.data(), sizeof node);
      node &= (1u << 23) - 1;
    }
    firstLinkId = (static_cast<std::uint64_t>(node) << Cluster::kNodeShift) + 1;
    m.cluster = std::make_unique<RedisCluster>(m.core().get_executor(), *address, *m.hub, m.log, node,
                                               std::chrono::milliseconds(1000LL * cfg.hangTimeSeconds));
    m.hub->attach(m.cluster.get());
    m.cluster->start();
    m.sharedLimits = std::make_unique<RedisRateLimiter>(*m.cluster, m.core().get_executor(), m.log);
  }
  RateLimiter& limits = m.sharedLimits ? static_cast<RateLimiter&>(*m.sharedLimits) : m.localLimits;
  m.api = std::make_unique<Api>(m.config, *m.store, *m.avatars, *m.signaling, *m.mailer, limits, m.log, m.options.clock,
                                codeKey);
  // In place: the context holds atomics, which do not move.
  m.net.reset(new NetContext{*m.api, *m.pages, *m.hub, m.log, cfg.limits.maxBodyBytes, cfg.limits.maxFrameBytes,
                             cfg.limits.maxQueuedBytes, 2 * cfg.effectiveIdleTimeout()});
  m.net->nextLinkId = firstLinkId;
  m.net->core = m.core().get_executor();
  m.net->work = m.work.get();
  m.net->slots = m.slots.get();
  m.net->metrics = &m.metrics;
  m.ops = std::make_unique<Ops>(*m.store, m.metrics, m.net->draining);
  m.net->ops = m.ops.get();
  m.net->trustedProxy = cfg.trustedProxy;
  m.sweepTimer.emplace(m.core());
  m.cleanupTimer.emplace(m.core());
  m.acceptTimer.emplace(m.core());
  m.accept();
  m.sweep();
  m.cleanup();
  const std::string address = cfg.listenHost + ":" + std::to_string(m.port.load());
  m.log.event("listening", {{"address", address},
                            {"tls", useTls ? "true" : "false"},
                            {"store", m.store->engine()},
                            {"threads", std::to_string(threadCount)},
                            {"msg", "listening on " + address + (useTls ? " (tls)" : "") + ", " +
                                        std::to_string(threadCount) + " thread" + (threadCount == 1 ? "" : "s")}});
  m.running = true;
  for (auto& ioc : m.iocs) {
    m.threads.emplace_back([&m, &ioc = *ioc] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          // One faulty handler must not take the whole server down.
          m.log.event("server.error", {{"error", e.what()}});
        }
      }
    });
  }
}

bool Server::drain(std::chrono::milliseconds timeout) {
  auto& m = *impl_;
  if (!m.running) return true;
  const auto start = std::chrono::steady_clock::now();
  std::promise<void> begun;
  asio::post(m.core(), [&m, &begun] {
    m.net->draining = true;
    boost::system::error_code ec;
    m.acceptor->close(ec);
    m.log.event("drain.start", {{"connections", std::to_string(m.metrics.connections.value())},
                                {"in_flight", std::to_string(m.net->inFlight.load())}});
    // Each connection closes on its own thread: Link::close posts there.
    m.hub->closeAll();
    begun.set_value();
  });
  if (begun.get_future().wait_for(timeout) != std::future_status::ready) return false;
  // Answers being written and closing handshakes finish on the network threads meanwhile. A
  // client that got its close frame but never answers it (gone, or busy) is not waited for
  // past a short grace: being told is what matters.
  constexpr auto kCloseGrace = std::chrono::milliseconds(500);
  bool done = false;
  for (int round = 0; round < 100000; ++round) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done = m.net->inFlight.load() == 0 && (m.metrics.connections.value() == 0 || elapsed >= kCloseGrace);
    if (done || elapsed >= timeout) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  m.log.event("drain.end", {{"complete", done ? "true" : "false"},
                            {"ms", std::to_string(ms.count())},
                            {"connections", std::to_string(m.metrics.connections.value())},
                            {"in_flight", std::to_string(m.net->inFlight.load())}});
  return done;
}

void Server::stop() {
  auto& m = *impl_;
  if (!m.running) return;
  m.running = false;
  asio::post(m.core(), [&m] {
    boost::system::error_code ec;
    m.acceptor->close(ec);
    m.sweepTimer->cancel();
    m.cleanupTimer->cancel();
    m.acceptTimer->cancel();
    if (m.cluster) m.cluster->stop();
    for (auto& ioc : m.iocs) ioc->stop();
  });
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  // Nothing answers on the hub's thread any more: work still queued finishes without waiting.
  m.signaling->close();
  if (m.sharedLimits) m.sharedLimits->close();
  m.work->stop();
  m.guards.clear();
  m.hub->forgetAll();
}

}  // namespace tavrello::server
