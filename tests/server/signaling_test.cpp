/*
 * Drives the signaling hub end to end: each test puts WebSocket clients online against the server
 * that ServerTest starts, sends JSON frames and waits for the frames that come back. SetUp creates
 * two accounts per test, alice with an avatar and bob_b without one. The ring helper brings a call
 * from alice to bob_b up to the ringing state that most tests start from. The tests cover a full
 * call, refusals, registration, who may relay, stored callback pushes, dropped connections,
 * malformed frames and the sweep driven by the fixture's clock.
 */
#include "server_fixture.h"

#include <regex>

namespace tavrello::server::test {
namespace {

// The caller name in a "call" frame is only a claim: the first test shows the hub uses the
// registered user instead, so any name may be passed here.
Json callMsg(const std::string& from, const std::string& to, const std::string& session) {
  return {{"type", "call"}, {"callerUsername", from}, {"recipientUsername", to}, {"sessionId", session}, {"uuid", "7"}};
}

// Accept, decline, busy, hangup, cancel and established frames need only the session and the other
// party, so they share this shape.
Json sessionMsg(const std::string& type, const std::string& session, const std::string& target) {
  return {{"type", type}, {"sessionId", session}, {"targetUsername", target}};
}

class SignalingTest : public ServerTest {
 protected:
  // Only alice gets an avatar, so bob_b's records must show one and alice's records must show
  // none. The first test checks both.
  void SetUp() override {
    ServerTest::SetUp();
    alice_ = createAccount("alice", kTinyPngBase64);
    bob_ = createAccount("bob_b");
  }

  // alice calls bob_b until bob_b's first connection rings.
  void ring(WsClient& caller, WsClient& callee, const std::string& session) {
    // Both clients must already be registered, the caller as alice and the callee as bob_b. The
    // ring is confirmed on the callee before the caller's call-initiated.
    caller.send(callMsg("alice", "bob_b", session));
    auto incoming = callee.waitFor("incoming-call");
    ASSERT_TRUE(incoming);
    EXPECT_EQ((*incoming)["sessionId"], session);
    ASSERT_TRUE(caller.waitFor("call-initiated"));
  }

