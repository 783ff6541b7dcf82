#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.h"

namespace tavrello::server {

class Cluster;
class Store;
struct Metrics;

// One open signaling connection as the hub sees it; the network layer implements it.
class Link {
 public:
  Link(std::uint64_t id, std::string address) : id_(id), address_(std::move(address)) {}
  virtual ~Link() = default;
  virtual void send(std::string text) = 0;
  virtual void close() = 0;
  std::uint64_t id() const { return id_; }
  const std::string& address() const { return address_; }

 private:
  std::uint64_t id_;
  std::string address_;
};

// Where the hub's blocking work (the store's calls) runs. The server's runs it on the work pool
// and `then` back on the hub's thread; tests run both at once, in line. Work with the same key runs
// in the order given.
class HubWork {
 public:
  virtual ~HubWork() = default;
  virtual void run(std::uint64_t key, std::function<void()> work, std::function<void()> then) = 0;
};

struct HubSettings {
  int hangTimeSeconds = 30;
  // Silence after which a connection is taken for dead and closed: its heartbeat stopped.
  std::chrono::milliseconds idleTimeout{65000};
  // A connection that speaks for no user this long is closed, whatever else it sends.
  std::chrono::milliseconds loginTimeout{30000};
  // A login token unused this long is refused (and forgotten).
  std::chrono::milliseconds tokenLifetime{std::chrono::hours(24 * 90)};
  std::chrono::milliseconds ringTimeout{60000};
  std::chrono::milliseconds setupTimeout{120000};
  double messagesPerSecond = 50;
  double burst = 200;
  Metrics* metrics = nullptr;  // the owning server's counters; none in bare tests
};

// Presence and the referee of calls. Identity comes from the token given at "register";
// every relayed message is addressed and stamped by the hub, never by the sender's claims.
//
// Every member runs on one thread. The store is only ever reached through HubWork: while a
// connection waits for it (its registration, the look-up of a callee), that connection's later
// messages wait too, so each connection is still handled in the order it spoke.
class Hub {
 public:
  Hub(Store& store, Logger& log, Clock clock, HubSettings settings);
  ~Hub();

  // Where store work goes; none (the default): in line, on the caller's thread.
  void offload(HubWork* work) { work_ = work; }

  void opened(std::shared_ptr<Link> link);
  void received(Link& link, std::string_view text);
  void closed(Link& link);
  // Closes silent connections, ends unanswered calls and forgets stale ones; called
  // periodically by the owner's timer.
  void sweep();

  // Sends to every registered connection of the user, on any node; `done(false)` when it has none.
  // A user this node's copy of the others' presence does not show is looked up in the shared
  // engine before the answer is no. `done` runs once, on the hub's thread.
  void deliver(std::int64_t userId, const std::string& text, std::function<void(bool)> done);
  // Drops every connection of a user whose account is gone, on every node; a registration of the
  // user under way anywhere is refused.
  void disconnectUser(std::int64_t userId);
  // Closes the connections registered with these tokens (sha256 hex), on every node.
  void revokeTokens(const std::vector<std::string>& hashes);
  // Asks every connection of this node to close (the network layer picks the close code); a drain.
  void closeAll();
  // Lets the network layer release every connection at shutdown.
  void forgetAll();

  std::size_t connectionCount() const { return conns_.size(); }
  std::size_t callCount() const { return calls_.size(); }

  // Joins a deployment of several nodes; null (the default) is a node on its own.
  void attach(Cluster* cluster) { cluster_ = cluster; }
  // What other nodes tell this one.
  void remoteReceived(std::uint64_t linkId, std::int64_t userId, const std::string& username, std::string_view text);
  void remoteToLink(std::uint64_t linkId, const std::string& text);
  void remoteToUser(std::uint32_t fromNode, std::int64_t userId, const std::string& text, std::uint64_t exceptLink,
                    const std::string& sessionId);
  void remoteClose(std::uint64_t linkId);
  void remoteDeparted(std::uint64_t linkId, std::int64_t userId);
  void remoteDropUser(std::int64_t userId);
  void remoteRevoke(const std::vector<std::string>& hashes);
  void remoteCallEnded(const std::string& sessionId);
  // A node stopped renewing its presence: its connections and the calls it refereed are gone.
  void nodeLost(std::uint32_t node);
  // Registered users here and their connection counts, to publish again after the shared
  // engine comes back.
  std::vector<std::pair<std::int64_t, std::size_t>> localPresence() const;

