/*
 * Counts REST rate-limit events in Redis so that every node shares one allowance, with this node's
 * memory as the fallback. take() builds one EVAL of kScript: one sorted-set key per rule, and
 * per-rule window, limit and gap arguments. It posts the command to the cluster's executor and
 * blocks the calling thread on a promise for a bounded time. verdictOf turns the reply into a
 * RateVerdict. A closed limiter, a timeout or an unreadable reply sends the event to local_
 * instead, and that switch is logged at most about once a minute.
 */
#include "cluster/redis_limits.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>

#include "cluster/redis_cluster.h"
#include "util/crypto.h"

namespace tavrello::server {

namespace {

// KEYS: one sorted set per rule. ARGV: now, a member unique to this event, then for rule i
// ARGV[3i] its window, ARGV[3i+1] its limit and ARGV[3i+2] its minimum gap (ms). Returns
// {0} when counted, {1, i, wait} when rule i's gap has not passed, {2, i} when it is full.
constexpr const char* kScript = R"lua(
local now = tonumber(ARGV[1])
for i = 1, #KEYS do
  redis.call('ZREMRANGEBYSCORE', KEYS[i], '-inf', now - tonumber(ARGV[3 * i]))
end
for i = 1, #KEYS do
  local gap = tonumber(ARGV[3 * i + 2])
  if gap > 0 then
    local last = redis.call('ZRANGE', KEYS[i], -1, -1, 'WITHSCORES')
    if #last == 2 then
      local wait = tonumber(last[2]) + gap - now
      if wait > 0 then return {1, i, wait} end
    end
  end
end
for i = 1, #KEYS do
  if redis.call('ZCARD', KEYS[i]) >= tonumber(ARGV[3 * i + 1]) then return {2, i} end
end
for i = 1, #KEYS do
  redis.call('ZADD', KEYS[i], now, ARGV[2])
  redis.call('PEXPIRE', KEYS[i], ARGV[3 * i])
end
return {0}
)lua";

// Bound handed to RedisCluster::ask; take() itself waits 500 ms longer before giving up.
constexpr std::chrono::milliseconds kAnswerWithin{1000};

// Returns nullopt for anything it cannot read, which makes take() fall back to memory. The
// script's rule numbers are 1-based, so with rules = 3 the reply {1, 2, 350} gives TooSoon, rule
// 1, waitMs 350. {2, 4} gives nullopt because 4 > 3, and {0} gives a default-constructed
// RateVerdict.
std::optional<RateVerdict> verdictOf(const RedisReply* r, std::size_t rules) {
  if (!r || r->type != RedisReply::Type::Array || r->elements.empty()) return std::nullopt;
  const auto& e = r->elements;
  if (e[0].type != RedisReply::Type::Integer) return std::nullopt;
  if (e[0].integer == 0) return RateVerdict{};
  // Rejects a rule number outside 1..rules before it is used as a 0-based index into the caller's
  // rules.
  if (e.size() < 2 || e[1].integer < 1 || static_cast<std::size_t>(e[1].integer) > rules) return std::nullopt;
  RateVerdict v;
  v.rule = static_cast<std::size_t>(e[1].integer - 1);
  // A kind-1 reply with fewer than three elements falls through to the final branch and yields
  // nullopt, as does any kind other than 0, 1 or 2.
  if (e[0].integer == 1 && e.size() >= 3) {
    v.kind = RateVerdict::Kind::TooSoon;
    v.waitMs = e[2].integer;
  } else if (e[0].integer == 2) {
    v.kind = RateVerdict::Kind::TooMany;
  } else {
    return std::nullopt;
  }
  return v;
}

}  // namespace

RedisRateLimiter::RedisRateLimiter(RedisCluster& cluster, boost::asio::any_io_executor executor, Logger& log)
    : cluster_(cluster), executor_(std::move(executor)), log_(log) {}

RateVerdict RedisRateLimiter::take(const std::vector<RateRule>& rules, std::int64_t now) {
  // After close() no command is sent at all, so a stopping node never blocks here.
  if (closed_) return local_.take(rules, now);
  std::vector<std::string> args{"EVAL", kScript, std::to_string(rules.size())};
  for (const auto& r : rules) args.push_back("tavrello:limit:" + r.key);
  args.push_back(std::to_string(now));
  // The sorted-set member must be unique per event: ZADD with an existing member only moves its
  // score. Two events in the same millisecond would otherwise count once.
  args.push_back(std::to_string(now) + ":" + crypto::toHex(crypto::randomBytes(8)));
  for (const auto& r : rules) {
    args.push_back(std::to_string(r.windowMs));
    args.push_back(std::to_string(r.limit));
    args.push_back(std::to_string(r.minGapMs));
  }
  // The promise is shared with the reply callback, so it stays alive if the callback runs after
  // take() has timed out and returned.
  auto answer = std::make_shared<std::promise<std::optional<RateVerdict>>>();
  auto future = answer->get_future();
  const std::size_t count = rules.size();
  boost::asio::post(executor_, [this, args = std::move(args), answer, count]() mutable {
    cluster_.ask(std::move(args), kAnswerWithin,
                 [answer, count](const RedisReply* r) { answer->set_value(verdictOf(r, count)); });
  });
  // A little past the command's own bound: that one always answers, unless the node is stopping.
  if (future.wait_for(kAnswerWithin + std::chrono::milliseconds(500)) == std::future_status::ready) {
    // A ready future can still hold nullopt (malformed reply), which also falls through to the
    // local count.
    if (auto v = future.get()) return *v;
  }
  std::int64_t last = lastFallbackLog_.load();
  // Only the thread whose compare-exchange succeeds logs, so concurrent fallbacks within 60 000 ms
  // of the last logged one produce a single event. With last = 0, the first fallback logs once now
  // reaches 60000.
  if (now - last >= 60000 && lastFallbackLog_.compare_exchange_strong(last, now)) {
    log_.event("limits.local", {{"msg", "Redis did not answer: rate limits counted on this node alone"}});
  }
  return local_.take(rules, now);
}

}  // namespace tavrello::server
