/*
 * Keeps a deque of event times per key under one mutex, dropping times older than the window on
 * each take. prune() removes empty keys, using the widest window seen for each key.
 */
#include "http/rate_limits.h"

namespace tavrello::server {

RateVerdict MemoryRateLimiter::take(const std::vector<RateRule>& rules, std::int64_t now) {
  std::lock_guard lock(mutex_);
  std::vector<Events*> events;
  for (const auto& rule : rules) {
    auto& e = events_[rule.key];
    e.windowMs = std::max(e.windowMs, rule.windowMs);
    while (!e.times.empty() && now - e.times.front() >= rule.windowMs) e.times.pop_front();
    events.push_back(&e);
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].minGapMs > 0 && !events[i]->times.empty()) {
      const std::int64_t wait = events[i]->times.back() + rules[i].minGapMs - now;
      if (wait > 0) return {RateVerdict::Kind::TooSoon, i, wait};
    }
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (static_cast<int>(events[i]->times.size()) >= rules[i].limit) return {RateVerdict::Kind::TooMany, i, 0};
  }
  for (auto* e : events) e->times.push_back(now);
  return {};
}

void MemoryRateLimiter::prune(std::int64_t now) {
  std::lock_guard lock(mutex_);
  for (auto it = events_.begin(); it != events_.end();) {
    auto& q = it->second.times;
    while (!q.empty() && now - q.front() >= it->second.windowMs) q.pop_front();
    it = q.empty() ? events_.erase(it) : std::next(it);
  }
}

}  // namespace tavrello::server
