/*
 * Joins this server node to the other nodes of a deployment through Redis, keeping this node's
 * presence there and a local copy of everyone else's. Two RedisClient connections are used: cmd_
 * sends commands and sub_ only listens, because a subscribed Redis connection accepts no other
 * commands. tick renews this node's entry and, through readLiveNodes, alive and snapshot,
 * discovers other nodes and their users. Presence messages then keep users_ current, and expiry
 * times in expires_ decide when lose drops a node. Traffic for other nodes goes out as JSON
 * envelopes on a per-node channel or the shared channel, and onEnvelope hands incoming envelopes
 * to the hub.
 */
#include "cluster/redis_cluster.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include "signaling/hub.h"

namespace tavrello::server {

namespace {

using Json = nlohmann::ordered_json;

// A sorted set scored by each node's expiry time, which is now() plus the TTL.
const std::string kNodes = "tavrello:nodes";
const std::string kPresenceChannel = "tavrello:presence";
const std::string kAllChannel = "tavrello:all";
// How long a log-in waits for its presence entry to be written.
constexpr std::chrono::milliseconds kPresenceWait{2000};
// How long a look-up of a user on the other nodes may take.
constexpr std::chrono::milliseconds kWhereIsWait{1000};

// The live nodes where a user has registered connections, read in one step.
constexpr const char* kWhereIsScript = R"lua(
local out = {}
for _, node in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], ARGV[1], '+inf')) do
  local n = redis.call('HGET', 'tavrello:presence:' .. node, ARGV[2])
  if n and tonumber(n) > 0 then out[#out + 1] = node end
end
return out
)lua";

// Must match the prefix hard-coded in kWhereIsScript. That script reads these hashes inside Redis
// in one atomic EVAL and returns only nodes scored at or after ARGV[1], the caller's current time,
// whose count for the user is above zero.
std::string presenceKey(std::uint32_t node) { return "tavrello:presence:" + std::to_string(node); }
std::string nodeChannel(std::uint32_t node) { return "tavrello:node:" + std::to_string(node); }

// True only when the whole text parses: "12" passes, while "12x", "" and, for unsigned types, "-1"
// fail.
template <class T>
bool number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Produces compact output, and invalid UTF-8 in the text is replaced instead of making dump throw.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

RedisCluster::RedisCluster(boost::asio::any_io_executor executor, RedisAddress address, Hub& hub, Logger& log,
                           std::uint32_t nodeId, std::chrono::milliseconds presenceTtl)
    : executor_(executor),
      hub_(hub),
      log_(log),
      node_(nodeId),
      ttl_(presenceTtl),
      cmd_(executor, address, log, "commands"),
      sub_(executor, address, log, "subscriber"),
      timer_(executor) {
  // Every (re)connection of the command link republishes this node's presence, since Redis may
  // have lost it, and rereads which nodes are alive.
  cmd_.onConnected([this] {
    announce();
    readLiveNodes();
  });
  // A new subscriber connection has missed messages, so the subscriptions are renewed and every
  // known node's hash is read again.
  sub_.onConnected([this] {
    sub_.subscribe({nodeChannel(node_), kPresenceChannel, kAllChannel});
    // What changed while we were not listening: read every node's presence again.
    for (auto& [node, users] : users_) snapshot(node);
    readLiveNodes();
  });
  sub_.onMessage([this](std::string_view channel, std::string_view payload) { onMessage(channel, payload); });
}

RedisCluster::~RedisCluster() { stop(); }

std::int64_t RedisCluster::now() const { return systemClock()(); }

// tick starts the renewal loop before either connection is up; it skips the Redis work until cmd_
// is connected.
void RedisCluster::start() {
  stopped_ = false;
  log_.line("cluster: node " + std::to_string(node_));
  cmd_.start();
  sub_.start();
  tick();
}

void RedisCluster::stop() {
  if (stopped_) return;
  stopped_ = true;
  timer_.cancel();
  // The others drop this node when its entry expires.
  sub_.stop();
  cmd_.stop();
}

void RedisCluster::tick() {
  if (stopped_) return;
  // Renews about three times per TTL, bounded to 100..1000 ms. A 3000 ms TTL gives 1000 ms, 150 ms
  // gives 100 ms, and 15000 ms is capped at 1000 ms.
  auto interval = std::clamp(ttl_ / 3, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
  std::int64_t t = now();
  if (cmd_.connected()) {
    // Each renewal pushes this node's score and its hash expiry one TTL ahead; the replies are not
    // awaited.
    cmd_.command({"ZADD", kNodes, std::to_string(t + ttl_.count()), std::to_string(node_)});
    cmd_.command({"PEXPIRE", presenceKey(node_), std::to_string(ttl_.count())});
    // Any node sweeps from the set the entries that expired more than a minute ago.
    cmd_.command({"ZREMRANGEBYSCORE", kNodes, "-inf", std::to_string(t - 60000)});
    readLiveNodes();
  }
  // Nodes that stopped renewing, or that we cannot hear while Redis is away, are gone.
  std::vector<std::uint32_t> expired;
  // Expired nodes are collected first because lose erases from expires_, which would break this
  // loop. Without a connection the expiries stop advancing, so every other node is lost once its
  // last known expiry passes.
  for (auto& [node, at] : expires_) {
    if (at < t) expired.push_back(node);
  }
  for (auto node : expired) lose(node);
  timer_.expires_after(interval);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) tick();
  });
}

