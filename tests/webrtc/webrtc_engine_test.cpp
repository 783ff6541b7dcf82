// Two WebRTCService instances on the real engine, signalled through the WebSocket fixture.
// Runs only inside a loopback-only network namespace (netns-run.sh).
#include "core/services/signaling_messages.h"
#include "core/util/error_text.h"
#include "core/util/verification_code.h"
#include "log_capture.h"
#include "signaling_peer.h"
#include "ws_fixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace tavrello::testing {
namespace {

constexpr int kSetUpLimitMs = 20000;

QString sessionId() { return QString::number(QDateTime::currentMSecsSinceEpoch()); }

// 1 000 words: plain, accented, emoji (with joiners and modifiers), CJK, and one text of exactly
// 200 000 bytes in the middle.
QStringList words(const QString& who) {
  const QStringList samples = {QStringLiteral("hello"), QStringLiteral("Grüße"), QStringLiteral("👋"),
                               QStringLiteral("👩‍👩‍👧‍👦"), QStringLiteral("👍🏽"), QStringLiteral("日本語"),
                               QStringLiteral("__TYPING_START__"), QStringLiteral("a b\tc\nd")};
  QStringList list;
  for (int i = 0; i < 1000; ++i) list.push_back(samples[i % samples.size()] + QString::number(i) + who);
  list[500] = QStringLiteral("ab€😀").repeated(22222) + QStringLiteral("xx");  // 22 222 * 9 + 2 bytes
  return list;
}

using Json = nlohmann::ordered_json;

QString text(const Json& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// The fingerprint a description announces, as the code takes it.
DtlsFingerprint fingerprintIn(const QString& sdp) {
  const QString line = WebRTCService::_extractFingerprint(sdp);
  return {line.section(u' ', 0, 0), line.section(u' ', 1)};
}

// What a signaling backend that wanted to read the words could do: it answers the caller's offer
// with a peer connection of its own, calls the callee in the caller's name with a second one
// (both descriptions carry its own certificates) and carries every word across.
class MiddleRelay {
  WsFixture& _fixture;

 public:
  explicit MiddleRelay(WsFixture& fixture)
      : _fixture(fixture),
        towardCaller(PeerConnectionFactory::engine(), {[this](const Json& m) { _fixture.send(m); }, {}},
                     SignalingPeer::loopbackOptions()),
        towardCallee(PeerConnectionFactory::engine(), {[this](const Json& m) { _fixture.send(m); }, {}},
                     SignalingPeer::loopbackOptions()) {
    fixture.reply(QStringLiteral("webrtc-offer"), [this](const Json& frame) {
      takeOffer(frame);
      return std::vector<Json>{};
    });
    fixture.reply(QStringLiteral("webrtc-answer"), [this](const Json& frame) {
      takeAnswer(frame);
      return std::vector<Json>{};
    });
    fixture.reply(QStringLiteral("ice-candidate"), [this](const Json& frame) {
      const bool fromCaller = text(frame, "from") == _caller;
      (fromCaller ? _callerCandidates : _calleeCandidates).push_back(frame["candidate"]);
      addHeldCandidates();
      return std::vector<Json>{};
    });
    QObject::connect(&towardCaller, &WebRTCService::messageStream, [this](const Message& m) {
      if (!m.isMe()) towardCallee.sendMessage(m.text);
    });
    QObject::connect(&towardCallee, &WebRTCService::messageStream, [this](const Message& m) {
      if (!m.isMe()) towardCaller.sendMessage(m.text);
    });
  }

  ~MiddleRelay() {
    for (const char* type : {"webrtc-offer", "webrtc-answer", "ice-candidate"}) _fixture.removeReply(QString::fromLatin1(type));
  }

  bool open() const {
    for (const auto* side : {&towardCaller, &towardCallee}) {
      if (side->dataChannelState() != DataChannelState::Open) return false;
    }
    return true;
  }

  WebRTCService towardCaller;
  WebRTCService towardCallee;
  QString answerToCaller;  // as the caller received it
  QStringList errors;

 private:
  QCoro::Task<void> takeOffer(Json frame) {
    std::exception_ptr error;
    try {
      const QString sessionId = text(frame, "sessionId");
      _caller = text(frame, "callerUsername");
      const QString callee = text(frame, "targetUsername");
      co_await towardCaller.initializePeerConnection(sessionId, _caller, false);
      co_await towardCaller.setRemoteDescription(text(frame["offer"], "sdp"), QStringLiteral("offer"));
      answerToCaller = co_await towardCaller.createAnswer();
      _fixture.send(signaling::webrtcAnswer(sessionId, answerToCaller, _caller));
      _callerReady = true;
      co_await towardCallee.initializePeerConnection(sessionId, callee, true);
      Json forwarded = frame;
      forwarded["offer"]["sdp"] = (co_await towardCallee.createOffer()).toStdString();
      _fixture.send(forwarded);
      addHeldCandidates();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) errors << QStringLiteral("offer: ") + describeError(error);
  }

  QCoro::Task<void> takeAnswer(Json frame) {
    std::exception_ptr error;
    try {
      co_await towardCallee.setRemoteDescription(text(frame["answer"], "sdp"), QStringLiteral("answer"));
      _calleeReady = true;
      addHeldCandidates();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) errors << QStringLiteral("answer: ") + describeError(error);
  }

  // Each side takes candidates once its own set-up has got that far.
  void addHeldCandidates() {
    if (_callerReady) {
      for (auto& candidate : std::exchange(_callerCandidates, {})) towardCaller.addIceCandidate(candidate);
    }
    if (_calleeReady) {
      for (auto& candidate : std::exchange(_calleeCandidates, {})) towardCallee.addIceCandidate(candidate);
    }
  }

  QString _caller;
  bool _callerReady = false;
  bool _calleeReady = false;
  std::vector<Json> _callerCandidates;
  std::vector<Json> _calleeCandidates;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { SignalingPeer::relayCallMessages(relay); }

  // Calls bob from alice and waits until both channels are open.
  void connect(SignalingPeer& caller, SignalingPeer& callee) {
    ASSERT_TRUE(WsFixture::waitUntil([&]() { return caller.signalingOpen() && callee.signalingOpen(); }));
    caller.call(callee.name(), sessionId());
    ASSERT_TRUE(WsFixture::waitUntil([&]() { return caller.channelOpen() && callee.channelOpen(); }, kSetUpLimitMs))
        << (caller.errors() + callee.errors()).join(u'\n').toStdString();
    ASSERT_TRUE(caller.errors().isEmpty() && callee.errors().isEmpty());
  }

  WsFixture relay;
};

TEST_F(EngineTest, ThousandWordsEachWayArriveWholeAndInOrder) {
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  SignalingPeer bob(QStringLiteral("bob"), relay.url());
  connect(alice, bob);

  // The descriptions on the wire are the rewritten ones, and the engine accepted them both ways.
  const auto offers = relay.framesOfType(QStringLiteral("webrtc-offer"));
  ASSERT_EQ(offers.size(), 1u);
  const auto offer = QString::fromStdString(offers[0]["offer"]["sdp"].get<std::string>());
  EXPECT_FALSE(offer.contains(u'\r'));
  EXPECT_TRUE(offer.endsWith(QLatin1String("a=setup:actpass\na=mid:0\na=sctp-port:5000\na=max-message-size:262144\n")));
  for (const auto& candidate : relay.framesOfType(QStringLiteral("ice-candidate"))) {
    EXPECT_FALSE(candidate["candidate"]["usernameFragment"].get<std::string>().empty());
  }

  const QStringList fromAlice = words(QStringLiteral("a"));
  const QStringList fromBob = words(QStringLiteral("b"));
  for (int i = 0; i < fromAlice.size(); ++i) {
    alice.service().sendMessage(fromAlice[i]);
    bob.service().sendMessage(fromBob[i]);
  }
  ASSERT_TRUE(WsFixture::waitUntil(
      [&]() { return alice.received().size() >= fromBob.size() && bob.received().size() >= fromAlice.size(); }, 30000))
      << alice.received().size() << " " << bob.received().size();
  EXPECT_TRUE(bob.received() == fromAlice);
  EXPECT_TRUE(alice.received() == fromBob);
  EXPECT_EQ(bob.received()[500].toUtf8().size(), 200000);
}

TEST_F(EngineTest, BothEndsShowOneCodeAndEachNewCallANewOne) {
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  SignalingPeer bob(QStringLiteral("bob"), relay.url());
  QStringList codes;
  for (int call = 0; call < 2; ++call) {
    connect(alice, bob);
    const auto code = alice.service().verificationCode();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(bob.service().verificationCode(), code);
    codes << *code;
    QCoro::waitFor(alice.service().close());
    QCoro::waitFor(bob.service().close());
  }
  EXPECT_NE(codes[0], codes[1]) << "each call gets new certificates";
}

TEST_F(EngineTest, ARelayInTheMiddleCarriesTheWordsButTheTwoEndsShowDifferentCodes) {
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  SignalingPeer bob(QStringLiteral("bob"), relay.url());
  MiddleRelay middle(relay);
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return alice.signalingOpen() && bob.signalingOpen(); }));
  alice.call(QStringLiteral("bob"), sessionId());
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return alice.channelOpen() && bob.channelOpen() && middle.open(); },
                                   kSetUpLimitMs))
      << (alice.errors() + bob.errors() + middle.errors).join(u'\n').toStdString();

  // To both ends the link looks like any other: the words flow both ways.
  alice.service().sendMessage(QStringLiteral("hello bob"));
  bob.service().sendMessage(QStringLiteral("hello alice"));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return !alice.received().isEmpty() && !bob.received().isEmpty(); }, 10000));
  EXPECT_EQ(bob.received(), QStringList{QStringLiteral("hello bob")});
  EXPECT_EQ(alice.received(), QStringList{QStringLiteral("hello alice")});

  // Only the codes tell: each end shares its code with the relay, not with the other end.
  const auto aliceCode = alice.service().verificationCode();
  const auto bobCode = bob.service().verificationCode();
  ASSERT_TRUE(aliceCode && bobCode);
  EXPECT_NE(aliceCode, bobCode);
  EXPECT_EQ(aliceCode, middle.towardCaller.verificationCode());
  EXPECT_EQ(bobCode, middle.towardCallee.verificationCode());
  // And alice's is the code of the two descriptions she exchanged: her offer and the answer she got.
  const auto offers = relay.framesOfType(QStringLiteral("webrtc-offer"));
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(aliceCode, verificationCode(fingerprintIn(text(offers[0]["offer"], "sdp")), fingerprintIn(middle.answerToCaller)));
}

