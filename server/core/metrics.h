#pragma once
// The node's operational counters, read by /metrics in the Prometheus text format.
//
// Every member is a lock-free atomic: any thread may update any of them at any time, without a
// lock and without telling anyone. One Metrics object belongs to one Server; it outlives every
// connection, the hub and the store of that server.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace tavrello::server {

class Counter {
 public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void add(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Cumulative buckets with fixed upper bounds in seconds; a scrape may see an observation in the
// count a moment before it shows in the sum, which Prometheus tolerates.
class Histogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,   0.1,   0.25,   0.5,   1.0,  2.5};

  void observe(std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count()),
                        std::memory_order_relaxed);
  }
  // Observations at or below kBounds[i]; i == kBounds.size() gives the total count.
  std::uint64_t cumulative(std::size_t i) const {
    std::uint64_t n = 0;
    for (std::size_t k = 0; k <= i && k < buckets_.size(); ++k) n += buckets_[k].load(std::memory_order_relaxed);
    return n;
  }
  std::uint64_t count() const { return cumulative(kBounds.size()); }
  double sumSeconds() const { return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // last: above every bound
  std::atomic<std::uint64_t> sumNanos_{0};
};

struct Metrics {
  // Open WebSocket connections (registered or not). Add on open, sub on close.
  Gauge connections;
  // Distinct users with at least one registered connection on this node.
  Gauge registeredUsers;
  // Signaling messages the hub forwarded to another connection (relay, call set-up, pushes).
  Counter messagesRelayed;
  // HTTP replies with a 5xx status; signaling "error" replies (whatever the cause); failed store calls.
  Counter httpErrors;
  Counter signalingErrors;
  Counter storeErrors;
  // Every HTTP request answered (any status), and every WebSocket accepted since start.
  Counter httpRequests;
  Counter connectionsAccepted;
  // Connections closed at once because their address held its cap of open ones.
  Counter connectionsRefused;
  // Pauses of the accept loop because the process or the system ran out of descriptors.
  Counter acceptBackoffs;
  // Wall time of each store call.
  Histogram storeLatency;

  // The whole registry in the Prometheus text exposition format (version 0.0.4).
  std::string render() const;
};

}  // namespace tavrello::server
