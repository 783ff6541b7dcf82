#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "core/runtime.h"
#include "http/rate_limits.h"

namespace tavrello::server {

class RedisCluster;

// The REST interface's rate limits kept in Redis, so every node of a deployment counts against
// the same allowance: one Lua script checks and counts all rules of an event at once. Called on
// the work pool; the command itself goes out on the cluster's executor. When Redis does not
// answer in time, this node's own memory counts instead (logged), rather than refusing everyone.
class RedisRateLimiter final : public RateLimiter {
 public:
  RedisRateLimiter(RedisCluster& cluster, boost::asio::any_io_executor executor, Logger& log);

  RateVerdict take(const std::vector<RateRule>& rules, std::int64_t now) override;
  void prune(std::int64_t now) override { local_.prune(now); }
  // From now on every take() is answered from memory at once (the node is stopping).
  void close() { closed_ = true; }

 private:
  RedisCluster& cluster_;
  boost::asio::any_io_executor executor_;
  Logger& log_;
  MemoryRateLimiter local_;
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> lastFallbackLog_{0};
};

}  // namespace tavrello::server
