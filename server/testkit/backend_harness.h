#pragma once
// The backend's logic without a network: store, hub and REST handlers wired as the server wires
// them, on a virtual clock, with fake signaling links. For tests and fuzzers.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/runtime.h"
#include "http/api.h"
#include "http/rate_limits.h"
#include "mail/mailer.h"
#include "signaling/hub.h"
#include "store/avatar_files.h"
#include "store/sqlite_store.h"
#include "util/crypto.h"

namespace tavrello::server::testkit {

// Time that moves only when told. Periodic work registered with `every` runs at each of its due
// times while the clock moves past them, in order, as the server's timers would.
class VirtualClock {
 public:
  explicit VirtualClock(std::int64_t start = 1'700'000'000'000) : now_(start) {}

  Clock clock() {
    return [this] { return now_; };
  }
  std::int64_t now() const { return now_; }

  void every(std::chrono::milliseconds period, std::function<void()> work) {
    ticks_.push_back({std::max<std::int64_t>(1, period.count()), now_ + period.count(), std::move(work)});
  }

  void advance(std::chrono::milliseconds by) {
    const std::int64_t target = now_ + by.count();
    for (;;) {
      Tick* next = nullptr;
      for (auto& t : ticks_) {
        if (t.due <= target && (!next || t.due < next->due)) next = &t;
      }
      if (!next) break;
      now_ = next->due;
      next->due += next->period;
      next->work();
    }
    now_ = target;
  }

 private:
  struct Tick {
    std::int64_t period;
    std::int64_t due;
    std::function<void()> work;
  };
  std::int64_t now_;
  std::vector<Tick> ticks_;
};

// A signaling connection that records what the hub sends it.
class FakeLink final : public Link {
 public:
  using Link::Link;
  void send(std::string text) override { sent.push_back(std::move(text)); }
  void close() override { closed = true; }

  // Messages sent so far, parsed; clears the record.
  std::vector<nlohmann::json> take() {
    std::vector<nlohmann::json> out;
    for (auto& s : sent) out.push_back(nlohmann::json::parse(s, nullptr, false));
    sent.clear();
    return out;
  }
  // The first recorded message of this type (kept in the record), or nullopt.
  std::optional<nlohmann::json> find(const std::string& type) const {
    for (const auto& s : sent) {
      auto j = nlohmann::json::parse(s, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
    return std::nullopt;
  }
  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& s : sent) {
      auto j = nlohmann::json::parse(s, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) ++n;
    }
    return n;
  }

  std::vector<std::string> sent;
  bool closed = false;
};

class CollectingMailer final : public Mailer {
 public:
  void sendCode(const CodeMail& mail) override { mails.push_back(mail); }
  std::optional<std::string> lastCodeFor(const std::string& username) const {
    for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
      if (it->username == username) return it->code;
    }
    return std::nullopt;
  }
  std::vector<CodeMail> mails;
};

// The REST side's way to the hub when both run on one thread.
class DirectSignaling final : public SignalingPort {
 public:
  explicit DirectSignaling(Hub& hub) : hub_(hub) {}
  bool deliver(std::int64_t userId, const std::string& text) override {
    bool delivered = false;
    hub_.deliver(userId, text, [&](bool ok) { delivered = ok; });
    return delivered;
  }
  void disconnectUser(std::int64_t userId) override { hub_.disconnectUser(userId); }
  void revokeTokens(std::vector<std::string> hashes) override { hub_.revokeTokens(hashes); }

 private:
  Hub& hub_;
};

inline HubSettings hubSettingsFor(const Config& config) {
  HubSettings hs;
  hs.hangTimeSeconds = config.hangTimeSeconds;
  hs.idleTimeout = config.effectiveIdleTimeout();
  hs.loginTimeout = config.loginTimeout;
  hs.tokenLifetime = config.tokenLifetime;
  hs.ringTimeout = config.ringTimeout;
  hs.setupTimeout = config.setupTimeout;
  hs.messagesPerSecond = config.limits.wsMessagesPerSecond;
  hs.burst = config.limits.wsBurst;
  return hs;
}

// Store in memory, avatars in a private folder, the hub swept and the REST side cleaned up on
// the virtual clock at the configured intervals.
class Backend {
 public:
  explicit Backend(Config config = {})
      : config_(std::move(config)),
        dir_(std::filesystem::temp_directory_path() / ("tavrello-backend-" + crypto::toHex(crypto::randomBytes(6)))),
        logger_([this](std::string_view line) { logLines.emplace_back(line); }),
        store(":memory:"),
        avatars(dir_ / "avatars"),
        hub(store, logger_, time.clock(), hubSettingsFor(config_)),
        signaling(hub),
        api(config_, store, avatars, signaling, mailer, limits, logger_, time.clock(), std::string(32, 'k')) {
    time.every(config_.sweepInterval, [this] { hub.sweep(); });
    time.every(config_.cleanupInterval, [this] { api.cleanup(); });
  }
  ~Backend() {
    hub.forgetAll();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  struct Account {
    std::int64_t id = 0;
    std::string name;
    std::string token;
  };
  // A confirmed account with a signed-in device, straight in the store.
  Account addUser(const std::string& name, const std::string& avatar = {}, std::string token = {}) {
    auto id = store.createUser(name, name + "@example.com", avatar, time.now());
    store.confirmUser(id.value());
    Account a{*id, name, token.empty() ? crypto::newToken() : std::move(token)};
    store.putToken(crypto::sha256Hex(a.token), a.id, crypto::newUuid(), time.now());
    return a;
  }

  // A new connection, as the network layer opens it.
  std::shared_ptr<FakeLink> connect(const std::string& address = "127.0.0.1") {
    auto link = std::make_shared<FakeLink>(nextLinkId_++, address);
    hub.opened(link);
    return link;
  }
  void say(FakeLink& link, const nlohmann::json& msg) { hub.received(link, msg.dump()); }
  // Connected and registered; the record of what it was sent starts empty.
  std::shared_ptr<FakeLink> online(const Account& account) {
    auto link = connect();
    say(*link, {{"type", "register"}, {"username", account.name}, {"token", account.token}});
    link->sent.clear();
    return link;
  }

  HttpResponse request(const std::string& method, const std::string& path, const std::string& body = {},
                       const std::string& bearer = {}) {
    HttpRequest req;
    req.method = method;
    auto q = path.find('?');
    req.path = path.substr(0, q);
    if (q != std::string::npos) req.query = path.substr(q + 1);
    if (!bearer.empty()) req.authorization = "Bearer " + bearer;
    req.body = body;
    req.remoteAddress = "127.0.0.1";
    HttpResponse out = api.handle(req, req.path);
    // No pool here: what the handler defers runs at once, as the hub's store work does.
    if (out.later) out = out.later();
    return out;
  }

  const Config& config() const { return config_; }

  VirtualClock time;
  std::vector<std::string> logLines;

 private:
  Config config_;
  std::filesystem::path dir_;
  Logger logger_;

 public:
  SqliteStore store;
  AvatarFiles avatars;
  CollectingMailer mailer;
  MemoryRateLimiter limits;
  Hub hub;
  DirectSignaling signaling;
  Api api;

 private:
  std::uint64_t nextLinkId_ = 1;
};

}  // namespace tavrello::server::testkit