// Publishes this node's whole presence again: after a restart Redis has forgotten it.
void RedisCluster::announce() {
  std::int64_t t = now();
  cmd_.command({"ZADD", kNodes, std::to_string(t + ttl_.count()), std::to_string(node_)});
  std::string key = presenceKey(node_);
  // The hash is rebuilt from scratch so stale users disappear. Commands on one connection run in
  // order, so the DEL lands before the HSETs and the sync notice after them.
  cmd_.command({"DEL", key});
  auto all = hub_.localPresence();
  // Users are written in HSET batches of 500: 1200 users become three commands with 500, 500 and
  // 200 pairs. With no users, only the DEL takes effect and PEXPIRE finds no key.
  for (std::size_t i = 0; i < all.size(); i += 500) {
    std::vector<std::string> args{"HSET", key};
    for (std::size_t j = i; j < std::min(all.size(), i + 500); ++j) {
      args.push_back(std::to_string(all[j].first));
      args.push_back(std::to_string(all[j].second));
    }
    cmd_.command(args);
  }
  cmd_.command({"PEXPIRE", key, std::to_string(ttl_.count())});
  // Receivers read the whole hash again on "sync".
  cmd_.command({"PUBLISH", kPresenceChannel, std::to_string(node_) + " sync"});
}

void RedisCluster::readLiveNodes() {
  // Asks only for nodes whose score has not yet passed now(). WITHSCORES makes the reply a flat
  // list of member and score pairs, such as "4", "5000", "9", "4800".
  cmd_.command({"ZRANGEBYSCORE", kNodes, std::to_string(now()), "+inf", "WITHSCORES"},
               [this](const RedisReply* r) {
                 if (!r || r->type != RedisReply::Type::Array) return;
                 for (std::size_t i = 0; i + 1 < r->elements.size(); i += 2) {
                   std::uint32_t node = 0;
                   double expiry = 0;
                   // Unparsable node ids and this node itself are skipped. Scores arrive as text
                   // and are truncated to an integer.
                   if (!number(r->elements[i].str, node) || node == node_) continue;
                   try {
                     expiry = std::stod(r->elements[i + 1].str);
                   } catch (const std::exception&) {
                     continue;
                   }
                   alive(node, static_cast<std::int64_t>(expiry));
                 }
               });
}

void RedisCluster::alive(std::uint32_t node, std::int64_t expiry) {
  // A known node's expiry only moves forward, so an older read cannot shorten it. Only a node seen
  // for the first time is logged and read in full.
  auto [it, fresh] = expires_.emplace(node, expiry);
  if (!fresh) {
    it->second = std::max(it->second, expiry);
    return;
  }
  log_.line("cluster: node " + std::to_string(node) + " joined");
  snapshot(node);
}

void RedisCluster::snapshot(std::uint32_t node) {
  cmd_.command({"HGETALL", presenceKey(node)}, [this, node](const RedisReply* r) {
    // A reply for a node lost in the meantime is dropped, so users_ gains no entry for it.
    if (!r || r->type != RedisReply::Type::Array || !expires_.count(node)) return;
    auto& users = users_[node];
    // The hash replaces the whole copy for that node; zero or unparsable counts are left out.
    users.clear();
    for (std::size_t i = 0; i + 1 < r->elements.size(); i += 2) {
      std::int64_t user = 0;
      std::uint32_t count = 0;
      if (number(r->elements[i].str, user) && number(r->elements[i + 1].str, count) && count > 0) {
        users[user] = count;
      }
    }
  });
}

void RedisCluster::lose(std::uint32_t node) {
  expires_.erase(node);
  users_.erase(node);
  log_.line("cluster: node " + std::to_string(node) + " is gone");
  // A failure in the hub is logged so tick and the rest of the cluster keep running.
  try {
    hub_.nodeLost(node);
  } catch (const std::exception& e) {
    log_.line(std::string("cluster: error forgetting a node: ") + e.what());
  }
}

