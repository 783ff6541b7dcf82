// The signaling hub on its own: fake links, a virtual clock, the real store in memory.
#include <gtest/gtest.h>

#include "testkit/backend_harness.h"

namespace tavrello::server::test {
namespace {

using testkit::Backend;
using testkit::FakeLink;
using Json = nlohmann::json;
using namespace std::chrono_literals;

Json call(const std::string& session, const std::string& to) {
  return {{"type", "call"}, {"sessionId", session}, {"recipientUsername", to}};
}
Json about(const std::string& type, const std::string& session) { return {{"type", type}, {"sessionId", session}}; }

class HubTest : public ::testing::Test {
 protected:
  explicit HubTest(Config config = {}) : b_(config) {
    alice_ = b_.addUser("alice");
    bob_ = b_.addUser("bob_b");
  }

  // alice rings bob_b; both records start empty afterwards.
  void ring(FakeLink& a, FakeLink& bob, const std::string& session) {
    b_.say(a, call(session, "bob_b"));
    ASSERT_TRUE(a.find("call-initiated"));
    ASSERT_TRUE(bob.find("incoming-call"));
    a.sent.clear();
    bob.sent.clear();
  }

  Backend b_;
  Backend::Account alice_, bob_;
};

// The heartbeat: a connection that says nothing for the idle time is closed and its user is
// offline from then on; one that keeps pinging stays.
TEST_F(HubTest, SilentConnectionsAreClosedAndPingingOnesKept) {
  const auto idle = b_.config().effectiveIdleTimeout();
  auto silent = b_.online(alice_);
  auto alive = b_.online(bob_);
  auto carol = b_.online(b_.addUser("carol"));
  for (auto waited = 0ms; waited < idle + 5s; waited += 10s) {
    b_.time.advance(10s);
    b_.say(*alive, {{"type", "ping"}});
    b_.say(*carol, {{"type", "ping"}});
  }
  EXPECT_TRUE(silent->closed);
  EXPECT_FALSE(alive->closed);
  EXPECT_EQ(alive->count("pong"), alive->sent.size()) << "nothing but pongs";

  // Gone means offline, even before the network reports the close.
  b_.say(*carol, call("1700000000001", "alice"));
  EXPECT_TRUE(carol->find("recipient-offline"));
  b_.hub.closed(*silent);
  EXPECT_EQ(b_.hub.connectionCount(), 2u);

  // Closed once the idle time is up, not long after.
  auto late = b_.online(alice_);
  b_.time.advance(idle - 1s);
  EXPECT_FALSE(late->closed);
  b_.time.advance(2s);
  EXPECT_TRUE(late->closed);
}

// A caller who goes silent while ringing ends the call for the callee, as a close would.
TEST_F(HubTest, ASilentCallerEndsItsRingingCall) {
  Config config;
  config.ringTimeout = 10min;  // longer than the idle time: only the silence can end it
  Backend b(config);
  auto alice = b.addUser("alice");
  auto bob = b.addUser("bob_b");
  auto a = b.online(alice);
  auto bobLink = b.online(bob);
  b.say(*a, call("1700000000002", "bob_b"));
  ASSERT_TRUE(bobLink->find("incoming-call"));
  for (auto waited = 0ms; waited < config.effectiveIdleTimeout() + 5s; waited += 10s) {
    b.time.advance(10s);
    b.say(*bobLink, {{"type", "ping"}});
  }
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(bobLink->find("user-disconnected"));
  EXPECT_TRUE(bobLink->find("call-canceled"));
  EXPECT_EQ(b.hub.callCount(), 0u);
}

class RateLimitTest : public HubTest {
 protected:
  static Config limited() {
    Config c;
    c.limits.wsBurst = 20;
    c.limits.wsMessagesPerSecond = 1;
    return c;
  }
  RateLimitTest() : HubTest(limited()) {}
};

// A flood is cut to the burst, refused with one notice a second at most, and the bucket refills
// with time; the connection stays open throughout.
TEST_F(RateLimitTest, FloodsAreCutToTheMessageRate) {
  auto a = b_.online(alice_);
  for (int i = 0; i < 40; ++i) b_.say(*a, {{"type", "ping"}});
  EXPECT_EQ(a->count("pong"), 19u) << "the burst of 20 less the registration";
  EXPECT_EQ(a->count("error"), 1u) << "one notice, not one per dropped message";
  EXPECT_EQ(a->find("error").value()["message"], "Too many messages");
  a->sent.clear();

  b_.time.advance(500ms);
  b_.say(*a, {{"type", "ping"}});
  EXPECT_TRUE(a->sent.empty()) << "half a token, and a notice went out less than a second ago";
  b_.time.advance(1500ms);
  for (int i = 0; i < 3; ++i) b_.say(*a, {{"type", "ping"}});
  EXPECT_EQ(a->count("pong"), 2u) << "two seconds bring two messages";
  EXPECT_EQ(a->count("error"), 1u);
  EXPECT_FALSE(a->closed);

  // Each connection has its own bucket.
  auto other = b_.online(bob_);
  b_.say(*other, {{"type", "ping"}});
  EXPECT_EQ(other->count("pong"), 1u);
}

// Nobody answers: at the ring time-out the callee stops ringing and both sides record a missed
// call; a late answer is told the call is over.
TEST_F(HubTest, UnansweredCallsTimeOutAsMissed) {
  const auto ringTime = b_.config().ringTimeout;
  auto a = b_.online(alice_);
  auto bob = b_.online(bob_);
  ring(*a, *bob, "1700000001000");
  b_.time.advance(ringTime - 2s);
  EXPECT_FALSE(bob->find("call-canceled"));
  EXPECT_EQ(b_.hub.callCount(), 1u);
  b_.time.advance(2s);
  auto canceled = bob->find("call-canceled");
  ASSERT_TRUE(canceled);
  EXPECT_EQ((*canceled)["sessionId"], "1700000001000");
  EXPECT_EQ(b_.hub.callCount(), 0u);
  for (const auto& [who, peer] : {std::pair{alice_, "bob_b"}, std::pair{bob_, "alice"}}) {
    auto h = b_.store.history(who.id, 10, 0);
    ASSERT_EQ(h.size(), 1u) << who.name;
    EXPECT_EQ(h[0].username, peer);
    EXPECT_FALSE(h[0].wasAnswered);
  }
  bob->sent.clear();
  b_.say(*bob, about("accept-call", "1700000001000"));
  auto late = bob->find("error");
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["message"], "The call has ended");
}

// After the answer: a call never reported established is forgotten after the set-up time; an
// established one lives on. Trailing messages of a forgotten call are dropped quietly for ten
// minutes, then answered as any stranger's.
TEST_F(HubTest, AcceptedCallsAreForgottenAfterTheSetUpTime) {
  auto a = b_.online(alice_);
  auto bob = b_.online(bob_);
  ring(*a, *bob, "1700000002000");
  b_.say(*bob, about("accept-call", "1700000002000"));
  ASSERT_TRUE(a->find("call-accepted"));
  ring(*a, *bob, "1700000002001");
  b_.say(*bob, about("accept-call", "1700000002001"));
  b_.say(*a, about("call-established", "1700000002001"));
  ASSERT_TRUE(bob->find("call-established"));
  a->sent.clear();

  // Pings keep both connections; the set-up time passes.
  for (auto waited = 0ms; waited <= b_.config().setupTimeout; waited += 10s) {
    b_.time.advance(10s);
    b_.say(*a, {{"type", "ping"}});
    b_.say(*bob, {{"type", "ping"}});
  }
  EXPECT_EQ(b_.hub.callCount(), 1u) << "only the established call is left";
  a->sent.clear();
  b_.say(*a, {{"type", "ice-candidate"}, {"sessionId", "1700000002000"}, {"candidate", {{"candidate", "x"}}}});
  EXPECT_TRUE(a->sent.empty()) << "a party's late message is dropped quietly";
  for (auto waited = 0ms; waited <= 10min; waited += 10s) {
    b_.time.advance(10s);
    b_.say(*a, {{"type", "ping"}});
  }
  a->sent.clear();
  b_.say(*a, {{"type", "ice-candidate"}, {"sessionId", "1700000002000"}, {"candidate", {{"candidate", "x"}}}});
  auto err = a->find("error");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["message"], "Not part of this call");
}

