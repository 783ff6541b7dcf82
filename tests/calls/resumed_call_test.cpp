/*
 * Checks that a call accepted before start-up, and stored as pending preferences, is resumed after
 * registration. Each test builds a ResumedEnv, registers as bob, and then drives the scripted
 * server's frames and the virtual clock. The first test covers the full path: the accept-call
 * frame goes out, early ICE candidates are buffered, the offer is answered, the buffered
 * candidates are replayed, the conversation opens and then ends. The other two tests cover a
 * pending call that is too old, and an accepted call whose offer never arrives before the link
 * setup bound.
 */
#include "call_env.h"

#include <gtest/gtest.h>

namespace tavrello {
using namespace std::chrono_literals;
using testing::WsFixture;
using Json = nlohmann::ordered_json;

namespace {

// Builds an ice-candidate frame for the given session. Frames from a foreign session id are used
// to check that only the stored session's candidates are kept.
Json candidate(const std::string& session, const char* line) {
  return Json{{"type", "ice-candidate"},
              {"sessionId", session},
              {"candidate", {{"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
}

// The calls exist before the registration, as the shell makes them at an automatic login.
struct ResumedEnv : testing::SignalingEnv {
  // ageMs sets how old the pending call looks when registration reads it. The stored preferences
  // must be in place before start(), because the calls are meant to exist before the registration.
  explicit ResumedEnv(qint64 ageMs) {
    server.scriptSignaling();
    // The session id is a millisecond timestamp taken from the virtual clock. With ageMs 59'000 it
    // is the time 59 s before now, and the pending call's age is measured from that value.
    session = QString::number(clock.nowMs() - ageMs);
    storeString(prefkeys::kPendingCallSessionId, session);
    storeString(prefkeys::kPendingCallCallerUsername, QStringLiteral("alice"));
    storeString(prefkeys::kPendingCallCallerAvatar, QStringLiteral("/a/alice.png"));
    auto& ws = start();
    // The peer service signals through the started socket, which both lambdas capture by
    // reference. The socket must therefore outlive peer and calls, which the destructor's order
    // secures.
    peer = std::make_unique<WebRTCService>(
        engine, WebRTCService::Signaling{[&ws](const Json& m) { ws.sendMessage(m); },
                                         [&ws]() { return ws.clearLocalPendingCallState(); }},
        WebRTCService::Options{}, clock);
    calls = std::make_unique<CallsManager>(
        QStringLiteral("bob"),
        CallsServices{std::make_shared<WebSocketCallSignaling>(ws), *peer, bus, sound, history, config, clock, nullptr,
                      nullptr, nullptr});
    screen.observe(*calls);
    connect();
  }
  // calls holds a reference to *peer, so it is released first. Processing events afterwards runs
  // whatever the teardown queued before the environment's members go away.
  ~ResumedEnv() {
    calls.reset();
    peer.reset();
    testing::VirtualClock::processEvents();
  }
  // Records what the first opened conversation reports, so tests can assert that it was a resumed
  // call and which contact it carried.
  void connect() {
    QObject::connect(calls.get(), &CallsManager::conversationStarted, calls.get(), [this](Call* call) {
      resumedConversation = call->isResumed();
      contact = call->contact();
    });
  }

  QString session;
  testing::FakeDeviceInfo device;
  ApiService api{config, preferences, device, clock};
  HistoryService history{preferences, api, config};
  testing::FakeSoundPlayerFactory players;
  SoundService sound{players.function(), [] { return false; }, QStringLiteral("/sounds"), clock};
  testing::FakePeerConnectionFactory engine;
  std::unique_ptr<WebRTCService> peer;
  std::unique_ptr<CallsManager> calls;
  testing::CallRecorder screen;
  bool resumedConversation = false;
  std::optional<AppContact> contact;
};

}  // namespace

// The stored call accepted before start-up: early candidates are kept, the offer of that call is
// answered, the candidates follow in arrival order, and the conversation opens as a resumed one.
TEST(ResumedCall, AnswersTheStoredCallsOfferAndReplaysEarlyCandidates) {
  // 59 s old: just under the one-minute limit that the expired test crosses.
  ResumedEnv t(59'000);
  t.registerAs(QStringLiteral("bob"));
  ASSERT_TRUE(t.server.waitForFrames(QStringLiteral("accept-call"), 1));
  ASSERT_NE(t.calls->current(), nullptr);
  EXPECT_EQ(t.calls->state(), CallState::settingUpLink);
  const std::string sid = t.session.toStdString();
  t.server.send(candidate(sid, "candidate:1 1 udp 1 192.0.2.1 1000 typ host"));
  // This candidate belongs to session 999, not to the stored one. The wait below expects exactly
  // two stored candidates, so this one must not be kept.
  t.server.send(candidate("999", "candidate:9 1 udp 1 192.0.2.9 9000 typ host"));
  t.server.send(candidate(sid, "candidate:2 1 udp 1 192.0.2.2 2000 typ host"));
  ASSERT_TRUE(WsFixture::waitUntil([&] { return t.log.count(QStringLiteral("Storing ICE candidate for later")) == 2; }));
  // An offer from another session and caller comes first. The single connection asserted later
  // shows it is not answered.
  t.server.send(Json{{"type", "webrtc-offer"}, {"sessionId", "999"}, {"callerUsername", "mallory"},
                     {"offer", {{"sdp", "v=0"}, {"type", "offer"}}}});
  t.server.send(Json{{"type", "webrtc-offer"},
                     {"sessionId", sid},
                     {"callerUsername", "alice"},
                     {"offer", {{"sdp", testing::FakeConnection::defaultSdp(QStringLiteral("offer")).toStdString()},
                                {"type", "offer"}}}});
  ASSERT_TRUE(t.server.waitForFrames(QStringLiteral("webrtc-answer"), 1));
  ASSERT_TRUE(WsFixture::waitUntil([&] { return t.resumedConversation; }));
  // Lets timers that follow the answer fire before the assertions.
  t.clock.advance(100ms);

  ASSERT_EQ(t.engine.connections().size(), 1u);
  const auto& added = t.engine.last()->addedCandidates;
  ASSERT_EQ(added.size(), 2u);
  EXPECT_TRUE(added[0].candidate.contains(QStringLiteral("192.0.2.1")));
  EXPECT_TRUE(added[1].candidate.contains(QStringLiteral("192.0.2.2")));
  EXPECT_TRUE(t.log.contains(QStringLiteral("Processing 2 stored ICE candidates")));
  EXPECT_TRUE(t.log.contains(QStringLiteral("WS: Navigating to chat screen")));
  const auto answer = t.server.framesOfType(QStringLiteral("webrtc-answer")).front();
  EXPECT_EQ(answer["sessionId"], sid);
  EXPECT_EQ(answer["targetUsername"], "alice");
  EXPECT_EQ(t.screen.take(), QStringList{QStringLiteral("open conversation alice")});
  ASSERT_TRUE(t.contact);
  // The stored avatar path is relative; the contact carries it prefixed with the test's web
  // origin.
  EXPECT_EQ(t.contact->avatarPath, QStringLiteral("https://web.test/a/alice.png"));

  // Later candidates are added at once.
  t.server.send(candidate(sid, "candidate:3 1 udp 1 192.0.2.3 3000 typ host"));
  ASSERT_TRUE(WsFixture::waitUntil([&] { return t.engine.last()->addedCandidates.size() == 3; }));
  EXPECT_TRUE(WsFixture::waitUntil([&] { return t.log.contains(QStringLiteral("Successfully added ICE candidate")); }));

  // The conversation's hang-up ends the call once: the link closes, nothing is left.
  Call* call = t.calls->current();
  // The second conversationEnded must change nothing: one close, one pop to home, no live call
  // left.
  t.calls->conversationEnded(call);
  t.calls->conversationEnded(call);
  t.clock.advance(100ms);
  EXPECT_TRUE(t.engine.last()->closed);
  EXPECT_EQ(t.calls->state(), CallState::idle);
  EXPECT_EQ(t.screen.take(), QStringList{QStringLiteral("pop to home")});
  EXPECT_EQ(t.calls->liveCalls(), 0);
}

// A pending call older than a minute is cleared: no accept, no call.
TEST(ResumedCall, AnExpiredPendingCallIsNotResumed) {
  // 61 s old: 61000 / 60000 = 1.0167 minutes, which the log prints as 1.02.
  ResumedEnv t(61'000);
  t.registerAs(QStringLiteral("bob"));
  t.clock.advance(100ms);
  EXPECT_TRUE(t.log.contains(QStringLiteral("**** Pending call state is too old (1.02 minutes), clearing it")));
  EXPECT_TRUE(t.server.framesOfType(QStringLiteral("accept-call")).empty());
  EXPECT_EQ(t.calls->current(), nullptr);
}

// Nothing comes after the acceptance (the caller went): the link bound ends the resumed call and
// tells the caller.
TEST(ResumedCall, AnOfferThatNeverComesEndsTheCallWithinTheLinkBound) {
  ResumedEnv t(1'000);
  t.registerAs(QStringLiteral("bob"));
  ASSERT_TRUE(t.server.waitForFrames(QStringLiteral("accept-call"), 1));
  // 100 ms before the bound the call is still setting up. 200 ms later it is 100 ms past the
  // bound, and it must be idle, with a hangup carrying the stored session id.
  t.clock.advance(CallsManager::kLinkSetupBound - 100ms);
  EXPECT_EQ(t.calls->state(), CallState::settingUpLink);
  t.clock.advance(200ms);
  EXPECT_EQ(t.calls->state(), CallState::idle);
  ASSERT_TRUE(t.server.waitForFrames(QStringLiteral("hangup"), 1));
  EXPECT_EQ(t.server.framesOfType(QStringLiteral("hangup")).front()["sessionId"], t.session.toStdString());
}

}  // namespace tavrello
