// Two hubs that see each other through an in-memory stand-in for Redis: the referee of a call
// on one node, its other party on the other. Messages between nodes wait in a queue until the
// test pumps it, as they would wait in Redis.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "signaling/cluster.h"
#include "store/sqlite_store.h"
#include "testkit/backend_harness.h"

namespace tavrello::server::test {
namespace {

using testkit::FakeLink;
using testkit::VirtualClock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Bus;

class FakeNode final : public Cluster {
 public:
  FakeNode(Bus& bus, std::uint32_t id, Hub& hub) : bus_(bus), id_(id), hub(hub) {}
  std::uint32_t nodeId() const override { return id_; }
  std::vector<std::uint32_t> nodesOf(std::int64_t userId) const override;
  void whereIs(std::int64_t userId, std::function<void(std::vector<std::uint32_t>)> done) override {
    done(nodesOf(userId));
  }
  void presence(std::int64_t userId, std::size_t count, std::function<void(bool)> done) override;
  void toUser(std::uint32_t node, std::int64_t userId, const std::string& text, std::uint64_t except,
              std::string_view sid) override {
    post(node, [=, this, sid = std::string(sid)](Hub& h) { h.remoteToUser(id_, userId, text, except, sid); });
  }
  void toLink(std::uint64_t linkId, const std::string& text) override {
    post(nodeOf(linkId), [=](Hub& h) { h.remoteToLink(linkId, text); });
  }
  void closeLink(std::uint64_t linkId) override {
    post(nodeOf(linkId), [=](Hub& h) { h.remoteClose(linkId); });
  }
  void dropEverywhere(std::int64_t userId) override;
  void revokeEverywhere(const std::vector<std::string>& hashes) override;
  void forward(std::uint32_t node, std::uint64_t linkId, std::int64_t userId, const std::string& name,
               std::string_view text) override {
    post(node, [=, text = std::string(text)](Hub& h) { h.remoteReceived(linkId, userId, name, text); });
  }
  void departed(std::uint32_t node, std::uint64_t linkId, std::int64_t userId) override {
    post(node, [=](Hub& h) { h.remoteDeparted(linkId, userId); });
  }
  void callEnded(std::uint32_t node, std::string_view sid) override {
    post(node, [=, sid = std::string(sid)](Hub& h) { h.remoteCallEnded(sid); });
  }

 private:
  void post(std::uint32_t node, std::function<void(Hub&)> fn);
  Bus& bus_;
  std::uint32_t id_;

 public:
  Hub& hub;
};

struct Bus {
  std::map<std::uint32_t, FakeNode*> nodes;
  std::map<std::uint32_t, std::map<std::int64_t, std::size_t>> presence;
  std::deque<std::pair<std::uint32_t, std::function<void(Hub&)>>> queue;

  // Delivers until nothing is in flight (bounded).
  void pump() {
    for (int i = 0; i < 1000 && !queue.empty(); ++i) {
      auto [node, fn] = std::move(queue.front());
      queue.pop_front();
      if (auto it = nodes.find(node); it != nodes.end()) fn(it->second->hub);
    }
    ASSERT_TRUE(queue.empty());
  }
  // The node stops: its presence expires and the others forget it.
  void kill(std::uint32_t node) {
    nodes.erase(node);
    presence.erase(node);
    for (auto& [id, n] : nodes) n->hub.nodeLost(node);
  }
};

std::vector<std::uint32_t> FakeNode::nodesOf(std::int64_t userId) const {
  std::vector<std::uint32_t> out;
  for (auto& [node, users] : bus_.presence) {
    auto it = users.find(userId);
    if (node != id_ && it != users.end() && it->second > 0) out.push_back(node);
  }
  return out;
}

void FakeNode::presence(std::int64_t userId, std::size_t count, std::function<void(bool)> done) {
  bus_.presence[id_][userId] = count;
  if (done) done(true);
}

void FakeNode::dropEverywhere(std::int64_t userId) {
  for (auto& [node, n] : bus_.nodes) {
    if (node != id_) post(node, [=](Hub& h) { h.remoteDropUser(userId); });
  }
}

void FakeNode::revokeEverywhere(const std::vector<std::string>& hashes) {
  for (auto& [node, n] : bus_.nodes) {
    if (node != id_) post(node, [=](Hub& h) { h.remoteRevoke(hashes); });
  }
}

void FakeNode::post(std::uint32_t node, std::function<void(Hub&)> fn) {
  if (bus_.nodes.count(id_)) bus_.queue.emplace_back(node, std::move(fn));
}

Json call(const std::string& session, const std::string& to) {
  return {{"type", "call"}, {"sessionId", session}, {"recipientUsername", to}};
}
Json about(const std::string& type, const std::string& session) { return {{"type", type}, {"sessionId", session}}; }

struct Account {
  std::int64_t id;
  std::string name, token;
};

class ClusterHubTest : public ::testing::Test {
 protected:
  ClusterHubTest()
      : log_([this](std::string_view l) { lines_.emplace_back(l); }),
        store_(":memory:"),
        hubA_(store_, log_, time_.clock(), testkit::hubSettingsFor(Config{})),
        hubB_(store_, log_, time_.clock(), testkit::hubSettingsFor(Config{})),
        a_(bus_, 1, hubA_),
        b_(bus_, 2, hubB_) {
    bus_.nodes = {{1, &a_}, {2, &b_}};
    hubA_.attach(&a_);
    hubB_.attach(&b_);
    alice_ = addUser("alice");
    bob_ = addUser("bob_b");
  }
  ~ClusterHubTest() override {
    hubA_.forgetAll();
    hubB_.forgetAll();
  }

