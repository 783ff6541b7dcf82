#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tavrello::server {

// One limit on one key: at most `limit` events in any `windowMs`, and (when `minGapMs` is set) none
// sooner than `minGapMs` after the previous one.
struct RateRule {
  std::string key;
  std::int64_t windowMs = 0;
  int limit = 0;
  std::int64_t minGapMs = 0;
};

struct RateVerdict {
  enum class Kind { Allowed, TooSoon, TooMany };
  Kind kind = Kind::Allowed;
  std::size_t rule = 0;      // the rule that refused
  std::int64_t waitMs = 0;   // TooSoon: until the gap has passed
  bool allowed() const { return kind == Kind::Allowed; }
};

// Counts an event against every rule at once, or against none: gaps are checked first, then
// limits, and only an event every rule allows is counted. Callable from any thread.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual RateVerdict take(const std::vector<RateRule>& rules, std::int64_t now) = 0;
  // Forgets what no window still covers.
  virtual void prune(std::int64_t now) = 0;
};

// Kept in this process's memory: the limits of a node on its own.
class MemoryRateLimiter final : public RateLimiter {
 public:
  RateVerdict take(const std::vector<RateRule>& rules, std::int64_t now) override;
  void prune(std::int64_t now) override;

 private:
  struct Events {
    std::deque<std::int64_t> times;
    std::int64_t windowMs = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Events> events_;
};

}  // namespace tavrello::server