TEST_F(EngineTest, TextOverTheSizeLimitIsRefusedAndTheChannelLivesOn) {
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  SignalingPeer bob(QStringLiteral("bob"), relay.url());
  connect(alice, bob);
  LogCapture logs;

  alice.service().sendMessage(QString(262145, u'x'));
  alice.service().sendMessage(QString(262144, u'y'));
  alice.service().sendMessage(QStringLiteral("after"));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return bob.received().size() >= 2; }, 10000));
  EXPECT_EQ(bob.received().size(), 2);
  EXPECT_EQ(bob.received()[0], QString(262144, u'y'));
  EXPECT_EQ(bob.received()[1], QStringLiteral("after"));
  EXPECT_TRUE(logs.contains(QStringLiteral("Error sending message: message of 262145 bytes exceeds the 262144-byte limit")));
  EXPECT_TRUE(alice.channelOpen());
}

TEST_F(EngineTest, ClosedLinkStaysQuietAndTheNextCallWorks) {
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  SignalingPeer bob(QStringLiteral("bob"), relay.url());
  connect(alice, bob);

  QCoro::waitFor(alice.service().close());
  const auto statesAfterClose = alice.states().size();
  // Bob sees the link go; alice reports nothing more, whatever the engine still does.
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return !bob.channelOpen(); }, 10000));
  WsFixture::waitUntil([]() { return false; }, 300);
  EXPECT_EQ(alice.states().size(), statesAfterClose);
  EXPECT_FALSE(alice.service().hasPeerConnection());

  // Roles swapped on the same services.
  connect(bob, alice);
  bob.service().sendMessage(QStringLiteral("again"));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return !alice.received().isEmpty(); }, 5000));
  EXPECT_EQ(alice.received().last(), QStringLiteral("again"));
}