// A connection that said "close" no longer speaks for its user: relays go to the user's other
// connections, and once neither party has a connection that speaks for it, the established
// call is forgotten (found by fuzzing: it used to linger for a day).
TEST_F(HubTest, AConnectionThatSaidCloseNoLongerHoldsTheCall) {
  auto a = b_.online(alice_);
  auto bob = b_.online(bob_);
  ring(*a, *bob, "1700000004000");
  b_.say(*bob, about("accept-call", "1700000004000"));
  b_.say(*a, about("call-established", "1700000004000"));
  ASSERT_TRUE(bob->find("call-established"));
  b_.say(*bob, {{"type", "close"}});
  auto bob2 = b_.online(bob_);
  bob->sent.clear();
  b_.say(*a, {{"type", "ice-candidate"}, {"sessionId", "1700000004000"}, {"candidate", {{"candidate", "x"}}}});
  EXPECT_TRUE(bob->sent.empty());
  EXPECT_TRUE(bob2->find("ice-candidate"));

  b_.hub.closed(*bob2);
  b_.hub.closed(*a);
  EXPECT_EQ(b_.hub.callCount(), 0u);
  b_.hub.closed(*bob);
  EXPECT_EQ(b_.hub.connectionCount(), 0u);
}

// The hub keeps its word whatever order links open, fail and close in.
TEST_F(HubTest, ClosingALinkTwiceOrUnknownLinksIsHarmless) {
  auto a = b_.online(alice_);
  auto bob = b_.online(bob_);
  ring(*a, *bob, "1700000003000");
  b_.hub.closed(*a);
  b_.hub.closed(*a);
  FakeLink stranger(999, "127.0.0.1");
  b_.hub.received(stranger, R"({"type":"ping"})");
  b_.hub.closed(stranger);
  EXPECT_TRUE(stranger.sent.empty());
  EXPECT_TRUE(bob->find("call-canceled"));
  EXPECT_EQ(b_.hub.connectionCount(), 1u);
  EXPECT_EQ(b_.hub.callCount(), 0u);
}