 private:
  struct Conn;
  struct Call;
  struct Ended;
  struct Route {
    std::uint32_t node = 0;    // the referee
    std::int64_t userId = 0;   // the party here
    std::int64_t usedAt = 0;
  };
  using Json = nlohmann::ordered_json;

  struct Lookup;
  struct CallLookup;

  void send(std::uint64_t linkId, const Json& msg);
  void sendError(std::uint64_t linkId, std::string_view message, std::string_view sessionId = {});
  bool allow(Conn& conn);
  // One message of a connection that is not waiting for the store.
  void process(Conn& conn, std::string_view text);
  // The connection's store work is done: what it said meanwhile is handled now, in order.
  void resume(std::uint64_t linkId);
  // Store work, off this thread when an offload is set; `then` gets the result, or the error text.
  template <class Work, class Then>
  void afterStore(std::uint64_t key, Work work, Then then);
  void dispatch(Conn& conn, const std::string& type, const Json& msg, std::string_view text);
  bool onlineAnywhere(std::int64_t userId) const;
  void handleRegister(Conn& conn, const Json& msg);
  void registered(std::uint64_t linkId, std::int64_t startedAt, const std::string& tokenHash, Lookup result);
  void presenceWritten(std::uint64_t linkId, std::int64_t userId, bool written);
  void refuse(Conn& conn, std::string_view message);
  void handPushes(std::uint64_t linkId, std::int64_t userId);
  void handleCall(Conn& conn, const Json& msg);
  // The callee's account is known; ring, or say why not.
  void placeCall(std::uint64_t linkId, std::int64_t callerId, const std::string& sessionId, CallLookup found,
                 std::vector<std::uint32_t> nodes, bool asked);
  // A repeated or reused session id; true when it was answered.
  bool sessionTaken(Conn& conn, const std::string& sessionId);
  void handleAccept(Conn& conn, const Json& msg);
  void handleRefusal(Conn& conn, const Json& msg, bool busy);
  void handleCancel(Conn& conn, const Json& msg);
  void handleRelay(Conn& conn, const std::string& type, const Json& msg);
  // A connection stops speaking for its user ("close", re-register, or gone).
  void depart(Conn& conn);
  void dropLocal(std::int64_t userId);
  // Returns the other nodes it went to: those this node knows of, and `alsoNodes`.
  std::vector<std::uint32_t> sendToUser(std::int64_t userId, const Json& msg, std::uint64_t exceptLink = 0,
                                        const std::vector<std::uint32_t>& alsoNodes = {});
  void dropped(std::int64_t userId);
  void endCall(const std::string& sessionId);
  void recordMissed(const Call& call);
  void record(std::int64_t userId, const std::string& peer, std::int64_t when, bool answered, int attempt = 0);
  bool linkAlive(std::uint64_t linkId, std::int64_t userId) const;

  struct Retry {
    std::int64_t userId = 0;
    std::string peer;
    std::int64_t when = 0;
    bool answered = false;
    int attempt = 0;
    std::int64_t due = 0;
  };

  Store& store_;
  Logger& log_;
  Clock clock_;
  HubSettings settings_;
  HubWork* work_ = nullptr;
  // Users whose account went, and when: a registration that looked them up before is refused.
  std::unordered_map<std::int64_t, std::int64_t> droppedAt_;
  // History entries the store could not take, tried again by the sweep.
  std::vector<Retry> retries_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::int64_t, std::set<std::uint64_t>> byUser_;
  std::unordered_map<std::string, std::unique_ptr<Call>> calls_;
  std::unordered_map<std::string, std::unique_ptr<Ended>> ended_;
  Cluster* cluster_ = nullptr;
  // Calls refereed by another node that a user here was told about.
  std::unordered_map<std::string, Route> routes_;
};

}  // namespace tavrello::server