  Account addUser(const std::string& name) {
    auto id = store_.createUser(name, name + "@example.com", "", time_.now()).value();
    store_.confirmUser(id);
    Account a{id, name, crypto::newToken()};
    store_.putToken(crypto::sha256Hex(a.token), id, crypto::newUuid(), time_.now());
    return a;
  }

  // Registered on the node; the record starts empty.
  std::shared_ptr<FakeLink> online(Hub& hub, std::uint32_t node, const Account& who) {
    auto link = std::make_shared<FakeLink>((std::uint64_t{node} << Cluster::kNodeShift) + ++links_, "127.0.0.1");
    hub.opened(link);
    say(hub, *link, {{"type", "register"}, {"username", who.name}, {"token", who.token}});
    EXPECT_TRUE(link->find("registered"));
    link->sent.clear();
    return link;
  }
  void say(Hub& hub, FakeLink& link, const Json& msg) {
    hub.received(link, msg.dump());
    bus_.pump();
  }

  VirtualClock time_;
  std::vector<std::string> lines_;
  Logger log_;
  SqliteStore store_;
  Hub hubA_, hubB_;
  Bus bus_;
  FakeNode a_, b_;
  Account alice_, bob_;
  std::uint64_t links_ = 0;
};

// The whole call with caller and callee on different nodes: every message reaches the other
// party stamped with the right names, in order, and both histories hold the call.
TEST_F(ClusterHubTest, CallAcrossNodesFromRingToHangup) {
  auto alice = online(hubA_, 1, alice_);
  auto bob = online(hubB_, 2, bob_);

  say(hubA_, *alice, call("s1", "bob_b"));
  ASSERT_TRUE(alice->find("call-initiated"));
  auto incoming = bob->find("incoming-call");
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)["callerUsername"], "alice");