  // These are recreated for each test and passed to online() and history() by the tests.
  Account alice_, bob_;
};

TEST_F(SignalingTest, AFullCallIsRefereedRelayedAndRecorded) {
  auto a = online(alice_);
  auto b = online(bob_);
  // A second connection of the same user shows that a ring reaches every connection, but only the
  // one that answers gets the relayed messages afterwards.
  auto b2 = online(bob_);  // bob_b's second device

  // The recipient is named in upper case and the caller is forged. The hub matches the recipient
  // ignoring case and stamps the caller from the token.
  a->send(callMsg("mallory", "BOB_B", "1700000000001"));
  auto initiated = a->waitFor("call-initiated");
  ASSERT_TRUE(initiated);
  EXPECT_EQ((*initiated)["sessionId"], "1700000000001");
  for (auto* dev : {b.get(), b2.get()}) {
    auto incoming = dev->waitFor("incoming-call");
    ASSERT_TRUE(incoming);
    EXPECT_EQ((*incoming)["callerUsername"], "alice") << "the caller is the token's user, not the claim";
    // An avatar path is 32 lowercase hex characters plus ".png" under /uploads/avatars/.
    EXPECT_TRUE(std::regex_match((*incoming)["callerAvatar"].get<std::string>(), std::regex("/uploads/avatars/[0-9a-f]{32}\\.png")));
  }
  // A repeated "call" is answered again and rings nobody twice.
  a->send(callMsg("alice", "bob_b", "1700000000001"));
  EXPECT_TRUE(a->waitFor("call-initiated"));
  // A 150 ms silence on b shows that the repeated call did not ring again.
  EXPECT_FALSE(b->receive(150ms));

  b->send({{"type", "accept-call"}, {"sessionId", "1700000000001"}, {"username", "bob_b"}, {"callerUsername", "alice"}, {"recipientUsername", "bob_b"}});
  auto accepted = a->waitFor("call-accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["recipientUsername"], "bob_b");
  EXPECT_EQ((*accepted)["callerUsername"], "alice");
  EXPECT_TRUE((*accepted)["callerAvatar"].is_string());
  // bob_b has no avatar, so the key is left out rather than sent as null.
  EXPECT_FALSE(accepted->contains("recipientAvatar"));
  // Once b answers, b2 is told the call was answered elsewhere. A late accept from b2 is then
  // refused with call-already-answered.
  EXPECT_TRUE(b2->waitFor("call-answered-elsewhere"));
  b2->send({{"type", "accept-call"}, {"sessionId", "1700000000001"}, {"username", "bob_b"}});
  EXPECT_TRUE(b2->waitFor("call-already-answered"));

  // Offer with a forged sender: the hub stamps the real one.
  a->send({{"type", "webrtc-offer"}, {"sessionId", "1700000000001"}, {"offer", {{"sdp", "v=0 offer"}, {"type", "offer"}}},
           {"targetUsername", "bob_b"}, {"callerUsername", "mallory"}});
  auto offer = b->waitFor("webrtc-offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["callerUsername"], "alice");
  EXPECT_EQ((*offer)["offer"]["sdp"], "v=0 offer");
  EXPECT_EQ((*offer)["offer"]["type"], "offer");
  // The relay carries only the fields the hub stamps or forwards, so the uuid is not passed on.
  EXPECT_FALSE(offer->contains("uuid"));
  EXPECT_FALSE(b2->receive(150ms)) << "only the answering connection gets the relay";

  b->send({{"type", "webrtc-answer"}, {"sessionId", "1700000000001"}, {"answer", {{"sdp", "v=0 answer"}, {"type", "answer"}}}, {"targetUsername", "alice"}});
  auto answer = a->waitFor("webrtc-answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["answer"]["sdp"], "v=0 answer");
  // The answer is stamped with the sender's name, the same way the offer was stamped with the
  // caller's.
  EXPECT_EQ((*answer)["username"], "bob_b");

  Json cand{{"candidate", "candidate:1 1 udp 2122260223 192.0.2.2 5000 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}, {"usernameFragment", ""}};
  a->send({{"type", "ice-candidate"}, {"sessionId", "1700000000001"}, {"candidate", cand}, {"targetUsername", "bob_b"}});
  b->send({{"type", "ice-candidate"}, {"sessionId", "1700000000001"}, {"candidate", cand}, {"targetUsername", "alice"}});
  // Both candidates are sent before either wait, so each direction is relayed while the other is
  // in flight.
  auto cb = b->waitFor("ice-candidate");
  auto ca = a->waitFor("ice-candidate");
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ((*cb)["candidate"], cand);
  EXPECT_EQ((*ca)["username"], "bob_b");

  a->send(sessionMsg("call-established", "1700000000001", "bob_b"));
  EXPECT_TRUE(b->waitFor("call-established"));
  b->send({{"type", "hangup"}, {"sessionId", "1700000000001"}, {"username", "bob_b"}, {"targetUsername", "alice"}});
  auto hangup = a->waitFor("hangup");
  ASSERT_TRUE(hangup);
  EXPECT_EQ((*hangup)["username"], "bob_b");
  // Candidates trailing the hang-up are dropped quietly.
  a->send({{"type", "ice-candidate"}, {"sessionId", "1700000000001"}, {"candidate", cand}});
  // A candidate with no target after the hang-up gets neither a relay nor an error back.
  EXPECT_FALSE(a->receive(150ms));

  // Each party has exactly one history row naming the other, marked answered, with a UTC timestamp
  // to the millisecond.
  for (auto& [who, peer] : {std::pair{alice_, "bob_b"}, std::pair{bob_, "alice"}}) {
    Json h = history(who);
    ASSERT_EQ(h.size(), 1u) << who.name;
    EXPECT_EQ(h[0]["username"], peer);
    EXPECT_EQ(h[0]["wasAnswered"], true);
    EXPECT_TRUE(std::regex_match(h[0]["lastCallTime"].get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
  }
  // Each row shows the peer's avatar: bob_b's row names alice, who has one, and alice's row names
  // bob_b, who has none.
  EXPECT_TRUE(history(bob_)[0]["avatarPath"].is_string());
  EXPECT_TRUE(history(alice_)[0]["avatarPath"].is_null());
}

TEST_F(SignalingTest, RefusalsReachTheCallerAndEndTheCall) {
  // carol is registered but never goes online, so calling her later yields recipient-offline.
  createAccount("carol");
  auto a = online(alice_);
  auto b = online(bob_);

  struct Case {
    const char* reply;     // what bob sends
    const char* expected;  // what alice gets
  } cases[] = {{"decline-call", "call-rejected"}, {"busy", "target-busy"}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own session: "17000000001" plus "0", then plus "1".
    std::string session = "17000000001" + std::to_string(n++);
    ring(*a, *b, session);
    b->send(sessionMsg(c.reply, session, "alice"));
    auto got = a->waitFor(c.expected);
    ASSERT_TRUE(got) << c.reply;
    EXPECT_EQ((*got)["sessionId"], session);
    // Only the busy reply names the target in what alice receives.
    if (std::string(c.expected) == "target-busy") {
      EXPECT_EQ((*got)["targetUsername"], "bob_b");
    }
    // The call is over: accepting it now only says so.
    b->send(sessionMsg("accept-call", session, "alice"));
    auto late = b->waitFor("error");
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)["sessionId"], session);
  }

  ring(*a, *b, "1700000000200");
  // The caller's cancel reaches the ringing callee. Alice's history still has one row because rows
  // are kept per peer, and this last call left it unanswered.
  a->send({{"type", "cancel-call"}, {"callerUsername", "alice"}, {"sessionId", "1700000000200"}, {"targetUsername", "bob_b"}, {"timeout", false}});
  EXPECT_TRUE(b->waitFor("call-canceled"));
  Json h = history(alice_);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["wasAnswered"], false);

  // A name with no account gets user-not-registered, which echoes the recipient and the session.
  a->send(callMsg("alice", "nobody", "1700000000300"));
  auto unknown = a->waitFor("user-not-registered");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["recipientUsername"], "nobody");
  EXPECT_EQ((*unknown)["sessionId"], "1700000000300");

  a->send(callMsg("alice", "carol", "1700000000400"));
  auto offline = a->waitFor("recipient-offline");
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["sessionId"], "1700000000400");

  // Calling oneself, in any case, is refused.
  a->send(callMsg("alice", "ALICE", "1700000000500"));
  EXPECT_TRUE(a->waitFor("error"));
}

TEST_F(SignalingTest, RegistrationNeedsTheUsersOwnToken) {
  // This raw client is not registered yet. It only waits for the server's greeting.
  auto ws = std::make_unique<WsClient>(port());
  ASSERT_TRUE(ws->waitFor("connected"));
  // Any call message sent before registering is refused as "Not registered".
  ws->send(sessionMsg("accept-call", "1", "bob_b"));
  auto early = ws->waitFor("error");
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)["message"], "Not registered");

  // bob_b's token is used for alice's name. The server refuses it and closes the connection; the
  // loop polls for up to 20 × 100 ms for the close.
  ws->send({{"type", "register"}, {"username", "alice"}, {"token", bob_.token}, {"platform", "windows"}});
  auto refused = ws->waitFor("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["message"], "Not authorized");
  for (int i = 0; i < 20 && !ws->closed(); ++i) ws->receive(100ms);
  EXPECT_TRUE(ws->closed());

  // A register without a token, and one with a wrong token on the reconnect path, are both
  // refused. Each uses a fresh connection because a refusal closes the connection.
  for (const Json& reg : {Json{{"type", "register"}, {"username", "alice"}},
                          Json{{"type", "register"}, {"username", "alice"}, {"token", "deadbeef"}, {"isReconnect", true}}}) {
    WsClient other(port());
    ASSERT_TRUE(other.waitFor("connected"));
    other.send(reg);
    EXPECT_TRUE(other.waitFor("error")) << reg;
  }

  // The right token registers, also on the reconnect path, and ping is answered with hangTime.
  WsClient ok(port());
  ASSERT_TRUE(ok.waitFor("connected"));
  // The name is given in upper case, and the reconnect flag is set. Both are accepted with the
  // right token.
  ok.send({{"type", "register"}, {"username", "ALICE"}, {"token", alice_.token}, {"isReconnect", true}});
  auto registered = ok.waitFor("registered");
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)["hangTime"], 30);
  ok.send({{"type", "ping"}, {"from", "alice"}});
  auto pong = ok.waitFor("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["hangTime"], 30);
}

TEST_F(SignalingTest, MessagesAboutSomeoneElsesCallAreRefused) {
  Account carol = createAccount("carol");
  auto a = online(alice_);
  auto b = online(bob_);
  auto c = online(carol);
  ring(*a, *b, "1700000000600");

  // Before the answer, not even the parties may relay.
  a->send({{"type", "webrtc-offer"}, {"sessionId", "1700000000600"}, {"offer", {{"sdp", "x"}, {"type", "offer"}}}, {"targetUsername", "bob_b"}});
  EXPECT_TRUE(a->waitFor("error"));
  // An accept that carries only the session id is enough.
  b->send({{"type", "accept-call"}, {"sessionId", "1700000000600"}});
  ASSERT_TRUE(a->waitFor("call-accepted"));

  // carol is not a party. She tries each kind of message on alice's and bob_b's call, plus a
  // hangup for an unknown session, and each attempt must get an error.
  for (const Json& msg : {Json{{"type", "webrtc-offer"}, {"sessionId", "1700000000600"}, {"offer", {{"sdp", "x"}, {"type", "offer"}}}, {"targetUsername", "bob_b"}},
                          Json{{"type", "ice-candidate"}, {"sessionId", "1700000000600"}, {"candidate", {{"candidate", "x"}}}, {"targetUsername", "alice"}},
                          sessionMsg("hangup", "1700000000600", "alice"), sessionMsg("accept-call", "1700000000600", "alice"),
                          sessionMsg("cancel-call", "1700000000600", "bob_b"), sessionMsg("decline-call", "1700000000600", "alice"),
                          sessionMsg("hangup", "9999", "alice")}) {
    c->send(msg);
    auto err = c->waitFor("error");
    ASSERT_TRUE(err) << msg;
  }
  // Nothing reaches the parties. The second wait is shorter because the first has already let time
  // pass.
  EXPECT_FALSE(a->receive(150ms));
  EXPECT_FALSE(b->receive(50ms));
  // The parties' own call is intact.
  a->send(sessionMsg("call-established", "1700000000600", "bob_b"));
  EXPECT_TRUE(b->waitFor("call-established"));
}

TEST_F(SignalingTest, CallbackRequestsAreDeliveredNowOrAtTheNextRegistration) {
  // The request is posted with alice's token while bob_b is offline, so it is stored until bob_b
  // registers.
  Json request{{"userId", alice_.id}, {"username", "alice"}, {"recipientUsername", "bob_b"},
               {"title", "alice wants a callback"}, {"body", "Please call me back when you get a chance."}};
  auto r = post("/api/users/requestCallback", request, alice_.token);
  ASSERT_EQ(r.status, 200) << r.body;

  auto b = online(bob_);
  auto push = b->waitFor("push");
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["title"], "alice wants a callback");
  EXPECT_EQ((*push)["body"], "Please call me back when you get a chance.");
  EXPECT_EQ((*push)["payload"]["type"], "call");
  EXPECT_EQ((*push)["payload"]["username"], "alice");
  // The payload's avatar must start with "/uploads/avatars/".
  EXPECT_TRUE((*push)["payload"]["avatar"].get<std::string>().rfind("/uploads/avatars/", 0) == 0);