TEST_F(EngineTest, KilledPeerTurnsTheLinkDisconnectedOrFailed) {
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  QProcess callee;
  callee.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  callee.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--callee"), relay.url(), QStringLiteral("bob")});
  ASSERT_TRUE(callee.waitForStarted(5000));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return alice.signalingOpen() && relay.connectionCount() >= 2; }, 10000));

  alice.call(QStringLiteral("bob"), sessionId());
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return alice.channelOpen(); }, kSetUpLimitMs))
      << alice.errors().join(u'\n').toStdString();
  callee.kill();
  callee.waitForFinished(5000);

  // The engine notices a silent peer only through its ICE timers: several seconds of real time.
  const auto down = [&]() {
    for (auto state : alice.states()) {
      if (state == PeerConnectionState::Disconnected || state == PeerConnectionState::Failed) return true;
    }
    return false;
  };
  EXPECT_TRUE(WsFixture::waitUntil(down, 40000));
}

TEST_F(EngineTest, ProcessExitsCleanlyWithALinkStillOpen) {
  // Like the never-destroyed singleton: the engine must wind down when the application object
  // goes, before static destruction, or the process aborts on its way out.
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));  // leaked on purpose
  child.setProcessEnvironment(environment);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--leave-open"), relay.url()});
  ASSERT_TRUE(child.waitForStarted(5000));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return child.state() == QProcess::NotRunning; }, 30000));
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0);
}

