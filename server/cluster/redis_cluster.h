#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cluster/redis_client.h"
#include "core/runtime.h"
#include "signaling/cluster.h"

namespace tavrello::server {

class Hub;

// The nodes of one deployment meeting in Redis:
//   tavrello:nodes               sorted set, node -> time its presence expires (renewed every tick)
//   tavrello:presence:<node>     hash, user -> registered connections on that node, expiring with it
//   tavrello:presence            channel, "<node> <user> <count>" on every change
//   tavrello:node:<node>         channel, everything addressed to that node's connections or calls
//   tavrello:all                 channel, what every node must hear (an account gone, logins ended)
//   tavrello:limit:<key>         sorted sets, the rate limits of the REST interface (RedisRateLimiter)
// Each node keeps a copy of the others' presence, filled from their hashes when it (re)connects
// and kept current by the presence channel, so "is the callee online" needs no round trip when
// the answer is yes. A log-in is answered only once its entry is in Redis, and a user the copy
// does not show is looked up in Redis before anyone is told "offline": the copy may lag, Redis
// does not. A node that stops renewing its entry is dropped by the others once it expires.
// Runs on the hub's executor.
class RedisCluster final : public Cluster {
 public:
  RedisCluster(boost::asio::any_io_executor executor, RedisAddress address, Hub& hub, Logger& log,
               std::uint32_t nodeId, std::chrono::milliseconds presenceTtl);
  ~RedisCluster() override;

  void start();
  void stop();
  bool ready() const { return cmd_.connected() && sub_.connected(); }

  std::uint32_t nodeId() const override { return node_; }
  std::vector<std::uint32_t> nodesOf(std::int64_t userId) const override;
  void whereIs(std::int64_t userId, std::function<void(std::vector<std::uint32_t>)> done) override;
  void presence(std::int64_t userId, std::size_t localConnections, std::function<void(bool)> done) override;
  void toUser(std::uint32_t node, std::int64_t userId, const std::string& text, std::uint64_t exceptLink,
              std::string_view sessionId) override;
  void toLink(std::uint64_t linkId, const std::string& text) override;
  void closeLink(std::uint64_t linkId) override;
  void dropEverywhere(std::int64_t userId) override;
  void revokeEverywhere(const std::vector<std::string>& tokenHashes) override;
  void forward(std::uint32_t node, std::uint64_t linkId, std::int64_t userId, const std::string& username,
               std::string_view text) override;
  void departed(std::uint32_t node, std::uint64_t linkId, std::int64_t userId) override;
  void callEnded(std::uint32_t node, std::string_view sessionId) override;

  // One command whose answer is awaited: `done` gets the reply, or null when there was none within
  // `within` (or no connection). Runs once, posted on the executor.
  void ask(std::vector<std::string> args, std::chrono::milliseconds within, std::function<void(const RedisReply*)> done);

 private:
  void publish(std::uint32_t node, const std::string& payload);
  void onMessage(std::string_view channel, std::string_view payload);
  void onEnvelope(std::string_view payload);
  void tick();
  void announce();
  void readLiveNodes();
  void alive(std::uint32_t node, std::int64_t expiry);
  void snapshot(std::uint32_t node);
  void lose(std::uint32_t node);
  std::int64_t now() const;

  boost::asio::any_io_executor executor_;
  Hub& hub_;
  Logger& log_;
  std::uint32_t node_;
  std::chrono::milliseconds ttl_;
  RedisClient cmd_;
  RedisClient sub_;
  boost::asio::steady_timer timer_;
  // Other live nodes: when their entry expires, and their registered users.
  std::unordered_map<std::uint32_t, std::int64_t> expires_;
  std::unordered_map<std::uint32_t, std::unordered_map<std::int64_t, std::uint32_t>> users_;
  bool stopped_ = true;
};

}  // namespace tavrello::server