  // Delivered once: a second device registering later gets nothing stored.
  auto b2 = online(bob_);
  // The stored push was removed when it was delivered, so a later registration finds nothing.
  EXPECT_FALSE(b2->waitFor("push", 150ms));

  // Online: straight to every connection.
  request["body"] = "again";
  // bob_b is online on two connections now, so both get the push live.
  ASSERT_EQ(post("/api/users/requestCallback", request, alice_.token).status, 200);
  for (auto* dev : {b.get(), b2.get()}) {
    auto live = dev->waitFor("push");
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["body"], "again");
  }
}

TEST_F(SignalingTest, DroppedPartiesEndCallsThatAreNotUpYet) {
  {
    auto a = online(alice_);
    auto b = online(bob_);
    ring(*a, *b, "1700000000700");
    // The caller drops while ringing. The callee is told of the disconnect and that the call is
    // canceled.
    a->close();
    auto gone = b->waitFor("user-disconnected");
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["username"], "alice");
    EXPECT_TRUE(b->waitFor("call-canceled"));
  }
  auto a = online(alice_);
  auto b = online(bob_);
  ring(*a, *b, "1700000000800");
  b->send(sessionMsg("accept-call", "1700000000800", "alice"));
  ASSERT_TRUE(a->waitFor("call-accepted"));
  // The callee's "close" after accepting, but before the call is established, is reported to the
  // caller as a disconnect.
  b->send({{"type", "close"}, {"username", "bob_b"}});
  auto gone = a->waitFor("user-disconnected");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["username"], "bob_b");

  // An established call survives a dropped signaling connection.
  auto b3 = online(bob_);
  ring(*a, *b3, "1700000000900");
  b3->send(sessionMsg("accept-call", "1700000000900", "alice"));
  ASSERT_TRUE(a->waitFor("call-accepted"));
  a->send(sessionMsg("call-established", "1700000000900", "bob_b"));
  ASSERT_TRUE(b3->waitFor("call-established"));
  b3->close();
  // After call-established, dropping the connection is not reported within 200 ms.
  EXPECT_FALSE(a->waitFor("user-disconnected", 200ms));
}