// The far end of the kill test, in its own process: answers one call, then waits to be killed.
int runCallee(const QString& relayUrl, const QString& name) {
  SignalingPeer callee(name, relayUrl);
  QTimer::singleShot(60000, qApp, &QCoreApplication::quit);
  return QCoreApplication::exec();
}

// Opens a link between two services that are never destroyed, then leaves main with it open.
int runLeaveOpen(const QString& relayUrl) {
  auto* alice = new SignalingPeer(QStringLiteral("alice"), relayUrl);
  auto* bob = new SignalingPeer(QStringLiteral("bob"), relayUrl);
  if (!WsFixture::waitUntil([&]() { return alice->signalingOpen() && bob->signalingOpen(); })) return 3;
  alice->call(QStringLiteral("bob"), sessionId());
  if (!WsFixture::waitUntil([&]() { return alice->channelOpen() && bob->channelOpen(); }, kSetUpLimitMs)) return 4;
  alice->service().sendMessage(QStringLiteral("still here"));
  return 0;
}

}  // namespace
}  // namespace tavrello::testing

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "--callee") == 0) {
    return tavrello::testing::runCallee(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  }
  if (argc == 3 && std::strcmp(argv[1], "--leave-open") == 0) {
    return tavrello::testing::runLeaveOpen(QString::fromLocal8Bit(argv[2]));
  }
  if (!tavrello::testing::SignalingPeer::networkIsLoopbackOnly()) {
    std::fprintf(stderr, "These tests open real peer connections: run them through netns-run.sh.\n");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
