#include "core/calls/resumed_call.h"
#include "core/services/webrtc_service.h"
#include "fake_peer_connection.h"
#include "signaling_env.h"

#include <gtest/gtest.h>

namespace tavrello {
using namespace std::chrono_literals;
using testing::SignalingEnv;
using testing::WsFixture;
using Json = nlohmann::ordered_json;

namespace {

class RecordingRoot final : public RootView {
 public:
  QStringList shown;
  std::function<void()> hangup;
  std::optional<AppContact> contact;
  bool hasRoot() const override { return true; }
  void showConversationAsRoot(const QString& peer, const AppContact& c, std::function<void()> onHangup) override {
    shown << QStringLiteral("conversation ") + peer;
    contact = c;
    hangup = std::move(onHangup);
  }
  void showHomeAsRoot() override { shown << QStringLiteral("home"); }
};

Json candidate(const char* session, const char* line) {
  return Json{{"type", "ice-candidate"},
              {"sessionId", session},
              {"candidate", {{"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
}

}  // namespace

// The stored call accepted before start-up: early candidates are kept, the offer of that call is
// answered, the candidates follow in arrival order, and the conversation becomes the root.
TEST(ResumedCall, AnswersTheStoredCallsOfferAndReplaysEarlyCandidates) {
  SignalingEnv t;
  t.server.scriptSignaling();
  const QString session = QString::number(t.clock.nowMs() - 59'000);
  t.storeString(prefkeys::kPendingCallSessionId, session);
  t.storeString(prefkeys::kPendingCallCallerUsername, QStringLiteral("alice"));
  t.storeString(prefkeys::kPendingCallCallerAvatar, QStringLiteral("/a/alice.png"));
  auto& ws = t.start();
  testing::FakePeerConnectionFactory engine;
  WebRTCService peer(engine, {[&ws](const Json& m) { ws.sendMessage(m); }, [&ws]() { return ws.clearLocalPendingCallState(); }},
                     {}, t.clock);
  RecordingRoot root;
  ResumedCall resumed(ws, peer, t.config, root);
  resumed.install();
  // The home screen's handlers are taken over.
  ws.addMessageHandler(QStringLiteral("webrtc-offer"), [](const Json&) { ADD_FAILURE() << "home screen offer handler ran"; });

  t.registerAs(QStringLiteral("bob"));
  ASSERT_TRUE(t.server.waitForFrames(QStringLiteral("accept-call"), 1));
  const std::string sid = session.toStdString();
  t.server.send(candidate(sid.c_str(), "candidate:1 1 udp 1 192.0.2.1 1000 typ host"));
  t.server.send(candidate("999", "candidate:9 1 udp 1 192.0.2.9 9000 typ host"));
  t.server.send(candidate(sid.c_str(), "candidate:2 1 udp 1 192.0.2.2 2000 typ host"));
  ASSERT_TRUE(WsFixture::waitUntil([&] { return resumed.storedCandidateCount() == 2; }));
  t.server.send(Json{{"type", "webrtc-offer"}, {"sessionId", "999"}, {"callerUsername", "mallory"},
                     {"offer", {{"sdp", "v=0"}, {"type", "offer"}}}});
  t.server.send(Json{{"type", "webrtc-offer"},
                     {"sessionId", sid},
                     {"callerUsername", "alice"},
                     {"offer", {{"sdp", testing::FakeConnection::defaultSdp(QStringLiteral("offer")).toStdString()},
                                {"type", "offer"}}}});
  ASSERT_TRUE(t.server.waitForFrames(QStringLiteral("webrtc-answer"), 1));
  ASSERT_TRUE(WsFixture::waitUntil([&] { return !root.shown.isEmpty(); }));
  t.clock.advance(100ms);

  ASSERT_EQ(engine.connections().size(), 1u);
  const auto& added = engine.last()->addedCandidates;
  ASSERT_EQ(added.size(), 2u);
  EXPECT_TRUE(added[0].candidate.contains(QStringLiteral("192.0.2.1")));
  EXPECT_TRUE(added[1].candidate.contains(QStringLiteral("192.0.2.2")));
  EXPECT_TRUE(t.log.contains(QStringLiteral("Processing 2 stored ICE candidates")));
  EXPECT_TRUE(t.log.contains(QStringLiteral("WS: Navigating to chat screen")));
  const auto answer = t.server.framesOfType(QStringLiteral("webrtc-answer")).front();
  EXPECT_EQ(answer["sessionId"], sid);
  EXPECT_EQ(answer["targetUsername"], "alice");
  EXPECT_EQ(root.shown, QStringList{QStringLiteral("conversation alice")});
  EXPECT_EQ(root.contact->avatarPath, QStringLiteral("https://web.test/a/alice.png"));

  // Later candidates are added at once.
  t.server.send(candidate(sid.c_str(), "candidate:3 1 udp 1 192.0.2.3 3000 typ host"));
  ASSERT_TRUE(WsFixture::waitUntil([&] { return engine.last()->addedCandidates.size() == 3; }));
  EXPECT_TRUE(WsFixture::waitUntil([&] { return t.log.contains(QStringLiteral("Successfully added ICE candidate")); }));

  root.hangup();
  t.clock.advance(100ms);
  EXPECT_TRUE(t.log.contains(QStringLiteral("Chat screen disconnect called")));
  EXPECT_TRUE(engine.last()->closed);
  EXPECT_EQ(root.shown.last(), QStringLiteral("home"));
}

}  // namespace tavrello