// Pinging is not logging in: a connection that speaks for no user is closed at the login time-out,
// however busy it keeps; a registered one is not, nor one that logs in late but in time.
TEST_F(HubTest, ConnectionsThatNeverLogInAreClosedWhateverTheySend) {
  const auto deadline = b_.config().loginTimeout;
  auto anonymous = b_.connect();
  auto late = b_.connect();
  auto member = b_.online(alice_);
  for (auto waited = 0ms; waited < deadline - 5s; waited += 5s) {
    b_.time.advance(5s);
    for (auto* link : {anonymous.get(), late.get(), member.get()}) b_.say(*link, {{"type", "ping"}});
  }
  b_.say(*late, {{"type", "register"}, {"username", bob_.name}, {"token", bob_.token}});
  ASSERT_TRUE(late->find("registered"));
  EXPECT_FALSE(anonymous->closed);
  b_.time.advance(10s);
  EXPECT_TRUE(anonymous->closed);
  EXPECT_FALSE(late->closed);
  EXPECT_FALSE(member->closed);
  EXPECT_TRUE(std::any_of(b_.logLines.begin(), b_.logLines.end(), [](const std::string& l) {
    return l.find("did not log in") != std::string::npos;
  }));
}

// The store's work queued as a slow store would keep it, run when the test says.
class HeldWork final : public HubWork {
 public:
  void run(std::uint64_t, std::function<void()> work, std::function<void()> then) override {
    queue.emplace_back(std::move(work), std::move(then));
  }
  // Runs what is queued now (not what that queues); returns how many.
  std::size_t release() {
    auto now = std::move(queue);
    queue.clear();
    for (auto& [work, then] : now) {
      work();
      then();
    }
    return now.size();
  }
  std::vector<std::pair<std::function<void()>, std::function<void()>>> queue;
};

// While the store is slow, calls in progress are relayed at once; a connection that waits for
// the store has what it said afterwards handled after the answer, in the order it said it.
TEST_F(HubTest, WhileTheStoreIsSlowCallsAreRelayedAndEachConnectionKeepsItsOrder) {
  auto a = b_.online(alice_);
  auto bob = b_.online(bob_);
  ring(*a, *bob, "1700000005000");
  b_.say(*bob, about("accept-call", "1700000005000"));
  ASSERT_TRUE(a->find("call-accepted"));
  auto carol = b_.addUser("carol");

  HeldWork held;
  b_.hub.offload(&held);
  auto c = b_.connect();
  c->sent.clear();
  b_.say(*c, {{"type", "register"}, {"username", "carol"}, {"token", carol.token}});
  b_.say(*c, {{"type", "ping"}});
  b_.say(*c, call("1700000005001", "alice"));
  b_.say(*c, {{"type", "ping"}});
  b_.say(*a, {{"type", "ice-candidate"}, {"sessionId", "1700000005000"}, {"candidate", {{"candidate", "x"}}}});
  EXPECT_TRUE(bob->find("ice-candidate")) << "relayed while the store is busy";
  EXPECT_TRUE(c->sent.empty()) << "nothing of carol's is answered before her registration";

  for (int round = 0; round < 10 && !held.queue.empty(); ++round) held.release();
  std::vector<std::string> order;
  for (auto& m : c->take()) order.push_back(m.value("type", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"registered", "pong", "call-initiated", "pong"}));
  EXPECT_TRUE(a->find("incoming-call"));
  b_.hub.offload(nullptr);
}

}  // namespace
}  // namespace tavrello::server::test