TEST_F(SignalingTest, MalformedFramesAreAnsweredAndTheServerKeepsServing) {
  auto a = online(alice_);
  // The frames are: not JSON, JSON that is not an object, a type that is not a string, an unknown
  // type, a session id with path characters, and an offer that is not an object. Each must get an
  // error with a string message while the connection stays open.
  for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string("{\"type\":5}"),
                                 std::string("{\"type\":\"teleport\"}"), std::string("{\"type\":\"call\",\"sessionId\":\"../x\"}"),
                                 std::string("{\"type\":\"webrtc-offer\",\"sessionId\":\"1\",\"offer\":\"text\"}")}) {
    a->send(bad);
    auto err = a->waitFor("error");
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE((*err)["message"].is_string());
  }
  a->send(Json{{"type", "ping"}});
  EXPECT_TRUE(a->waitFor("pong"));

  // A frame one byte over the limit closes only that connection. A new connection is then served
  // as usual.
  a->send(std::string(config_.limits.maxFrameBytes + 1, ' '));
  for (int i = 0; i < 20 && !a->closed(); ++i) a->receive(100ms);
  EXPECT_TRUE(a->closed()) << "an oversized frame ends that connection only";
  auto again = online(alice_);
  again->send(Json{{"type", "ping"}});
  EXPECT_TRUE(again->waitFor("pong"));
}

// The timing rules themselves are tested on the hub with a virtual clock; here only that the
// server's timer sweeps the hub on the server's clock.
TEST_F(SignalingTest, TheServerSweepsTheHubOnItsClock) {
  auto a = online(alice_);
  auto b = online(bob_);
  ring(*a, *b, "1700000001000");
  // Advancing the fixture's clock by the ring time-out cancels the ring, but the caller's
  // connection stays open.
  clock_.advance(config_.ringTimeout);
  auto canceled = b->waitFor("call-canceled");
  ASSERT_TRUE(canceled);
  EXPECT_EQ((*canceled)["sessionId"], "1700000001000");
  EXPECT_FALSE(a->closed());

  // After the idle time both silent connections are closed. The loop polls up to 40 rounds of two
  // 25 ms reads.
  clock_.advance(config_.effectiveIdleTimeout());
  for (int i = 0; i < 40 && !(a->closed() && b->closed()); ++i) {
    a->receive(25ms);
    b->receive(25ms);
  }
  EXPECT_TRUE(a->closed() && b->closed()) << "silent past the idle time";
}

}  // namespace
}  // namespace tavrello::server::test
