#pragma once

#include <chrono>
#include <cstdint>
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

struct HubSettings {
  int hangTimeSeconds = 30;
  // Silence after which a connection is taken for dead and closed: its heartbeat stopped.
  std::chrono::milliseconds idleTimeout{65000};
  std::chrono::milliseconds ringTimeout{60000};
  std::chrono::milliseconds setupTimeout{120000};
  double messagesPerSecond = 50;
  double burst = 200;
  Metrics* metrics = nullptr;  // the owning server's counters; none in bare tests
};

// Presence and the referee of calls. Identity comes from the token given at "register";
// every relayed message is addressed and stamped by the hub, never by the sender's claims.
class Hub {
 public:
  Hub(Store& store, Logger& log, Clock clock, HubSettings settings);
  ~Hub();

  void opened(std::shared_ptr<Link> link);
  void received(Link& link, std::string_view text);
  void closed(Link& link);
  // Closes silent connections, ends unanswered calls and forgets stale ones; called
  // periodically by the owner's timer.
  void sweep();

  // Sends to every registered connection of the user; false when it has none.
  bool deliver(std::int64_t userId, const std::string& text);
  // Drops every connection of a user whose account is gone.
  void disconnectUser(std::int64_t userId);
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

  void send(std::uint64_t linkId, const Json& msg);
  void sendError(std::uint64_t linkId, std::string_view message, std::string_view sessionId = {});
  bool allow(Conn& conn);
  void dispatch(Conn& conn, const std::string& type, const Json& msg, std::string_view text);
  bool onlineAnywhere(std::int64_t userId) const;
  void handleRegister(Conn& conn, const Json& msg);
  void handleCall(Conn& conn, const Json& msg);
  void handleAccept(Conn& conn, const Json& msg);
  void handleRefusal(Conn& conn, const Json& msg, bool busy);
  void handleCancel(Conn& conn, const Json& msg);
  void handleRelay(Conn& conn, const std::string& type, const Json& msg);
  // A connection stops speaking for its user ("close", re-register, or gone).
  void depart(Conn& conn);
  void dropLocal(std::int64_t userId);
  // Returns the other nodes it went to.
  std::vector<std::uint32_t> sendToUser(std::int64_t userId, const Json& msg, std::uint64_t exceptLink = 0);
  void endCall(const std::string& sessionId);
  void recordMissed(const Call& call);
  void record(std::int64_t userId, const std::string& peer, std::int64_t when, bool answered);
  bool linkAlive(std::uint64_t linkId, std::int64_t userId) const;

  Store& store_;
  Logger& log_;
  Clock clock_;
  HubSettings settings_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::int64_t, std::set<std::uint64_t>> byUser_;
  std::unordered_map<std::string, std::unique_ptr<Call>> calls_;
  std::unordered_map<std::string, std::unique_ptr<Ended>> ended_;
  Cluster* cluster_ = nullptr;
  // Calls refereed by another node that a user here was told about.
  std::unordered_map<std::string, Route> routes_;
};

}  // namespace tavrello::server