// Answers from the local copy only. A user missing from the copy may still be online, which
// whereIs checks in Redis.
std::vector<std::uint32_t> RedisCluster::nodesOf(std::int64_t userId) const {
  std::vector<std::uint32_t> out;
  for (auto& [node, users] : users_) {
    if (users.count(userId) && expires_.count(node)) out.push_back(node);
  }
  return out;
}

void RedisCluster::ask(std::vector<std::string> args, std::chrono::milliseconds within,
                       std::function<void(const RedisReply*)> done) {
  // Shared by the reply callback and the timer; finished lets only the first of the two call done.
  struct Pending {
    explicit Pending(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    std::function<void(const RedisReply*)> done;
    boost::asio::steady_timer timer;
    bool finished = false;
  };
  auto pending = std::make_shared<Pending>(executor_);
  pending->done = std::move(done);
  auto finish = [this, pending](const RedisReply* reply) {
    if (pending->finished) return;
    pending->finished = true;
    pending->timer.cancel();
    // Outside hiredis' call stack, as any other event: the caller may send commands again.
    std::optional<RedisReply> copy;
    // The RedisReply from onReply lives only during that call, so it is copied into the posted
    // task.
    if (reply) copy = *reply;
    boost::asio::post(executor_, [pending, copy = std::move(copy)] {
      auto fn = std::move(pending->done);
      fn(copy ? &*copy : nullptr);
    });
  };
  // Without a connection, done still runs, posted, with nullptr.
  if (!cmd_.command(args, finish)) return finish(nullptr);
  pending->timer.expires_after(within);
  // If a reply comes first, cancelling the timer makes this handler see an error and do nothing. A
  // reply that arrives after the timeout finds finished set and is ignored.
  pending->timer.async_wait([finish](boost::system::error_code ec) {
    if (!ec) finish(nullptr);
  });
}

void RedisCluster::whereIs(std::int64_t userId, std::function<void(std::vector<std::uint32_t>)> done) {
  // Looks the user up in Redis itself, not in the local copy. On timeout or without a connection,
  // done gets an empty list, and this node is never included.
  ask({"EVAL", kWhereIsScript, "1", kNodes, std::to_string(now()), std::to_string(userId)}, kWhereIsWait,
      [this, done = std::move(done)](const RedisReply* r) {
        std::vector<std::uint32_t> nodes;
        if (r && r->type == RedisReply::Type::Array) {
          for (const auto& e : r->elements) {
            std::uint32_t node = 0;
            if (number(e.str, node) && node != node_) nodes.push_back(node);
          }
        }
        done(std::move(nodes));
      });
}

void RedisCluster::presence(std::int64_t userId, std::size_t localConnections, std::function<void(bool)> done) {
  std::string key = presenceKey(node_);
  std::string user = std::to_string(userId);
  // A count of zero removes the user from this node's hash.
  std::vector<std::string> write = localConnections > 0
                                       ? std::vector<std::string>{"HSET", key, user, std::to_string(localConnections)}
                                       : std::vector<std::string>{"HDEL", key, user};
  // With done, the caller learns whether the write was acknowledged in time: true only for a
  // non-error reply within kPresenceWait.
  if (done) {
    ask(std::move(write), kPresenceWait,
        [done = std::move(done)](const RedisReply* r) { done(r && r->type != RedisReply::Type::Error); });
  } else {
    cmd_.command(write);
  }
  // The notice is published whether or not the write succeeded; for example, "3 42 2" means node
  // 3, user 42, two connections.
  cmd_.command({"PUBLISH", kPresenceChannel,
                std::to_string(node_) + " " + user + " " + std::to_string(localConnections)});
}

void RedisCluster::publish(std::uint32_t node, const std::string& payload) {
  cmd_.command({"PUBLISH", nodeChannel(node), payload});
}

void RedisCluster::toUser(std::uint32_t node, std::int64_t userId, const std::string& text, std::uint64_t exceptLink,
                          std::string_view sessionId) {
  // except and sid are handed unchanged to remoteToUser on the receiving node.
  Json e{{"k", "user"}, {"from", node_}, {"user", userId}, {"except", exceptLink}, {"sid", sessionId}, {"text", text}};
  publish(node, dumpJson(e));
}

void RedisCluster::toLink(std::uint64_t linkId, const std::string& text) {
  Json e{{"k", "link"}, {"link", linkId}, {"text", text}};
  // The target node is the one nodeOf returns for the link id.
  publish(nodeOf(linkId), dumpJson(e));
}

void RedisCluster::closeLink(std::uint64_t linkId) {
  Json e{{"k", "close"}, {"link", linkId}};
  publish(nodeOf(linkId), dumpJson(e));
}

void RedisCluster::dropEverywhere(std::int64_t userId) {
  Json e{{"k", "drop"}, {"from", node_}, {"user", userId}};
  // Sent on the shared channel, which this node also hears; the from field lets onEnvelope ignore
  // this node's own echo.
  cmd_.command({"PUBLISH", kAllChannel, dumpJson(e)});
}

void RedisCluster::revokeEverywhere(const std::vector<std::string>& tokenHashes) {
  Json e{{"k", "revoke"}, {"from", node_}, {"hashes", tokenHashes}};
  cmd_.command({"PUBLISH", kAllChannel, dumpJson(e)});
}

void RedisCluster::forward(std::uint32_t node, std::uint64_t linkId, std::int64_t userId, const std::string& username,
                           std::string_view text) {
  Json e{{"k", "fwd"}, {"link", linkId}, {"user", userId}, {"name", username}, {"text", text}};
  publish(node, dumpJson(e));
}

void RedisCluster::departed(std::uint32_t node, std::uint64_t linkId, std::int64_t userId) {
  Json e{{"k", "gone"}, {"link", linkId}, {"user", userId}};
  publish(node, dumpJson(e));
}

void RedisCluster::callEnded(std::uint32_t node, std::string_view sessionId) {
  Json e{{"k", "ended"}, {"sid", sessionId}};
  publish(node, dumpJson(e));
}

void RedisCluster::onMessage(std::string_view channel, std::string_view payload) {
  // Every other channel carries JSON envelopes.
  if (channel != kPresenceChannel) return onEnvelope(payload);
  // "<node> <user> <count>" or "<node> sync"
  auto a = payload.find(' ');
  if (a == std::string_view::npos) return;
  std::uint32_t node = 0;
  // This node's own presence messages come back through its subscription and are skipped.
  if (!number(payload.substr(0, a), node) || node == node_) return;
  std::string_view rest = payload.substr(a + 1);
  // It just spoke, so it is alive; a node seen for the first time is read in full.
  bool known = expires_.count(node) > 0;
  // A node seen for the first time gets a provisional expiry one TTL ahead and is read in full by
  // alive. That is why "sync" triggers a snapshot only for a node that was already known.
  if (!known) alive(node, now() + ttl_.count());
  if (rest == "sync") {
    if (known) snapshot(node);
    return;
  }
  auto b = rest.find(' ');
  std::int64_t user = 0;
  std::uint32_t count = 0;
  // For example, "7 42 0" removes user 42 from node 7's copy and "7 42 3" sets its count to 3;
  // anything malformed is ignored.
  if (b == std::string_view::npos || !number(rest.substr(0, b), user) || !number(rest.substr(b + 1), count)) return;
  auto& users = users_[node];
  if (count == 0) {
    users.erase(user);
  } else {
    users[user] = count;
  }
}

void RedisCluster::onEnvelope(std::string_view payload) {
  // Parses without exceptions: malformed JSON becomes a discarded value, which is_object rejects.
  Json e = Json::parse(payload, nullptr, false);
  if (!e.is_object()) return;
  // at throws on a missing field and get throws on a wrong type; either way the error is logged
  // and the envelope dropped. Unknown kinds are ignored.
  try {
    std::string kind = e.value("k", "");
    if (kind == "link") {
      hub_.remoteToLink(e.at("link").get<std::uint64_t>(), e.at("text").get<std::string>());
    } else if (kind == "fwd") {
      hub_.remoteReceived(e.at("link").get<std::uint64_t>(), e.at("user").get<std::int64_t>(),
                          e.at("name").get<std::string>(), e.at("text").get<std::string>());
    } else if (kind == "user") {
      hub_.remoteToUser(e.at("from").get<std::uint32_t>(), e.at("user").get<std::int64_t>(),
                        e.at("text").get<std::string>(), e.at("except").get<std::uint64_t>(),
                        e.at("sid").get<std::string>());
    } else if (kind == "gone") {
      hub_.remoteDeparted(e.at("link").get<std::uint64_t>(), e.at("user").get<std::int64_t>());
    } else if (kind == "close") {
      hub_.remoteClose(e.at("link").get<std::uint64_t>());
    } else if (kind == "drop") {
      // An envelope without a from field counts as coming from node 0.
      if (e.value("from", std::uint32_t{0}) != node_) hub_.remoteDropUser(e.at("user").get<std::int64_t>());
    } else if (kind == "revoke") {
      if (e.value("from", std::uint32_t{0}) != node_) hub_.remoteRevoke(e.at("hashes").get<std::vector<std::string>>());
    } else if (kind == "ended") {
      hub_.remoteCallEnded(e.at("sid").get<std::string>());
    }
  } catch (const std::exception& ex) {
    log_.line(std::string("cluster: error handling a message from another node: ") + ex.what());
  }
}

}  // namespace tavrello::server