  say(hubB_, *bob, about("accept-call", "s1"));
  auto accepted = alice->find("call-accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["recipientUsername"], "bob_b");
  alice->sent.clear();
  bob->sent.clear();

  say(hubA_, *alice, {{"type", "webrtc-offer"}, {"sessionId", "s1"}, {"offer", {{"sdp", "o"}}}});
  say(hubB_, *bob, {{"type", "webrtc-answer"}, {"sessionId", "s1"}, {"answer", {{"sdp", "a"}}}});
  for (int i = 0; i < 3; ++i) {
    say(hubB_, *bob, {{"type", "ice-candidate"}, {"sessionId", "s1"}, {"candidate", {{"n", i}}}});
  }
  auto toBob = bob->take();
  ASSERT_EQ(toBob.size(), 1u);
  EXPECT_EQ(toBob[0]["type"], "webrtc-offer");
  EXPECT_EQ(toBob[0]["username"], "alice");
  auto toAlice = alice->take();
  ASSERT_EQ(toAlice.size(), 4u);
  EXPECT_EQ(toAlice[0]["type"], "webrtc-answer");
  EXPECT_EQ(toAlice[0]["username"], "bob_b");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(toAlice[1 + i]["candidate"]["n"], i) << "order kept";

  say(hubB_, *bob, about("hangup", "s1"));
  EXPECT_TRUE(alice->find("hangup"));
  EXPECT_EQ(hubA_.callCount(), 0u);
  // Late messages of the ended call are dropped quietly on the callee's node too.
  bob->sent.clear();
  say(hubB_, *bob, {{"type", "ice-candidate"}, {"sessionId", "s1"}, {"candidate", Json::object()}});
  EXPECT_TRUE(bob->sent.empty()) << bob->sent.front();

  auto history = [&](const Account& a) { return store_.history(a.id, 10, 0); };
  ASSERT_EQ(history(alice_).size(), 1u);
  ASSERT_EQ(history(bob_).size(), 1u);
}

// The callee on both nodes: both devices ring; the one that answers holds the call and the
// other is told; a device that declines elsewhere stops the ringing everywhere.
TEST_F(ClusterHubTest, CalleeOnTwoNodes) {
  auto alice = online(hubA_, 1, alice_);
  auto bobHere = online(hubA_, 1, bob_);
  auto bobThere = online(hubB_, 2, bob_);

  say(hubA_, *alice, call("s1", "bob_b"));
  EXPECT_TRUE(bobHere->find("incoming-call"));
  EXPECT_TRUE(bobThere->find("incoming-call"));
  say(hubB_, *bobThere, about("accept-call", "s1"));
  EXPECT_TRUE(alice->find("call-accepted"));
  EXPECT_TRUE(bobHere->find("call-answered-elsewhere"));
  EXPECT_FALSE(bobThere->find("call-answered-elsewhere"));

  say(hubA_, *alice, call("s2", "bob_b"));
  say(hubB_, *bobThere, about("decline-call", "s2"));
  EXPECT_TRUE(alice->find("call-rejected"));
  EXPECT_TRUE(bobHere->find("call-canceled"));
}

// A node that drains closes its own connections only: a party on another node that spoke
// about a call refereed here stays connected to its node.
TEST_F(ClusterHubTest, DrainClosesOnlyThisNodesConnections) {
  auto alice = online(hubA_, 1, alice_);
  auto bob = online(hubB_, 2, bob_);
  say(hubA_, *alice, call("s1", "bob_b"));
  say(hubB_, *bob, about("accept-call", "s1"));
  ASSERT_TRUE(alice->find("call-accepted"));
  ASSERT_GT(hubA_.connectionCount(), 1u) << "bob_b's connection is known on the referee's node";

  hubA_.closeAll();
  bus_.pump();
  EXPECT_TRUE(alice->closed);
  EXPECT_FALSE(bob->closed);
}

// Departures reach the referee: a ringing callee whose only device (on the other node) goes
// is offline for the caller; a caller that goes cancels the ringing on the other node.
TEST_F(ClusterHubTest, DeparturesOnTheOtherNode) {
  auto alice = online(hubA_, 1, alice_);
  auto bob = online(hubB_, 2, bob_);

  say(hubA_, *alice, call("s1", "bob_b"));
  ASSERT_TRUE(bob->find("incoming-call"));
  hubB_.closed(*bob);
  bus_.pump();
  EXPECT_TRUE(alice->find("recipient-offline"));
  EXPECT_EQ(hubA_.callCount(), 0u);

  alice->sent.clear();
  say(hubA_, *alice, call("s2", "bob_b"));
  EXPECT_TRUE(alice->find("recipient-offline")) << "bob_b has no connection anywhere";

  bob = online(hubB_, 2, bob_);
  say(hubA_, *alice, call("s3", "bob_b"));
  ASSERT_TRUE(bob->find("incoming-call"));
  hubA_.closed(*alice);
  bus_.pump();
  EXPECT_TRUE(bob->find("call-canceled"));
}

// A node that dies takes its users' presence and its connections with it; calls refereed
// elsewhere that it took part in end, and the survivors can call each other again.
TEST_F(ClusterHubTest, LostNode) {
  auto alice = online(hubA_, 1, alice_);
  auto bob = online(hubB_, 2, bob_);
  say(hubA_, *alice, call("s1", "bob_b"));
  say(hubB_, *bob, about("accept-call", "s1"));
  ASSERT_TRUE(alice->find("call-accepted"));
  ASSERT_EQ(hubA_.callCount(), 1u);

  bus_.kill(2);
  EXPECT_TRUE(alice->find("user-disconnected"));
  EXPECT_EQ(hubA_.callCount(), 0u);
  alice->sent.clear();
  say(hubA_, *alice, call("s2", "bob_b"));
  EXPECT_TRUE(alice->find("recipient-offline"));

  // bob_b comes back on the surviving node, as the app reconnects.
  auto again = online(hubA_, 1, bob_);
  say(hubA_, *alice, call("s3", "bob_b"));
  EXPECT_TRUE(again->find("incoming-call"));
}

// A callback push to a user on another node reaches every one of his connections there; to a
// user online nowhere it is not delivered (the caller stores it).
TEST_F(ClusterHubTest, PushToAnotherNode) {
  auto deliver = [](Hub& hub, std::int64_t user, const std::string& text) {
    std::optional<bool> delivered;
    hub.deliver(user, text, [&](bool ok) { delivered = ok; });
    EXPECT_TRUE(delivered.has_value()) << "answered at once by the stand-in";
    return delivered.value_or(false);
  };
  auto bob = online(hubB_, 2, bob_);
  EXPECT_TRUE(deliver(hubA_, bob_.id, R"({"type":"callback-request"})"));
  bus_.pump();
  EXPECT_TRUE(bob->find("callback-request"));
  EXPECT_FALSE(deliver(hubA_, alice_.id, R"({"type":"callback-request"})"));

  // An account removed on one node drops its connections on the others.
  hubA_.disconnectUser(bob_.id);
  bus_.pump();
  EXPECT_TRUE(bob->closed);
  EXPECT_FALSE(deliver(hubA_, bob_.id, "{}"));
}

}  // namespace
}  // namespace tavrello::server::test
