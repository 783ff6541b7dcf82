/*
 * Handles the signaling traffic of client connections: registration against login tokens in the
 * store, placing and answering calls, and relaying WebRTC messages between the two parties of a
 * call this node referees. Frames enter through received(), pass the per-connection rate limit,
 * wait in a queue while the connection is busy, then go through process() and dispatch() to a
 * handler. Store work goes through afterStore(); its continuation looks the connection up again by
 * id, since it may have closed meanwhile, and resume() then replays what the connection said while
 * it waited. The maps conns_, byUser_, calls_, ended_, routes_, droppedAt_ and retries_ are the
 * shared state, and the remote* methods feed in what other nodes send. sweep() must be called
 * periodically: it is the only place where timeouts, expiries and history retries happen.
 */
#include "signaling/hub.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/metrics.h"
#include "core/work_keys.h"
#include "signaling/cluster.h"
#include "store/store.h"
#include "store/tokens.h"
#include "util/crypto.h"
#include "util/text.h"

namespace tavrello::server {

// Per-connection state, owned by conns_ and keyed by the link's id. The same struct serves local
// connections and connections of other nodes that spoke here about a call refereed here.
struct Hub::Conn {
  std::shared_ptr<Link> link;
  std::int64_t userId = 0;  // 0 until "register" succeeds
  std::string username;
  // Token bucket read and refilled by allow(); it starts full at settings_.burst and never rises
  // above it.
  double tokens = 0;
  std::int64_t refilledAt = 0;
  // Time of the last "Too many messages" error, so a flood draws at most one such error per
  // second.
  std::int64_t lastLimitNotice = 0;
  // Set on every frame, even one the rate limit drops; sweep() closes the connection once
  // settings_.idleTimeout has passed since it.
  std::int64_t lastHeard = 0;
  std::int64_t unregisteredSince = 0;  // opened, or stopped speaking for its user
  // The registration's token: the first 64 bits of its SHA-256, enough to tell logins apart
  // (0: none). Kept small, as everything an idle connection holds.
  std::uint64_t token = 0;
  bool refused = false;  // failed registration: closing, everything else ignored
  bool remote = false;   // a connection on another node that spoke about a call refereed here
  bool busy = false;     // waiting for the store or the shared engine; what it says meanwhile waits
  // What it said while busy; allocated only then.
  std::unique_ptr<std::deque<std::string>> waiting;
};

// Result of a registration lookup. user stays empty when the token is not live, and also when the
// account is unconfirmed or its name does not match the one the client sent.
struct Hub::Lookup {
  std::optional<User> user;
  std::string error;  // the store failed
};

// Callee looked up by name, plus the caller's avatar, fetched together in one store work item.
struct Hub::CallLookup {
  std::optional<User> callee;
  std::string callerAvatar;
  std::string error;
};

// A call refereed by this node, kept in calls_ under its session id. It stays Ringing until the
// callee accepts, stays Accepted until a "call-established" is relayed, and sweep() expires each
// state by its own limit. callerLink is the connection that placed the call; calleeLink is bound
// only when the callee accepts.
struct Hub::Call {
  enum class State { Ringing, Accepted, Established };
  std::string id;
  std::int64_t callerId = 0;
  std::string callerName, callerAvatar;
  std::uint64_t callerLink = 0;
  std::int64_t calleeId = 0;
  std::string calleeName, calleeAvatar;
  std::uint64_t calleeLink = 0;  // the connection that answered
  State state = State::Ringing;
  std::int64_t startedAt = 0;
  // Measured from here: the setup timeout of an accepted call and the 24-hour cap of an
  // established one.
  std::int64_t acceptedAt = 0;
  // Filled from sendToUser's return value; endCall() sends callEnded to each of these nodes.
  std::vector<std::uint32_t> nodes;  // other nodes that were told about the call
};

// A recently ended call: late messages from its parties are dropped quietly instead of
// being answered with an error that would disturb the next call.
struct Hub::Ended {
  // Entries made by remoteCallEnded leave callerId at 0, so only the local party's id is set on
  // them.
  std::int64_t callerId = 0;
  std::int64_t calleeId = 0;
  std::int64_t endedAt = 0;
};

namespace {

// 10 * 60 * 1000 = 600,000 ms; sweep() erases ended_ entries older than this.
constexpr std::int64_t kEndedMemoryMs = 10 * 60 * 1000;
// 24 * 60 * 60 * 1000 = 86,400,000 ms. It caps established calls counted from acceptance, and also
// routes_ entries that have gone unused that long.
constexpr std::int64_t kEstablishedMaxMs = 24LL * 60 * 60 * 1000;
// Counts only the caller's calls that are still Ringing; accepted or established calls do not
// count toward it.
constexpr std::size_t kMaxCallsPerCaller = 8;
// Messages a connection may send while it waits for the store; the rate limit bounds them too.
constexpr std::size_t kMaxWaiting = 256;
// How long a deleted account's registrations under way are refused.
constexpr std::int64_t kDroppedMemoryMs = 5 * 60 * 1000;
// A history entry the store refused is tried again this often, this many times.
constexpr std::int64_t kRetryMs = 2000;
// Attempt 0 is the first write; on failure attempts 1 to 14 follow, so an entry is written at most
// 15 times. Each retry waits at least 2 s and runs at the first sweep() after that, so the last
// one comes roughly 28 s or more after the first failure.
constexpr int kRetries = 15;

// A token hash (hex) as a connection keeps it.
std::uint64_t tokenTag(std::string_view hexHash) {
  // Only the first 16 hex digits are parsed, and 16 digits fill exactly 64 bits, so no overflow
  // can occur. If the text does not begin with a hex digit, tag stays 0, the value meaning "none".
  std::uint64_t tag = 0;
  std::from_chars(hexHash.data(), hexHash.data() + std::min<std::size_t>(16, hexHash.size()), tag, 16);
  return tag;
}

// Returns an empty string for a missing key or a non-string value, so callers treat "" as absent;
// a numeric sessionId, for example, reads as "".
std::string str(const nlohmann::ordered_json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Messages that name a call by sessionId. These are the ones forwarded to a remote referee, and
// the only types a remote connection may have dispatched here.
bool callScoped(const std::string& type) {
  return type == "accept-call" || type == "decline-call" || type == "busy" || type == "cancel-call" ||
         type == "webrtc-offer" || type == "webrtc-answer" || type == "ice-candidate" ||
         type == "call-established" || type == "hangup";
}

// A connection on another node, reached through the cluster.
class RemoteLink final : public Link {
 public:
  // The address text is the node number taken from the id's high bits: the id (3 << 40) | 7 gives
  // "node 3".
  RemoteLink(std::uint64_t id, Cluster& cluster)
      : Link(id, "node " + std::to_string(Cluster::nodeOf(id))), cluster_(cluster) {}
  void send(std::string text) override { cluster_.toLink(id(), text); }
  void close() override { cluster_.closeLink(id()); }

 private:
  Cluster& cluster_;
};

bool validSessionId(std::string_view id) {
  // Accepts 1 to 64 characters from [0-9a-zA-Z_-]: "abc-12" passes, while "" and "a b" fail.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

}  // namespace

Hub::Hub(Store& store, Logger& log, Clock clock, HubSettings settings)
    : store_(store), log_(log), clock_(std::move(clock)), settings_(settings) {}

Hub::~Hub() = default;

template <class Work, class Then>
void Hub::afterStore(std::uint64_t key, Work work, Then then) {
  using Result = decltype(work());
  struct Outcome {
    std::optional<Result> value;
    std::string error;
  };
  // The outcome is shared because the two steps run at different times, possibly on different
  // threads, and each lambda holds its own copy of the pointer.
  auto outcome = std::make_shared<Outcome>();
  auto run = [outcome, work = std::move(work)]() mutable {
    try {
      outcome->value.emplace(work());
    } catch (const std::exception& e) {
      outcome->error = e.what();
      if (outcome->error.empty()) outcome->error = "store failure";
    }
  };
  auto next = [this, outcome, then = std::move(then)]() mutable {
    try {
      then(std::move(outcome->value), outcome->error);
    } catch (const std::exception& e) {
      log_.line(std::string("signaling: error after a store call: ") + e.what());
    }
  };
  if (work_) {
    work_->run(key, std::move(run), std::move(next));
  } else {
    run();
    next();
  }
}

// Open is not enough: a connection that said "close" (or registered as someone else) no
// longer speaks for the party, and a call held only by such connections is over.
bool Hub::linkAlive(std::uint64_t linkId, std::int64_t userId) const {
  auto it = conns_.find(linkId);
  return linkId != 0 && it != conns_.end() && it->second->userId == userId;
}

void Hub::send(std::uint64_t linkId, const Json& msg) {
  // Unknown ids are skipped quietly. Invalid UTF-8 in strings is replaced instead of making dump
  // throw.
  auto it = conns_.find(linkId);
  if (it == conns_.end()) return;
  it->second->link->send(msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Hub::sendError(std::uint64_t linkId, std::string_view message, std::string_view sessionId) {
  if (settings_.metrics) settings_.metrics->signalingErrors.inc();
  Json msg{{"type", "error"}, {"message", message}};
  if (!sessionId.empty()) msg["sessionId"] = sessionId;
  send(linkId, msg);
}

std::vector<std::uint32_t> Hub::sendToUser(std::int64_t userId, const Json& msg, std::uint64_t exceptLink,
                                           const std::vector<std::uint32_t>& alsoNodes) {
  if (auto it = byUser_.find(userId); it != byUser_.end()) {
    std::vector<std::uint64_t> targets(it->second.begin(), it->second.end());
    for (auto id : targets) {
      if (id != exceptLink) send(id, msg);
    }
  }
  if (!cluster_) return {};
  auto nodes = cluster_->nodesOf(userId);
  for (auto node : alsoNodes) {
    if (node != cluster_->nodeId() && std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
  }
  if (!nodes.empty()) {
    std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string sessionId = str(msg, "sessionId");
    for (auto node : nodes) cluster_->toUser(node, userId, text, exceptLink, sessionId);
  }
  return nodes;
}

// Checks only this node's map and the cluster copy, never the shared engine, so a log-in elsewhere
// that the copy has not heard of yet reads as offline.
bool Hub::onlineAnywhere(std::int64_t userId) const {
  if (auto it = byUser_.find(userId); it != byUser_.end() && !it->second.empty()) return true;
  return cluster_ && !cluster_->nodesOf(userId).empty();
}

// Sends raw text, not JSON, with no exception. done receives whether any local connection or node
// was addressed, and it may run later, from whereIs.
void Hub::deliver(std::int64_t userId, const std::string& text, std::function<void(bool)> done) {
  // To this node's connections of the user and the nodes named; true when any was there.
  auto sendAll = [this, userId](const std::string& text, const std::vector<std::uint32_t>& nodes) {
    bool sent = false;
    if (auto it = byUser_.find(userId); it != byUser_.end()) {
      // at() relies on byUser_ holding only ids that are still in conns_.
      for (auto id : it->second) conns_.at(id)->link->send(text);
      sent = !it->second.empty();
    }
    for (auto node : nodes) {
      if (node == cluster_->nodeId()) continue;
      cluster_->toUser(node, userId, text, 0, {});
      sent = true;
    }
    if (sent && settings_.metrics) settings_.metrics->messagesRelayed.inc();
    return sent;
  };
  // With no cluster, the node list is empty, so sendAll never touches cluster_.
  if (!cluster_) return done(sendAll(text, {}));
  if (onlineAnywhere(userId)) return done(sendAll(text, cluster_->nodesOf(userId)));
  // Not in this node's copy: a log-in elsewhere that the copy has not heard of yet is still a
  // user online, and the shared engine knows it.
  cluster_->whereIs(userId, [sendAll, text, done = std::move(done)](std::vector<std::uint32_t> nodes) {
    done(sendAll(text, nodes));
  });
}

// A new connection starts with a full burst of tokens and its idle and login clocks both set to
// now; it is registered only after "register".
void Hub::opened(std::shared_ptr<Link> link) {
  auto conn = std::make_unique<Conn>();
  conn->link = std::move(link);
  conn->tokens = settings_.burst;
  conn->refilledAt = clock_();
  conn->lastHeard = conn->refilledAt;
  conn->unregisteredSince = conn->refilledAt;
  auto id = conn->link->id();
  conns_.emplace(id, std::move(conn));
  send(id, Json{{"type", "connected"}});
}

void Hub::closed(Link& link) {
  // depart runs while the Conn still exists, so calls and presence see the departure before the
  // entry is erased.
  auto it = conns_.find(link.id());
  if (it == conns_.end()) return;
  depart(*it->second);
  conns_.erase(it);
}

void Hub::forgetAll() {
  // Drops all state with no messages, no closing and no cluster notices. The registered-user gauge
  // is lowered by the number of users. ended_, droppedAt_ and retries_ are kept.
  if (settings_.metrics) settings_.metrics->registeredUsers.sub(static_cast<std::int64_t>(byUser_.size()));
  byUser_.clear();
  calls_.clear();
  conns_.clear();
  routes_.clear();
}

void Hub::closeAll() {
  // A remote connection belongs to its own node, which closes it when that node drains.
  for (auto& [id, conn] : conns_) {
    // Only closes links; entries stay in conns_ until they are removed in the usual way.
    if (!conn->remote) conn->link->close();
  }
}

void Hub::disconnectUser(std::int64_t userId) {
  // Every node, not only those this one knows the user on: a log-in elsewhere may not have
  // reached this node's copy yet.
  if (cluster_) cluster_->dropEverywhere(userId);
  dropped(userId);
}

// The drop time lets registered() refuse a registration that started before it and finishes after.
// For example, with a drop at t=1000, a registration started at 900 is refused.
void Hub::dropped(std::int64_t userId) {
  droppedAt_[userId] = clock_();
  dropLocal(userId);
}

void Hub::dropLocal(std::int64_t userId) {
  auto it = byUser_.find(userId);
  if (it == byUser_.end()) return;
  // The ids are copied because depart erases each one from this same set.
  std::vector<std::uint64_t> ids(it->second.begin(), it->second.end());
  for (auto id : ids) {
    auto& conn = *conns_.at(id);
    depart(conn);
    conn.refused = true;
    conn.link->close();
  }
}

void Hub::revokeTokens(const std::vector<std::string>& hashes) {
  // An empty list does nothing, not even a cluster message.
  if (hashes.empty()) return;
  if (cluster_) cluster_->revokeEverywhere(hashes);
  remoteRevoke(hashes);
}

void Hub::remoteRevoke(const std::vector<std::string>& hashes) {
  // Matching compares 64-bit tags: a connection is closed when its token hash's first 16 hex
  // digits equal those of a revoked hash. Remote entries are skipped; their own node closes them.
  std::set<std::uint64_t> gone;
  for (const auto& h : hashes) gone.insert(tokenTag(h));
  std::vector<std::uint64_t> ids;
  for (auto& [id, conn] : conns_) {
    if (!conn->remote && conn->userId != 0 && gone.count(conn->token)) ids.push_back(id);
  }
  for (auto id : ids) {
    auto& conn = *conns_.at(id);
    log_.line("signaling: closing a connection of " + conn.username + ": its login ended");
    depart(conn);
    conn.refused = true;
    conn.link->close();
  }
}

bool Hub::allow(Conn& conn) {
  std::int64_t now = clock_();
  double elapsed = std::max<std::int64_t>(0, now - conn.refilledAt) / 1000.0;
  conn.refilledAt = now;
  conn.tokens = std::min(settings_.burst, conn.tokens + elapsed * settings_.messagesPerSecond);
  if (conn.tokens >= 1) {
    conn.tokens -= 1;
    return true;
  }
  // One notice a second at most, so a flood does not turn into a flood back.
  if (now - conn.lastLimitNotice >= 1000) {
    conn.lastLimitNotice = now;
    sendError(conn.link->id(), "Too many messages");
  }
  return false;
}

// A refused connection is ignored entirely. Messages that arrive while busy still spend rate
// tokens.
void Hub::received(Link& link, std::string_view text) {
  auto it = conns_.find(link.id());
  if (it == conns_.end()) return;
  Conn& conn = *it->second;
  // Any frame, even one the rate limit drops, shows the peer is alive.
  conn.lastHeard = clock_();
  if (conn.refused || !allow(conn)) return;
  if (conn.busy) {
    if (!conn.waiting) conn.waiting = std::make_unique<std::deque<std::string>>();
    // Past kMaxWaiting queued messages, the extra ones are dropped without any reply.
    if (conn.waiting->size() < kMaxWaiting) conn.waiting->emplace_back(text);
    return;
  }
  process(conn, text);
}

void Hub::process(Conn& conn, std::string_view text) {
  // Parsing with exceptions disabled yields a discarded value for bad JSON instead of throwing.
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    sendError(conn.link->id(), "Malformed message");
    return;
  }
  std::string type = str(msg, "type");
  if (type.empty()) {
    sendError(conn.link->id(), "Missing message type");
    return;
  }
  dispatch(conn, type, msg, text);
}

// Clears busy and replays the queued messages in order. It stops when the connection is gone or
// refused, when the queue is empty, or when a replayed message has made the connection busy again.
// Every continuation that set busy ends here, the failure paths included; refuse() drops the queue
// instead.
void Hub::resume(std::uint64_t linkId) {
  // Bounded: each round takes one waiting message, and none are added meanwhile.
  for (std::size_t round = 0; round <= kMaxWaiting; ++round) {
    auto it = conns_.find(linkId);
    if (it == conns_.end()) return;
    Conn& conn = *it->second;
    // busy is cleared before each replay, so process() handles the message directly and does not
    // queue it again.
    conn.busy = false;
    if (conn.refused || !conn.waiting || conn.waiting->empty()) {
      conn.waiting.reset();
      return;
    }
    std::string text = std::move(conn.waiting->front());
    conn.waiting->pop_front();
    process(conn, text);
    // A message that waits for the store again leaves the rest waiting behind it.
    it = conns_.find(linkId);
    if (it == conns_.end() || it->second->busy) return;
  }
}

// Before registration a local connection may only register, ping or close. Remote connections may
// only send call-scoped types, and those always go to this node's own handlers as referee. An
// exception costs only this message, answered with "Server error".
void Hub::dispatch(Conn& conn, const std::string& type, const Json& msg, std::string_view text) {
  auto self = conn.link->id();
  try {
    if (!conn.remote) {
      if (type == "register") return handleRegister(conn, msg);
      if (type == "ping") {
        send(self, Json{{"type", "pong"}, {"hangTime", settings_.hangTimeSeconds}});
        return;
      }
      // The link stays open: the connection may register again, as the same user or another.
      if (type == "close") return depart(conn);
      if (conn.userId == 0) {
        sendError(self, "Not registered", str(msg, "sessionId"));
        return;
      }
      if (type == "call") return handleCall(conn, msg);
      if (cluster_ && callScoped(type)) {
        // A call refereed elsewhere: its referee answers, keeping the call's messages in one order.
        std::string sessionId = str(msg, "sessionId");
        auto route = routes_.find(sessionId);
        // A session this node referees is handled here even if a route for it is still on record.
        if (route != routes_.end() && !calls_.count(sessionId)) {
          route->second.usedAt = clock_();
          cluster_->forward(route->second.node, self, conn.userId, conn.username, text);
          return;
        }
      }
    } else if (!callScoped(type)) {
      return;
    }
    if (type == "accept-call") return handleAccept(conn, msg);
    if (type == "decline-call") return handleRefusal(conn, msg, false);
    if (type == "busy") return handleRefusal(conn, msg, true);
    if (type == "cancel-call") return handleCancel(conn, msg);
    if (type == "webrtc-offer" || type == "webrtc-answer" || type == "ice-candidate" ||
        type == "call-established" || type == "hangup") {
      return handleRelay(conn, type, msg);
    }
    sendError(self, "Unknown message type");
  } catch (const std::exception& e) {
    // A failure costs this message, never the connection or the server.
    log_.line(std::string("signaling: error handling ") + text::forLog(type) + ": " + e.what());
    sendError(self, "Server error");
  }
}

void Hub::handleRegister(Conn& conn, const Json& msg) {
  std::string username = str(msg, "username");
  std::string token = str(msg, "token");
  // An empty token or one longer than 256 characters is refused without asking the store.
  if (!text::isValidUsername(username) || token.empty() || token.size() > 256) {
    log_.line("signaling: registration refused for " + text::forLog(username, 16) + " from " +
              conn.link->address());
    return refuse(conn, "Not authorized");
  }
  const std::string hash = crypto::sha256Hex(token);
  const std::int64_t startedAt = clock_();
  const auto id = conn.link->id();
  // busy holds the connection's further messages until presence is shared, or until the
  // registration fails.
  conn.busy = true;
  afterStore(
      linkWorkKey(id),
      [this, hash, username, startedAt] {
        Lookup found;
        if (auto row = liveToken(store_, hash, startedAt, settings_.tokenLifetime)) {
          found.user = store_.userById(row->userId);
          // The account must be confirmed, and its name must match the one sent, ignoring case.
          if (found.user && (!found.user->confirmed || !text::equalsIgnoreCase(found.user->username, username))) {
            found.user.reset();
          }
        }
        return found;
      },
      [this, id, startedAt, hash, username](std::optional<Lookup> found, const std::string& error) {
        if (!error.empty()) {
          auto it = conns_.find(id);
          if (it == conns_.end()) return;
          log_.line("signaling: registration of " + text::forLog(username, 16) + " failed: " + error);
          refuse(*it->second, "Server error");
          return;
        }
        // With an empty error, afterStore has filled the value, so *found is set.
        registered(id, startedAt, hash, std::move(*found));
      });
}

// The store has answered a registration.
void Hub::registered(std::uint64_t linkId, std::int64_t startedAt, const std::string& tokenHash, Lookup found) {
  auto it = conns_.find(linkId);
  if (it == conns_.end()) return;
  Conn& conn = *it->second;
  // A connection refused while the lookup ran is already closing.
  if (conn.refused) return;
  // An account deleted while its token was being looked up is gone all the same.
  if (found.user) {
    auto d = droppedAt_.find(found.user->id);
    if (d != droppedAt_.end() && d->second >= startedAt) found.user.reset();
  }
  if (!found.user) {
    log_.line("signaling: registration refused from " + conn.link->address());
    return refuse(conn, "Not authorized");
  }
  const User& user = *found.user;
  // Registering as a different user first departs the old one; registering again as the same user
  // only refreshes the token tag.
  if (conn.userId != 0 && conn.userId != user.id) depart(conn);
  conn.userId = user.id;
  conn.username = user.username;
  conn.token = tokenTag(tokenHash);
  auto& links = byUser_[user.id];
  // The gauge counts users with at least one local connection, so it rises only when the first
  // connection is added.
  if (links.empty() && settings_.metrics) settings_.metrics->registeredUsers.add();
  links.insert(linkId);
  if (!cluster_) return presenceWritten(linkId, user.id, true);
  // "registered" only once every node can find the user: a call placed elsewhere the moment it
  // arrives must ring here.
  const std::int64_t userId = user.id;
  // The count passed is this node's connections of the user, the new one included.
  cluster_->presence(userId, links.size(),
                     [this, linkId, userId](bool written) { presenceWritten(linkId, userId, written); });
}

void Hub::presenceWritten(std::uint64_t linkId, std::int64_t userId, bool written) {
  auto it = conns_.find(linkId);
  if (it == conns_.end()) return;
  Conn& conn = *it->second;
  if (conn.refused) return;
  // The replay runs under the connection's current state, in which it speaks for no one or for
  // another user.
  if (conn.userId != userId) return resume(linkId);  // it said "close" or was dropped meanwhile
  if (!written) {
    log_.line("signaling: registration of " + conn.username + " failed: presence not shared in time");
    // refuse() drops the queued messages, so resume() is not called on this path.
    return refuse(conn, "Server error");
  }
  auto links = byUser_.count(userId) ? byUser_.at(userId).size() : 0;
  log_.line("signaling: " + conn.username + " registered (" + std::to_string(links) + " connection" +
            (links == 1 ? "" : "s") + ")");
  send(linkId, Json{{"type", "registered"}, {"username", conn.username}, {"hangTime", settings_.hangTimeSeconds}});
  // The pushes are fetched only after "registered" has been sent.
  handPushes(linkId, userId);
  resume(linkId);
}

// A registration that cannot stand: the client is told, and reconnects to try again.
void Hub::refuse(Conn& conn, std::string_view message) {
  sendError(conn.link->id(), message);
  depart(conn);
  conn.refused = true;
  conn.waiting.reset();
  conn.link->close();
}

// Takes the user's queued pushes from the store. They go to the registering connection if it still
// speaks for the user, otherwise to every local connection of the user, otherwise back into the
// store stamped with the current time.
void Hub::handPushes(std::uint64_t linkId, std::int64_t userId) {
  afterStore(
      userWorkKey(userId), [this, userId] { return store_.takePushes(userId); },
      [this, linkId, userId](std::optional<std::vector<QueuedPush>> pushes, const std::string& error) {
        if (!error.empty()) {
          // They stay queued for the next registration; signaling goes on meanwhile.
          log_.line("signaling: queued pushes not taken: " + error);
          return;
        }
        // With no error, pushes holds a value.
        if (pushes->empty()) return;
        // Taken from the store, so they must reach someone: the connection that registered, or
        // another of the user's here, or back to the store for the next registration.
        std::vector<std::uint64_t> targets;
        if (linkAlive(linkId, userId)) {
          targets.push_back(linkId);
        } else if (auto it = byUser_.find(userId); it != byUser_.end()) {
          targets.assign(it->second.begin(), it->second.end());
        }
        if (!targets.empty()) {
          for (auto id : targets) {
            // Each target gets every push, in queue order.
            for (auto& push : *pushes) conns_.at(id)->link->send(push.message);
          }
          return;
        }
        auto back = std::make_shared<std::vector<QueuedPush>>(std::move(*pushes));
        const std::int64_t now = clock_();
        afterStore(
            userWorkKey(userId),
            [this, back, userId, now] {
              for (auto& push : *back) store_.queuePush(userId, push.message, now);
              return true;
            },
            [this](std::optional<bool>, const std::string& err) {
              if (!err.empty()) log_.line("signaling: queued pushes lost: " + err);
            });
      });
}

// Returns true when the id is live here or ended recently. The same caller repeating a live call
// gets "call-initiated" again, and gets silence for an ended one; anyone else gets "Session
// already in use". Entries from remoteCallEnded have callerId 0, so every caller gets the error
// for those.
bool Hub::sessionTaken(Conn& conn, const std::string& sessionId) {
  auto self = conn.link->id();
  if (auto it = calls_.find(sessionId); it != calls_.end()) {
    if (it->second->callerId != conn.userId) {
      sendError(self, "Session already in use", sessionId);
    } else {
      // A repeated "call" only means the caller missed our answer.
      send(self, Json{{"type", "call-initiated"},
                      {"sessionId", sessionId},
                      {"recipientUsername", it->second->calleeName}});
    }
    return true;
  }
  if (auto it = ended_.find(sessionId); it != ended_.end()) {
    if (it->second->callerId != conn.userId) sendError(self, "Session already in use", sessionId);
    return true;
  }
  return false;
}

void Hub::handleCall(Conn& conn, const Json& msg) {
  std::string sessionId = str(msg, "sessionId");
  std::string recipient = str(msg, "recipientUsername");
  auto self = conn.link->id();
  if (!validSessionId(sessionId)) return sendError(self, "Invalid sessionId");
  // This is checked again in placeCall, since the same id may have been placed while the store
  // lookup ran.
  if (sessionTaken(conn, sessionId)) return;
  // An invalid name is answered as an unknown user, without asking the store.
  if (!text::isValidUsername(recipient)) {
    send(self, Json{{"type", "user-not-registered"}, {"sessionId", sessionId}, {"recipientUsername", recipient}});
    return;
  }
  const std::int64_t callerId = conn.userId;
  conn.busy = true;
  afterStore(
      userWorkKey(callerId),
      [this, recipient, callerId] {
        CallLookup found;
        found.callee = store_.userByName(recipient);
        if (auto caller = store_.userById(callerId)) found.callerAvatar = caller->avatar;
        return found;
      },
      [this, self, callerId, sessionId, recipient](std::optional<CallLookup> found, const std::string& error) {
        if (!error.empty()) {
          log_.line("signaling: error handling call: " + error);
          if (linkAlive(self, callerId)) sendError(self, "Server error");
          return resume(self);
        }
        // An unconfirmed account is reported exactly as one that does not exist.
        if (!found->callee || !found->callee->confirmed) {
          if (linkAlive(self, callerId)) {
            send(self, Json{{"type", "user-not-registered"}, {"sessionId", sessionId}, {"recipientUsername", recipient}});
          }
          return resume(self);
        }
        placeCall(self, callerId, sessionId, std::move(*found), {}, false);
      });
}

// Runs at most twice. When the callee looks offline and there is a cluster, it asks whereIs and
// re-enters with the nodes returned and asked set to true, so it never asks twice. Every other
// exit calls resume().
void Hub::placeCall(std::uint64_t self, std::int64_t callerId, const std::string& sessionId, CallLookup found,
                    std::vector<std::uint32_t> nodes, bool asked) {
  auto it = conns_.find(self);
  if (it == conns_.end()) return;
  Conn& conn = *it->second;
  // The caller hung up its connection, or it speaks for someone else now: nothing to place.
  if (conn.userId != callerId || conn.refused) return resume(self);
  if (sessionTaken(conn, sessionId)) return resume(self);
  const User& callee = *found.callee;
  if (callee.id == callerId) {
    sendError(self, "You cannot call yourself", sessionId);
    return resume(self);
  }
  // Nodes named by whereIs count as online even when the copy shows none.
  const bool online = onlineAnywhere(callee.id) || !nodes.empty();
  if (!online && cluster_ && !asked) {
    // This node's copy may not have heard yet of a log-in elsewhere that was already answered:
    // the shared engine says whether the callee is offline.
    cluster_->whereIs(callee.id, [this, self, callerId, sessionId, found = std::move(found)](
                                     std::vector<std::uint32_t> where) mutable {
      placeCall(self, callerId, sessionId, std::move(found), std::move(where), true);
    });
    return;
  }
  if (!online) {
    send(self, Json{{"type", "recipient-offline"},
                    {"sessionId", sessionId},
                    {"recipientUsername", callee.username},
                    {"message", callee.username + " is offline"}});
    return resume(self);
  }
  // With 8 calls from this caller still ringing, a ninth is refused.
  std::size_t mine = std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) {
    return c.second->callerId == callerId && c.second->state == Call::State::Ringing;
  });
  if (mine >= kMaxCallsPerCaller) {
    sendError(self, "Too many calls", sessionId);
    return resume(self);
  }

  auto call = std::make_unique<Call>();
  call->id = sessionId;
  call->callerId = callerId;
  call->callerName = conn.username;
  call->callerAvatar = found.callerAvatar;
  call->callerLink = self;
  call->calleeId = callee.id;
  call->calleeName = callee.username;
  call->calleeAvatar = callee.avatar;
  call->startedAt = clock_();
  Json incoming{{"type", "incoming-call"}, {"sessionId", sessionId}, {"callerUsername", call->callerName}};
  if (!call->callerAvatar.empty()) incoming["callerAvatar"] = call->callerAvatar;
  // The call is stored before the callee hears of it; sessionTaken has shown that the id is free.
  auto& placed = *calls_.emplace(sessionId, std::move(call)).first->second;
  // nodes is passed along so that nodes named by whereIs are reached even when the copy lacks
  // them.
  placed.nodes = sendToUser(callee.id, incoming, 0, nodes);
  send(self, Json{{"type", "call-initiated"}, {"sessionId", sessionId}, {"recipientUsername", callee.username}});
  resume(self);
}

// Only the callee may accept, and the first accept wins and binds calleeLink. A later accept from
// another connection gets "call-already-answered"; a repeat from the same link is ignored.
void Hub::handleAccept(Conn& conn, const Json& msg) {
  std::string sessionId = str(msg, "sessionId");
  auto self = conn.link->id();
  auto it = calls_.find(sessionId);
  if (it == calls_.end()) {
    auto e = ended_.find(sessionId);
    // A callee answering a recently ended call is told it ended, not that it has no part in it.
    if (e != ended_.end() && e->second->calleeId == conn.userId) {
      return sendError(self, "The call has ended", sessionId);
    }
    return sendError(self, "Not part of this call", sessionId);
  }
  Call& call = *it->second;
  if (call.calleeId != conn.userId) return sendError(self, "Not part of this call", sessionId);
  if (call.state != Call::State::Ringing) {
    if (call.calleeLink != self) send(self, Json{{"type", "call-already-answered"}, {"sessionId", sessionId}});
    return;
  }
  call.state = Call::State::Accepted;
  call.calleeLink = self;
  call.acceptedAt = clock_();
  Json accepted{{"type", "call-accepted"},
                {"sessionId", sessionId},
                {"recipientUsername", call.calleeName},
                {"callerUsername", call.callerName}};
  if (!call.calleeAvatar.empty()) accepted["recipientAvatar"] = call.calleeAvatar;
  if (!call.callerAvatar.empty()) accepted["callerAvatar"] = call.callerAvatar;
  // The entries are queued before either side hears of the answer, so a history read that follows
  // the message (queued under the same user's key) finds them.
  record(call.callerId, call.calleeName, call.acceptedAt, true);
  record(call.calleeId, call.callerName, call.acceptedAt, true);
  send(call.callerLink, accepted);
  // The callee's other devices are told wherever they are, except the link that accepted.
  sendToUser(call.calleeId, Json{{"type", "call-answered-elsewhere"}, {"sessionId", sessionId}}, self);
}

// Only the callee may refuse, and only while the call rings; busy chooses "target-busy" over
// "call-rejected". A refusal of a recently ended call by its callee is dropped quietly.
void Hub::handleRefusal(Conn& conn, const Json& msg, bool busy) {
  std::string sessionId = str(msg, "sessionId");
  auto self = conn.link->id();
  auto it = calls_.find(sessionId);
  if (it == calls_.end()) {
    auto e = ended_.find(sessionId);
    if (e == ended_.end() || e->second->calleeId != conn.userId) {
      sendError(self, "Not part of this call", sessionId);
    }
    return;
  }
  Call& call = *it->second;
  if (call.calleeId != conn.userId) return sendError(self, "Not part of this call", sessionId);
  if (call.state != Call::State::Ringing) return;  // answered on another device meanwhile
  if (busy) {
    send(call.callerLink, Json{{"type", "target-busy"}, {"sessionId", sessionId}, {"targetUsername", call.calleeName}});
  } else {
    send(call.callerLink, Json{{"type", "call-rejected"}, {"sessionId", sessionId}, {"username", call.calleeName}});
  }
  // The user's other devices stop ringing.
  sendToUser(call.calleeId, Json{{"type", "call-canceled"}, {"sessionId", sessionId}}, self);
  endCall(sessionId);
}

void Hub::handleCancel(Conn& conn, const Json& msg) {
  std::string sessionId = str(msg, "sessionId");
  auto self = conn.link->id();
  auto it = calls_.find(sessionId);
  if (it == calls_.end()) return;  // already over: a late or repeated cancel is harmless
  Call& call = *it->second;
  // The check is on the user, so any of the caller's connections may cancel.
  if (call.callerId != conn.userId) return sendError(self, "Not part of this call", sessionId);
  Json canceled{{"type", "call-canceled"}, {"sessionId", sessionId}};
  // A ringing call is logged as missed and stops ringing on every callee device; an answered one
  // is told only on the link that accepted.
  if (call.state == Call::State::Ringing) {
    recordMissed(call);
    sendToUser(call.calleeId, canceled);
  } else {
    send(call.calleeLink, canceled);
  }
  endCall(sessionId);
}

// Relays to the peer once the call is accepted. A party's messages come from its bound link;
// another of its connections is refused only while the bound one is still alive.
void Hub::handleRelay(Conn& conn, const std::string& type, const Json& msg) {
  std::string sessionId = str(msg, "sessionId");
  auto self = conn.link->id();
  auto it = calls_.find(sessionId);
  if (it == calls_.end()) {
    auto e = ended_.find(sessionId);
    bool wasParty = e != ended_.end() &&
                    (e->second->callerId == conn.userId || e->second->calleeId == conn.userId);
    if (!wasParty) sendError(self, "Not part of this call", sessionId);
    return;
  }
  Call& call = *it->second;
  bool isCaller = call.callerId == conn.userId;
  bool isCallee = call.calleeId == conn.userId;
  if (!isCaller && !isCallee) return sendError(self, "Not part of this call", sessionId);
  if (call.state == Call::State::Ringing) return sendError(self, "Call not accepted yet", sessionId);
  std::uint64_t ownLink = isCaller ? call.callerLink : call.calleeLink;
  if (ownLink != self && linkAlive(ownLink, conn.userId)) {
    return sendError(self, "The call is held on another device", sessionId);
  }

  // Offer, answer and candidate carry an object payload under these keys; "call-established" and
  // "hangup" carry none.
  const char* payloadKey = type == "webrtc-offer"    ? "offer"
                           : type == "webrtc-answer" ? "answer"
                           : type == "ice-candidate" ? "candidate"
                                                     : nullptr;
  Json out{{"type", type}, {"sessionId", sessionId}};
  if (payloadKey) {
    auto p = msg.find(payloadKey);
    if (p == msg.end() || !p->is_object()) return sendError(self, "Malformed message", sessionId);
    out[payloadKey] = *p;
  }
  const std::string& sender = isCaller ? call.callerName : call.calleeName;
  const std::string& peer = isCaller ? call.calleeName : call.callerName;
  // The names come from the call, never from the message, so a client cannot claim another
  // identity.
  out["username"] = sender;
  if (type == "webrtc-offer") out["callerUsername"] = sender;
  out["targetUsername"] = peer;

  std::uint64_t peerLink = isCaller ? call.calleeLink : call.callerLink;
  if (settings_.metrics) settings_.metrics->messagesRelayed.inc();
  // Goes to the peer's bound link if it is still alive, otherwise to all of the peer's connections
  // on every node.
  if (linkAlive(peerLink, isCaller ? call.calleeId : call.callerId)) {
    send(peerLink, out);
  } else {
    sendToUser(isCaller ? call.calleeId : call.callerId, out);  // reconnected after the link was up
  }
  // The state moves only from Accepted; a repeated "call-established" changes nothing.
  if (type == "call-established" && call.state == Call::State::Accepted) {
    call.state = Call::State::Established;
  }
  if (type == "hangup") endCall(sessionId);
}

// Undoes a registration. It removes the link from byUser_, clears userId and token, and restarts
// the login clock, but leaves the Conn in conns_. lastLink means the user has no connection here
// and none on another node in the copy.
void Hub::depart(Conn& conn) {
  if (conn.userId == 0) return;
  std::int64_t userId = conn.userId;
  auto self = conn.link->id();
  auto& links = byUser_[userId];
  links.erase(self);
  std::size_t left = links.size();
  if (left == 0) {
    byUser_.erase(userId);
    if (settings_.metrics) settings_.metrics->registeredUsers.sub();
  }
  bool lastLink = left == 0 && !(cluster_ && !cluster_->nodesOf(userId).empty());
  conn.userId = 0;
  conn.unregisteredSince = clock_();
  conn.token = 0;
  // Only local connections publish their new count and tell the referee nodes of routed calls
  // involving this user.
  if (cluster_ && !conn.remote) {
    // Presence first: the referees read it when they hear of the departure.
    cluster_->presence(userId, left, {});
    std::vector<std::uint32_t> referees;
    for (auto& [id, route] : routes_) {
      if (route.userId == userId && std::find(referees.begin(), referees.end(), route.node) == referees.end()) {
        referees.push_back(route.node);
      }
    }
    for (auto node : referees) cluster_->departed(node, self, userId);
  }

  // The ids are collected first because endCall erases from calls_.
  std::vector<std::string> ids;
  for (auto& [id, call] : calls_) {
    if (call->callerId == userId || call->calleeId == userId) ids.push_back(id);
  }
  for (auto& id : ids) {
    Call& call = *calls_.at(id);
    bool isCaller = call.callerId == userId;
    Json gone{{"type", "user-disconnected"}, {"sessionId", id}, {"username", isCaller ? call.callerName : call.calleeName}};
    switch (call.state) {
      case Call::State::Ringing:
        // A departing caller ends a ringing call only when this is the link that placed it. A
        // departing callee ends it only when the user has no device left anywhere.
        if (isCaller && call.callerLink == self) {
          recordMissed(call);
          sendToUser(call.calleeId, gone);
          sendToUser(call.calleeId, Json{{"type", "call-canceled"}, {"sessionId", id}});
          endCall(id);
        } else if (!isCaller && lastLink) {
          recordMissed(call);
          send(call.callerLink, gone);
          send(call.callerLink, Json{{"type", "recipient-offline"},
                                     {"sessionId", id},
                                     {"recipientUsername", call.calleeName},
                                     {"message", call.calleeName + " is offline"}});
          endCall(id);
        }
        break;
      case Call::State::Accepted:
        // An accepted call ends only when the departing link is the one bound to its side.
        if (self == (isCaller ? call.callerLink : call.calleeLink)) {
          send(isCaller ? call.calleeLink : call.callerLink, gone);
          endCall(id);
        }
        break;
      case Call::State::Established:
        // The data channel carries on without us; forget the call once neither side can signal.
        if (!linkAlive(call.callerLink, call.callerId) && !linkAlive(call.calleeLink, call.calleeId)) {
          endCall(id);
        }
        break;
    }
  }
  log_.line("signaling: " + conn.username + " left a connection");
}

void Hub::recordMissed(const Call& call) {
  std::int64_t now = clock_();
  // Both sides get an unanswered entry with the same timestamp.
  record(call.callerId, call.calleeName, now, false);
  record(call.calleeId, call.callerName, now, false);
}

// History is a record of the call, not a condition for it: a store that cannot write (disk
// full, read-only, database away) costs the entry, never the call or the hub's own state. The
// entry is tried again for a while: a database that stalls for seconds loses nothing.
void Hub::record(std::int64_t userId, const std::string& peer, std::int64_t when, bool answered, int attempt) {
  afterStore(
      userWorkKey(userId),
      [this, userId, peer, when, answered] {
        store_.recordCall(userId, peer, when, answered);
        return true;
      },
      [this, userId, peer, when, answered, attempt](std::optional<bool>, const std::string& error) {
        if (error.empty()) return;
        if (attempt + 1 >= kRetries) {
          log_.line("signaling: call history not written, given up: " + error);
          return;
        }
        if (attempt == 0) log_.line("signaling: call history not written yet, trying again: " + error);
        // Retries use no timer: they wait in retries_ until sweep() finds them due. Only the first
        // failure of an entry is logged before the final give-up.
        retries_.push_back(Retry{userId, peer, when, answered, attempt + 1, clock_() + kRetryMs});
      });
}

// Tells each node that was told about the call, remembers the call in ended_ for late messages,
// then erases it. A Call reference held by the caller of this method is invalid afterwards.
void Hub::endCall(const std::string& sessionId) {
  auto it = calls_.find(sessionId);
  if (it == calls_.end()) return;
  if (cluster_) {
    for (auto node : it->second->nodes) cluster_->callEnded(node, sessionId);
  }
  auto ended = std::make_unique<Ended>();
  ended->callerId = it->second->callerId;
  ended->calleeId = it->second->calleeId;
  ended->endedAt = clock_();
  ended_[sessionId] = std::move(ended);
  calls_.erase(it);
}

void Hub::sweep() {
  std::int64_t now = clock_();
  std::vector<std::uint64_t> silent, anonymous;
  for (auto& [id, conn] : conns_) {
    // A remote connection's own node watches its heartbeat.
    if (conn->refused || conn->remote) continue;
    // The idle timeout applies whether or not the connection is registered, and takes precedence.
    // The login timeout spares a connection whose registration is in progress (busy).
    if (now - conn->lastHeard >= settings_.idleTimeout.count()) {
      silent.push_back(id);
    } else if (conn->userId == 0 && !conn->busy && now - conn->unregisteredSince >= settings_.loginTimeout.count()) {
      // Pinging is not logging in: a connection must speak for a user to stay.
      anonymous.push_back(id);
    }
  }
  for (auto id : anonymous) {
    auto& conn = *conns_.at(id);
    log_.line("signaling: closing a connection that did not log in (" + conn.link->address() + ")");
    conn.refused = true;
    conn.waiting.reset();
    conn.link->close();
  }
  for (auto id : silent) {
    auto& conn = *conns_.at(id);
    log_.line("signaling: closing a silent connection" + (conn.username.empty() ? "" : " of " + conn.username));
    try {
      depart(conn);
    } catch (const std::exception& e) {
      log_.line(std::string("signaling: error closing a connection: ") + e.what());
    }
    conn.refused = true;
    conn.link->close();
  }

  std::vector<std::string> expired;
  for (auto& [id, call] : calls_) {
    switch (call->state) {
      case Call::State::Ringing:
        if (now - call->startedAt >= settings_.ringTimeout.count()) expired.push_back(id);
        break;
      case Call::State::Accepted:
        if (now - call->acceptedAt >= settings_.setupTimeout.count()) expired.push_back(id);
        break;
      case Call::State::Established:
        if (now - call->acceptedAt >= kEstablishedMaxMs) expired.push_back(id);
        break;
    }
  }
  // A ringing call that expires is logged as missed and stops ringing for the callee. Accepted or
  // established calls end with no message to the parties from here.
  for (auto& id : expired) {
    try {
      Call& call = *calls_.at(id);
      if (call.state == Call::State::Ringing) {
        recordMissed(call);
        sendToUser(call.calleeId, Json{{"type", "call-canceled"}, {"sessionId", id}});
      }
    } catch (const std::exception& e) {
      log_.line(std::string("signaling: error ending a call: ") + e.what());
    }
    endCall(id);
  }
  for (auto it = ended_.begin(); it != ended_.end();) {
    it = now - it->second->endedAt >= kEndedMemoryMs ? ended_.erase(it) : std::next(it);
  }
  // The referee normally says when a call ends; a lost notice must not keep the route forever.
  for (auto it = routes_.begin(); it != routes_.end();) {
    it = now - it->second.usedAt >= kEstablishedMaxMs ? routes_.erase(it) : std::next(it);
  }
  for (auto it = droppedAt_.begin(); it != droppedAt_.end();) {
    it = now - it->second >= kDroppedMemoryMs ? droppedAt_.erase(it) : std::next(it);
  }
  // Due entries are moved out before record() runs, because a failure handled inline (without
  // work_) appends to retries_ and would disturb this iteration.
  std::vector<Retry> due;
  for (auto it = retries_.begin(); it != retries_.end();) {
    if (it->due <= now) {
      due.push_back(std::move(*it));
      it = retries_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& r : due) record(r.userId, r.peer, r.when, r.answered, r.attempt);
}

// A connection on another node sent a call-scoped message about a call refereed here. The first
// contact creates an entry whose link replies through the cluster. If that connection now speaks
// for another user, it departs first. No rate limit applies, and unparsable text is ignored.
void Hub::remoteReceived(std::uint64_t linkId, std::int64_t userId, const std::string& username,
                         std::string_view text) {
  if (!cluster_ || userId == 0) return;
  auto it = conns_.find(linkId);
  if (it == conns_.end()) {
    auto conn = std::make_unique<Conn>();
    conn->link = std::make_shared<RemoteLink>(linkId, *cluster_);
    conn->remote = true;
    it = conns_.emplace(linkId, std::move(conn)).first;
  }
  Conn& conn = *it->second;
  // An id that belongs to a local connection is never treated as remote.
  if (!conn.remote) return;
  if (conn.userId != userId) {
    depart(conn);
    conn.userId = userId;
    conn.username = username;
  }
  conn.lastHeard = clock_();
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;  // checked by the sender's node
  dispatch(conn, str(msg, "type"), msg, text);
}

void Hub::remoteToLink(std::uint64_t linkId, const std::string& text) {
  auto it = conns_.find(linkId);
  // Only local connections receive the text; a remote entry's text is dropped.
  if (it != conns_.end() && !it->second->remote) it->second->link->send(text);
}

// Delivers to this node's connections of the user. For a session that is not refereed here, it
// records the sending node as the referee and marks the route as used now.
void Hub::remoteToUser(std::uint32_t fromNode, std::int64_t userId, const std::string& text, std::uint64_t exceptLink,
                       const std::string& sessionId) {
  auto it = byUser_.find(userId);
  if (it == byUser_.end()) return;
  for (auto id : it->second) {
    if (id != exceptLink) conns_.at(id)->link->send(text);
  }
  if (!sessionId.empty() && !calls_.count(sessionId)) {
    auto& route = routes_[sessionId];
    route.node = fromNode;
    route.userId = userId;
    route.usedAt = clock_();
  }
}

void Hub::remoteClose(std::uint64_t linkId) {
  auto it = conns_.find(linkId);
  // Only local connections are closed this way.
  if (it == conns_.end() || it->second->remote) return;
  Conn& conn = *it->second;
  depart(conn);
  conn.refused = true;
  conn.link->close();
}

// For a known remote connection, it departs and forgets it. Otherwise a temporary remote Conn lets
// depart end or keep the user's calls as usual; being remote, it sends no cluster notices.
void Hub::remoteDeparted(std::uint64_t linkId, std::int64_t userId) {
  if (!cluster_) return;
  auto it = conns_.find(linkId);
  if (it != conns_.end()) {
    if (!it->second->remote) return;
    depart(*it->second);
    conns_.erase(it);
    return;
  }
  // A party that never spoke here (a device that was only ringing) left.
  Conn gone;
  gone.link = std::make_shared<RemoteLink>(linkId, *cluster_);
  gone.remote = true;
  gone.userId = userId;
  depart(gone);
}

void Hub::remoteDropUser(std::int64_t userId) {
  dropped(userId);  // the sender told the other nodes itself
}

void Hub::remoteCallEnded(const std::string& sessionId) {
  auto it = routes_.find(sessionId);
  if (it == routes_.end()) return;
  // Late messages of the party here are dropped quietly, as the referee would.
  auto ended = std::make_unique<Ended>();
  // Only the local party is recorded, so that party's late messages about the session are dropped
  // quietly.
  ended->calleeId = it->second.userId;
  ended->endedAt = clock_();
  ended_[sessionId] = std::move(ended);
  routes_.erase(it);
}

// Forgets every remote connection from the lost node, which may end their calls, and drops the
// routes to it. It then ends each ringing call whose callee no longer shows online anywhere,
// telling the caller the callee is offline.
void Hub::nodeLost(std::uint32_t node) {
  std::vector<std::uint64_t> ghosts;
  for (auto& [id, conn] : conns_) {
    if (conn->remote && Cluster::nodeOf(id) == node) ghosts.push_back(id);
  }
  for (auto id : ghosts) {
    try {
      depart(*conns_.at(id));
    } catch (const std::exception& e) {
      log_.line(std::string("signaling: error forgetting a connection: ") + e.what());
    }
    conns_.erase(id);
  }
  for (auto it = routes_.begin(); it != routes_.end();) {
    it = it->second.node == node ? routes_.erase(it) : std::next(it);
  }
  // Callees whose only devices were there are offline now.
  std::vector<std::string> unreachable;
  for (auto& [id, call] : calls_) {
    if (call->state == Call::State::Ringing && !onlineAnywhere(call->calleeId)) unreachable.push_back(id);
  }
  for (auto& id : unreachable) {
    Call& call = *calls_.at(id);
    try {
      recordMissed(call);
    } catch (const std::exception& e) {
      log_.line(std::string("signaling: error ending a call: ") + e.what());
    }
    send(call.callerLink, Json{{"type", "recipient-offline"},
                               {"sessionId", id},
                               {"recipientUsername", call.calleeName},
                               {"message", call.calleeName + " is offline"}});
    endCall(id);
  }
}

// Lists each user with the number of this node's connections, the same count that presence() is
// given; users with no connection are left out.
std::vector<std::pair<std::int64_t, std::size_t>> Hub::localPresence() const {
  std::vector<std::pair<std::int64_t, std::size_t>> out;
  out.reserve(byUser_.size());
  for (auto& [user, links] : byUser_) {
    if (!links.empty()) out.emplace_back(user, links.size());
  }
  return out;
}

}  // namespace tavrello::server
