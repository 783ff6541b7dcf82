// WebRTCService against a fake engine, on virtual time.
#include "core/services/webrtc_service.h"
#include "core/util/verification_code.h"
#include "fake_peer_connection.h"
#include "log_capture.h"
#include "run_task.h"
#include "virtual_clock.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace tavrello {
namespace {

using testing::FakeConnection;
using testing::FakeDataChannel;
using testing::FakePeerConnectionFactory;
using testing::LogCapture;
using testing::runTask;
using testing::VirtualClock;

IceCandidate candidate(const QString& type, int n, const QString& mid = QStringLiteral("0")) {
  return {QStringLiteral("candidate:%1 1 udp 2122260223 10.0.0.%1 5%1000 typ %2 generation 0 ufrag Xo7q network-id 1")
              .arg(n)
              .arg(type),
          mid, 0};
}

// Wraps a candidate line as the JSON object that signaling delivers for a remote candidate, with a
// fixed usernameFragment.
ordered_json remote(const QString& line, const QString& mid, int index = 0) {
  return {{"candidate", line.toStdString()}, {"sdpMid", mid.toStdString()}, {"sdpMLineIndex", index},
          {"usernameFragment", "Xo7q"}};
}

class WebRTCServiceTest : public ::testing::Test {
 protected:
  // The first callback stands for signaling and records each outgoing message in `sent`; the
  // second is a coroutine that only counts its calls, and the close tests expect exactly one per
  // close.
  WebRTCServiceTest()
      : service(factory,
                {[this](const ordered_json& message) { sent.push_back(message); },
                 [this]() -> QCoro::Task<void> {
                   ++pendingCleared;
                   co_return;
                 }},
                {QStringLiteral("stun:127.0.0.1:19302"), false}, clock) {}

  // Runs the initialization coroutine to completion and returns the fake connection the factory
  // made last; the reference stays tied to the factory, so later setUp calls leave earlier ones
  // readable.
  FakeConnection& setUp(bool isCaller) {
    runTask(service.initializePeerConnection(QStringLiteral("1767268800000"), QStringLiteral("bob"), isCaller));
    return *factory.last();
  }

  // Caller whose channel is open.
  std::shared_ptr<FakeDataChannel> openCaller() {
    auto& connection = setUp(true);
    connection.channel()->setState(DataChannelState::Open);
    return connection.channel();
  }

  // Members are constructed in declaration order, so the clock, logs, factory, `sent` and the
  // counter all exist before `service`, which is declared last and takes them in its constructor.
  VirtualClock clock;
  LogCapture logs;
  FakePeerConnectionFactory factory;
  std::vector<ordered_json> sent;
  int pendingCleared = 0;
  WebRTCService service;
};

TEST_F(WebRTCServiceTest, CallerConnectionUsesTheConfiguredStunServerAndTheChatChannelOptions) {
  auto& connection = setUp(true);
  ASSERT_EQ(connection.config.iceServers.size(), 1u);
  EXPECT_EQ(connection.config.iceServers[0].url, QStringLiteral("stun:127.0.0.1:19302"));
  EXPECT_FALSE(connection.config.relayOnly);
  EXPECT_FALSE(connection.config.allowLoopback);

  ASSERT_EQ(connection.channels.size(), 1u);
  const auto& channel = *connection.channel();
  EXPECT_EQ(channel.label(), QStringLiteral("chat"));
  EXPECT_TRUE(channel.options().ordered);
  // -1 in both limits is the "unset" value here, so the channel is reliable as well as ordered.
  EXPECT_EQ(channel.options().maxRetransmits, -1);
  EXPECT_EQ(channel.options().maxPacketLifeTime, -1);
  EXPECT_FALSE(channel.options().negotiated);
  EXPECT_EQ(channel.options().id, 0);
  EXPECT_EQ(channel.options().protocol, QStringLiteral("sctp"));
  EXPECT_EQ(service.sessionId(), QStringLiteral("1767268800000"));
  EXPECT_TRUE(logs.contains(QStringLiteral("Role: Caller")));
  EXPECT_TRUE(logs.contains(QStringLiteral("Creating data channel as caller")));
}

TEST_F(WebRTCServiceTest, DefaultStunServerIsAPublicServerOnPort19302) {
  EXPECT_TRUE(QString::fromLatin1(WebRTCService::kDefaultStunServer).startsWith(QLatin1String("stun:")));
  EXPECT_TRUE(QString::fromLatin1(WebRTCService::kDefaultStunServer).endsWith(QLatin1String(":19302")));
}

TEST_F(WebRTCServiceTest, FiveCandidatesLeaveTogetherHalfASecondAfterTheLastInTypeOrder) {
  auto& connection = setUp(true);
  // Arrival order is relay, prflx, srflx, host, srflx, 100 ms apart, which differs from the type
  // order expected after the flush.
  const std::vector<IceCandidate> gathered = {
      candidate(QStringLiteral("relay"), 1),
      candidate(QStringLiteral("prflx"), 2),
      candidate(QStringLiteral("srflx"), 3),
      {QStringLiteral("candidate:4 1 udp 2122260223 192.0.2.4 54000 typ host generation 0 network-id 1"), "0", 0},
      candidate(QStringLiteral("srflx"), 5),
  };
  for (const auto& c : gathered) {
    connection.emitCandidate(c);
    // The emits land at 0, 100, 200, 300 and 400 ms, and the loop leaves the clock at 500 ms.
    clock.advance(100ms);
  }
  // The fifth came 100 ms ago: nothing leaves until 500 ms after it.
  clock.advance(399ms);
  EXPECT_TRUE(sent.empty());
  clock.advance(1ms);
  ASSERT_EQ(sent.size(), 5u);

  std::vector<std::string> types;
  for (const auto& message : sent) {
    const auto line = message["candidate"]["candidate"].get<std::string>();
    // Cuts out the word after " typ ": for "… 54000 typ host generation 0 …" the start is just
    // past " typ " and the end is the next space, which yields "host".
    types.push_back(line.substr(line.find(" typ ") + 5, line.find(' ', line.find(" typ ") + 5) - line.find(" typ ") - 5));
  }
  // Ranking is host, srflx, relay, prflx; the two srflx keep their arrival order (3 before 5), so
  // the sort keeps arrival order among equal types.
  EXPECT_EQ(types, (std::vector<std::string>{"host", "srflx", "srflx", "relay", "prflx"}));

  // Complete "ice-candidate" messages, keys in wire order; no ufrag part gives "".
  EXPECT_EQ(sent[0].dump(),
            ordered_json({{"type", "ice-candidate"},
                          {"sessionId", "1767268800000"},
                          {"candidate",
                           {{"candidate", gathered[3].candidate.toStdString()},
                            {"sdpMid", "0"},
                            {"sdpMLineIndex", 0},
                            {"usernameFragment", ""}}},
                          {"targetUsername", "bob"}})
                .dump());
  EXPECT_EQ(sent[1]["candidate"]["usernameFragment"], "Xo7q");

  clock.advance(5s);
  // After the flush the queue is empty, so later timer ticks send nothing again.
  EXPECT_EQ(sent.size(), 5u) << "the queue is emptied";
}

TEST_F(WebRTCServiceTest, CandidatePriorityByType) {
  // The rank needs " typ <type> " with a space on both sides; a line that ends right after the
  // type, or an empty line, falls to the lowest rank, 3, like prflx.
  const std::vector<std::pair<const char*, int>> cases = {
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ host generation 0", 0},
      {"candidate:1 1 udp 1 198.51.100.4 5000 typ srflx raddr 192.0.2.1 rport 5000", 1},
      {"candidate:1 1 udp 1 198.51.100.4 5000 typ relay raddr 192.0.2.1 rport 5000", 2},
      {"candidate:1 1 udp 1 198.51.100.4 5000 typ prflx raddr 192.0.2.1 rport 5000", 3},
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ host", 3},  // no space after the type
      {"", 3},
  };
  for (const auto& [line, rank] : cases) {
    EXPECT_EQ(WebRTCService::_getCandidatePriority(QString::fromLatin1(line)), rank) << line;
  }
}

TEST_F(WebRTCServiceTest, HeldRemoteCandidatesKeepTheLatestPerMidUntilTheRemoteDescription) {
  // As callee with no remote description yet, incoming candidates cannot be applied and are held.
  auto& connection = setUp(false);
  const QString first = candidate(QStringLiteral("host"), 1).candidate;
  const QString second = candidate(QStringLiteral("srflx"), 2).candidate;
  const QString other = candidate(QStringLiteral("host"), 3).candidate;
  runTask(service.addIceCandidate(remote(first, QStringLiteral("0"))));
  runTask(service.addIceCandidate(remote(other, QStringLiteral("1"), 1)));
  // A second candidate for mid "0" replaces the first but keeps mid "0" in its earlier place ahead
  // of mid "1".
  runTask(service.addIceCandidate(remote(second, QStringLiteral("0"))));
  EXPECT_TRUE(connection.addedCandidates.empty());

  // Applying the remote description releases the held candidates, one per mid, in the order each
  // mid was first held.
  runTask(service.setRemoteDescription(FakeConnection::defaultSdp(QStringLiteral("offer")), QStringLiteral("offer")));
  ASSERT_EQ(connection.addedCandidates.size(), 2u);
  EXPECT_EQ(connection.addedCandidates[0].candidate, second);  // mid "0" was held first
  EXPECT_EQ(connection.addedCandidates[0].sdpMid, QStringLiteral("0"));
  EXPECT_EQ(connection.addedCandidates[1].candidate, other);
  EXPECT_EQ(connection.addedCandidates[1].sdpMLineIndex, 1);

  // Once the description is known, candidates go straight in.
  runTask(service.addIceCandidate(remote(first, QStringLiteral("0"))));
  ASSERT_EQ(connection.addedCandidates.size(), 3u);
  EXPECT_EQ(connection.addedCandidates[2].candidate, first);
}

TEST_F(WebRTCServiceTest, BadOrRefusedRemoteCandidatesAreLoggedNotThrown) {
  // Before any connection.
  EXPECT_NO_THROW(runTask(service.addIceCandidate(remote(QStringLiteral("candidate:1"), QStringLiteral("0")))));
  EXPECT_TRUE(logs.containsPrefix(QStringLiteral("Error adding ICE candidate: ")));
  logs.clear();

  auto& connection = setUp(false);
  runTask(service.setRemoteDescription(FakeConnection::defaultSdp(QStringLiteral("offer")), QStringLiteral("offer")));
  // An object with no "candidate" key counts as malformed and yields exactly one logged error.
  EXPECT_NO_THROW(runTask(service.addIceCandidate(ordered_json{{"sdpMid", "0"}})));
  EXPECT_EQ(logs.lines().filter(QStringLiteral("Error adding ICE candidate: ")).size(), 1);
  // The fake engine now refuses candidates, and its own message must show up in the log text.
  connection.addCandidateError = QStringLiteral("unknown ufrag");
  EXPECT_NO_THROW(runTask(service.addIceCandidate(remote(candidate(QStringLiteral("host"), 1).candidate, "0"))));
  EXPECT_TRUE(logs.contains(QStringLiteral("Error adding ICE candidate: unknown ufrag")));
  EXPECT_TRUE(connection.addedCandidates.empty());
}

TEST_F(WebRTCServiceTest, NothingIsEchoedBeforeTheChannelOpens) {
  auto& connection = setUp(true);
  QSignalSpy messages(&service, &WebRTCService::messageStream);
  // The caller's channel is still connecting, so the send is dropped with a log that names the
  // current state.
  service.sendMessage(QStringLiteral("hello"));
  EXPECT_EQ(messages.count(), 0);
  EXPECT_TRUE(connection.channel()->sent().isEmpty());
  EXPECT_TRUE(logs.contains(QStringLiteral("Data channel not open. Current state: connecting")));

  connection.channel()->setState(DataChannelState::Open);
  EXPECT_TRUE(logs.contains(QStringLiteral("Data channel is open and ready to use")));
  service.sendMessage(QStringLiteral("hello"));
  EXPECT_EQ(connection.channel()->sent(), QStringList{QStringLiteral("hello")});
  // The local echo with sender "me" is posted to the event loop, so it shows up only after events
  // are processed.
  EXPECT_EQ(messages.count(), 0) << "the echo must not run inside sendMessage";
  VirtualClock::processEvents();
  ASSERT_EQ(messages.count(), 1);
  EXPECT_EQ(messages[0][0].value<Message>(), (Message{QStringLiteral("hello"), QStringLiteral("me")}));

  // An engine refusal is logged and not echoed.
  connection.channel()->refuseSends = true;
  service.sendMessage(QStringLiteral("lost"));
  VirtualClock::processEvents();
  EXPECT_EQ(messages.count(), 1);
  EXPECT_TRUE(logs.containsPrefix(QStringLiteral("Error sending message: ")));
}

TEST_F(WebRTCServiceTest, SendWithoutAnyChannelIsDropped) {
  QSignalSpy messages(&service, &WebRTCService::messageStream);
  service.sendMessage(QStringLiteral("hello"));
  EXPECT_EQ(messages.count(), 0);
  EXPECT_TRUE(logs.containsPrefix(QStringLiteral("Data channel not open. Current state: ")));
}

TEST_F(WebRTCServiceTest, TextsBeyondTheNegotiatedSizeAreRefusedBeforeSending) {
  auto channel = openCaller();
  QSignalSpy messages(&service, &WebRTCService::messageStream);
  // QChar(0x20AC) is a single UTF-16 unit but three UTF-8 bytes, so the limit is counted in bytes,
  // not characters.
  const QString euro(QChar(0x20AC));  // three bytes in UTF-8
  const std::vector<std::pair<QString, bool>> cases = {
      {QString(262144, u'a'), true},
      {QString(262145, u'a'), false},
      {euro.repeated(87381) + QStringLiteral("a"), true},   // 262144 bytes
      {euro.repeated(87382), false},                         // 262146 bytes, 87382 characters
  };
  for (const auto& [text, accepted] : cases) {
    logs.clear();
    const auto before = channel->sent().size();
    service.sendMessage(text);
    EXPECT_EQ(channel->sent().size() - before, accepted ? 1 : 0) << text.toUtf8().size();
    if (!accepted) {
      EXPECT_TRUE(logs.containsPrefix(QStringLiteral("Error sending message: "))) << text.toUtf8().size();
    }
  }
  VirtualClock::processEvents();
  // Only the two accepted texts are echoed, and refusing an oversized text leaves the channel
  // open.
  EXPECT_EQ(messages.count(), 2);
  EXPECT_EQ(channel->state(), DataChannelState::Open);
}

TEST_F(WebRTCServiceTest, CalleeTakesTheArrivingChannelAndReportsPeerMessages) {
  auto& connection = setUp(false);
  // The callee makes no channel itself; it waits for the one the engine delivers.
  EXPECT_TRUE(connection.channels.empty());
  EXPECT_TRUE(logs.contains(QStringLiteral("Setting up data channel handler as callee")));
  QSignalSpy messages(&service, &WebRTCService::messageStream);

  auto channel = connection.deliverDataChannel(QStringLiteral("chat"));
  EXPECT_TRUE(logs.contains(QStringLiteral("Received data channel: chat")));
  channel->setState(DataChannelState::Open);
  channel->receiveText(QStringLiteral("Grüße 👋"));
  // Binary data is not turned into a message: it logs "Error handling message: " and leaves the
  // stream at the text from the peer and our own echo.
  channel->receiveBinary(QByteArray("\x01\x02", 2));
  service.sendMessage(QStringLiteral("back"));

  VirtualClock::processEvents();
  ASSERT_EQ(messages.count(), 2);
  EXPECT_EQ(messages[0][0].value<Message>(), (Message{QStringLiteral("Grüße 👋"), QStringLiteral("peer")}));
  EXPECT_EQ(messages[1][0].value<Message>(), (Message{QStringLiteral("back"), QStringLiteral("me")}));
  EXPECT_TRUE(logs.containsPrefix(QStringLiteral("Error handling message: ")));
  EXPECT_EQ(channel->sent(), QStringList{QStringLiteral("back")});
}

TEST_F(WebRTCServiceTest, StatesReachTheirStreamsUntilClose) {
  auto& connection = setUp(true);
  QSignalSpy states(&service, &WebRTCService::connectionStateStream);
  QSignalSpy iceStates(&service, &WebRTCService::iceConnectionStateStream);
  connection.emitConnectionState(PeerConnectionState::Connected);
  connection.emitIceConnectionState(IceConnectionState::Checking);
  EXPECT_TRUE(logs.contains(QStringLiteral("Connection state changed to: connected")));
  EXPECT_TRUE(logs.contains(QStringLiteral("ICE connection state changed to: checking")));
  // State changes are logged at once but their signals are queued, so nothing arrives before
  // processEvents.
  EXPECT_EQ(states.count(), 0);
  VirtualClock::processEvents();
  ASSERT_EQ(states.count(), 1);
  EXPECT_EQ(states[0][0].value<PeerConnectionState>(), PeerConnectionState::Connected);
  ASSERT_EQ(iceStates.count(), 1);
  EXPECT_EQ(iceStates[0][0].value<IceConnectionState>(), IceConnectionState::Checking);

  // A handler kept from the old link (the engine would drop it; the closing flag does too).
  auto lateState = connection.handlers.onConnectionState;
  runTask(service.close());
  lateState(PeerConnectionState::Failed);
  VirtualClock::processEvents();
  EXPECT_EQ(states.count(), 1);
}

TEST_F(WebRTCServiceTest, SecondCloseOnlyLogs) {
  auto& connection = setUp(true);
  // This candidate sits in the outgoing batch queue when close runs.
  connection.emitCandidate(candidate(QStringLiteral("host"), 1));
  runTask(service.close());
  EXPECT_TRUE(connection.closed);
  EXPECT_TRUE(connection.channel()->closed());
  // Close clears the session id and sets the closing flag, and the flag stays set until the next
  // setup.
  EXPECT_EQ(service.sessionId(), std::nullopt);
  EXPECT_TRUE(service.isClosing());
  EXPECT_EQ(pendingCleared, 1);
  EXPECT_TRUE(logs.contains(QStringLiteral("** WebRTC close completed")));

  logs.clear();
  runTask(service.close());
  // The second close writes only this one line and does not call the pending-clear callback or the
  // engine's close again.
  EXPECT_EQ(logs.lines(), QStringList{QStringLiteral("** Already closing, skipping")});
  EXPECT_EQ(pendingCleared, 1);
  EXPECT_EQ(connection.closeCalls, 1);

  clock.advance(1s);
  EXPECT_TRUE(sent.empty()) << "the queued candidate went with the link";

  // The next call starts clean.
  setUp(false);
  EXPECT_FALSE(service.isClosing());
  EXPECT_EQ(factory.connections().size(), 2u);
}

TEST_F(WebRTCServiceTest, NewSetUpTearsDownTheOldLink) {
  auto& first = setUp(true);
  // One outgoing candidate is queued and one remote candidate is held on the first link before the
  // second setup.
  first.emitCandidate(candidate(QStringLiteral("host"), 1));
  runTask(service.addIceCandidate(remote(candidate(QStringLiteral("host"), 2).candidate, "0")));
  auto& second = setUp(true);
  EXPECT_TRUE(first.closed);
  EXPECT_TRUE(first.channel()->closed());
  EXPECT_FALSE(second.closed);
  EXPECT_TRUE(logs.contains(QStringLiteral("** Starting cleanup")));

  clock.advance(1s);
  // The old link's queued outgoing candidate is never sent after it is replaced.
  EXPECT_TRUE(sent.empty());
  runTask(service.setRemoteDescription(FakeConnection::defaultSdp(QStringLiteral("answer")), QStringLiteral("answer")));
  // The new link starts with no held remote candidates, so applying its description adds nothing.
  EXPECT_TRUE(second.addedCandidates.empty()) << "held candidates of the old link are gone";
}

TEST_F(WebRTCServiceTest, OfferAndAnswerAreRewrittenToTheMinimalDescription) {
  auto& caller = setUp(true);
  // The engine's offer is rebuilt into a fixed set of LF-terminated lines, and that rewritten text
  // is what goes into the local description.
  const QString offer = runTask(service.createOffer());
  const QString expectedOffer = QStringLiteral(
                                    "v=0\n"
                                    "o=- %1 2 IN IP4 127.0.0.1\n"
                                    "s=-\n"
                                    "t=0 0\n"
                                    "a=group:BUNDLE 0\n"
                                    "a=extmap-allow-mixed\n"
                                    "a=msid-semantic: WMS\n"
                                    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                                    "c=IN IP4 0.0.0.0\n"
                                    "a=ice-ufrag:Xo7q\n"
                                    "a=ice-pwd:pYQb8l3rW0cJm2zKx4dEaF9s\n"
                                    "a=ice-options:trickle\n"
                                    "a=fingerprint:sha-256 4C:5E:2A:91:0B:77:D3:18:6F:A0:E2:4B:9C:13:58:D7:20:6A:F1:3E:"
                                    "88:C5:07:B2:94:1D:6E:3F:A8:52:CB:70\n"
                                    "a=setup:actpass\n"
                                    "a=mid:0\n"
                                    "a=sctp-port:5000\n"
                                    "a=max-message-size:262144\n")
                                    .arg(clock.nowMs());
  EXPECT_EQ(offer, expectedOffer);
  EXPECT_TRUE(offer.endsWith(QLatin1String("a=max-message-size:262144\n")));
  EXPECT_FALSE(offer.contains(u'\r'));
  ASSERT_TRUE(caller.localDescription);
  EXPECT_EQ(caller.localDescription->type, QStringLiteral("offer"));
  EXPECT_EQ(caller.localDescription->sdp, offer);

  auto& callee = setUp(false);
  runTask(service.setRemoteDescription(offer, QStringLiteral("offer")));
  EXPECT_EQ(callee.remoteDescription->sdp, offer);
  const QString answer = runTask(service.createAnswer());
  // Splitting on LF gives one more piece than there are lines because the text ends with a line
  // feed: 17 lines give 18 pieces.
  EXPECT_EQ(answer.split(u'\n').size(), 18);  // 17 lines and the final line feed
  EXPECT_TRUE(answer.contains(QLatin1String("\na=setup:active\n")));
  EXPECT_TRUE(answer.contains(QLatin1String("\na=ice-ufrag:bT2k\n")));
  EXPECT_EQ(callee.localDescription->type, QStringLiteral("answer"));
}

TEST_F(WebRTCServiceTest, DescriptionValuesRunToTheEndOfTheirLine) {
  // Each value runs from the prefix to the end of its line with any CR dropped, the first match
  // wins (ab, not zz), a missing prefix gives "", and a value at the very end with no line break
  // is still taken.
  const std::vector<std::tuple<QString, QString, QString, QString>> cases = {
      // engine text, ufrag, pwd, fingerprint
      {QStringLiteral("a=ice-ufrag:ab\r\na=ice-pwd:cd ef\r\na=fingerprint:sha-256 AA:BB\r\n"), "ab", "cd ef", "sha-256 AA:BB"},
      {QStringLiteral("a=ice-ufrag:ab\na=ice-pwd:cd\na=ice-ufrag:zz\n"), "ab", "cd", ""},
      {QStringLiteral("a=ice-pwd:last"), "", "last", ""},
  };
  for (const auto& [sdp, ufrag, pwd, fingerprint] : cases) {
    const auto [gotUfrag, gotPwd] = WebRTCService::_extractIceCredentials(sdp);
    EXPECT_EQ(gotUfrag, ufrag) << sdp.toStdString();
    EXPECT_EQ(gotPwd, pwd) << sdp.toStdString();
    EXPECT_EQ(WebRTCService::_extractFingerprint(sdp), fingerprint) << sdp.toStdString();
  }
  // With no fingerprint in the engine text, the rewritten description still has the a=fingerprint:
  // line, with an empty value.
  EXPECT_TRUE(service._createSdp(QStringLiteral("a=ice-ufrag:u\r\n"), false).contains(QLatin1String("\na=fingerprint:\n")));
}

TEST_F(WebRTCServiceTest, SetUpFailuresReachTheCaller) {
  factory.createError = QStringLiteral("no threads");
  // Errors from the factory, from offer creation, from setting the local description or the remote
  // one, and from use after close all reach the caller as PeerConnectionError.
  EXPECT_THROW(setUp(true), PeerConnectionError);
  factory.createError.clear();

  auto& connection = setUp(true);
  connection.createError = QStringLiteral("cannot create");
  EXPECT_THROW(runTask(service.createOffer()), PeerConnectionError);
  // createError is still set here, so this call would throw either way; the test only checks that
  // it throws.
  connection.setLocalError = QStringLiteral("bad description");
  EXPECT_THROW(runTask(service.createOffer()), PeerConnectionError);
  connection.setRemoteError = QStringLiteral("bad answer");
  EXPECT_THROW(runTask(service.setRemoteDescription(QStringLiteral("v=0\n"), QStringLiteral("answer"))), PeerConnectionError);
  runTask(service.close());
  EXPECT_THROW(runTask(service.createOffer()), PeerConnectionError);
}

TEST_F(WebRTCServiceTest, CloseWhileAnOfferIsBeingCreatedFailsTheOffer) {
  setUp(true);
  // The task is created but not run to the end; close runs while it waits, and resuming it
  // afterwards must throw.
  auto offer = service.createOffer();  // waits for the engine's posted reply
  runTask(service.close());
  EXPECT_THROW(runTask(std::move(offer)), PeerConnectionError);
}

// The worked example of the design notes, so that another implementation can check itself.
DtlsFingerprint fingerprintA() { return {QStringLiteral("sha-256"), FakeConnection::kFingerprint}; }
DtlsFingerprint fingerprintB() { return {QStringLiteral("sha-256"), FakeConnection::kOtherFingerprint}; }

TEST(VerificationCodeTest, SameForBothEndsAndChangesWithEitherCertificate) {
  // Fixed expected code for the two known fingerprints, so that any other implementation can
  // compare its output.
  const auto code = verificationCode(fingerprintA(), fingerprintB());
  EXPECT_EQ(code, QStringLiteral("872 281 366 781"));
  // Swapping the arguments gives the same code, so both ends agree even though each passes its own
  // fingerprint first.
  EXPECT_EQ(verificationCode(fingerprintB(), fingerprintA()), code) << "the other end has them the other way round";
  // The same fingerprints written another way (case, spaces) are the same fingerprints.
  const DtlsFingerprint shouted{QStringLiteral(" SHA-256"), fingerprintB().value.toLower() + u' '};
  EXPECT_EQ(verificationCode(fingerprintA(), shouted), code);

  // A relay that swapped the other end's certificate for its own leaves a different code, as does
  // a new certificate of our own.
  DtlsFingerprint relay = fingerprintB();
  // Changing the first byte of one fingerprint changes the code whichever argument it is passed
  // as.
  relay.value.replace(0, 2, QStringLiteral("9E"));
  EXPECT_NE(verificationCode(fingerprintA(), relay), code);
  EXPECT_NE(verificationCode(relay, fingerprintB()), code);
  DtlsFingerprint otherHash = fingerprintB();
  otherHash.algorithm = QStringLiteral("sha-384");
  EXPECT_NE(verificationCode(fingerprintA(), otherHash), code);
}

TEST(VerificationCodeTest, MalformedFingerprintsGiveNoCode) {
  // Each entry breaks one rule: empty algorithm, a space inside the algorithm, empty value, a half
  // byte, a trailing colon, no colons, or a character that is not hex.
  const std::vector<DtlsFingerprint> malformed = {
      {QString(), fingerprintA().value},
      {QStringLiteral("sha 256"), fingerprintA().value},
      {QStringLiteral("sha-256"), QString()},
      {QStringLiteral("sha-256"), QStringLiteral("4C:5")},
      {QStringLiteral("sha-256"), QStringLiteral("4C:5E:")},
      {QStringLiteral("sha-256"), QStringLiteral("4C5E")},
      {QStringLiteral("sha-256"), QStringLiteral("4C:XE")},
  };
  for (const auto& fingerprint : malformed) {
    EXPECT_EQ(verificationCode(fingerprintA(), fingerprint), std::nullopt)
        << fingerprint.algorithm.toStdString() << " " << fingerprint.value.toStdString();
    // A malformed fingerprint gives no code in either argument position.
    EXPECT_EQ(verificationCode(fingerprint, fingerprintA()), std::nullopt);
  }
}

TEST_F(WebRTCServiceTest, VerificationCodeComesFromBothAppliedDescriptions) {
  setUp(true);
  runTask(service.createOffer());
  // After only the local offer there is a single fingerprint, so no code can be made yet.
  EXPECT_EQ(service.verificationCode(), std::nullopt) << "no answer yet";
  const QString answer = FakeConnection::defaultSdp(QStringLiteral("answer"), FakeConnection::kOtherFingerprint);
  runTask(service.setRemoteDescription(answer, QStringLiteral("answer")));
  EXPECT_EQ(service.verificationCode(), verificationCode(fingerprintA(), fingerprintB()));
  runTask(service.close());
  // Close throws away both descriptions, so the code is gone.
  EXPECT_EQ(service.verificationCode(), std::nullopt);
}

// The channel's own state event opens the conversation: it must come before anything the channel
// carried, once each, also when the engine hands over a channel that is open already.
TEST_F(WebRTCServiceTest, ChannelOpenIsReportedOnceAndBeforeItsMessages) {
  for (const bool alreadyOpen : {false, true}) {
    // Each turn sets up again, which replaces the previous connection on the same service.
    auto& connection = setUp(false);
    QStringList events;
    const auto record = [&](const QString& event) { events << event; };
    // Both connections catch locals of this turn by reference and are cut at its end, since
    // `service` outlives the loop and later signals would otherwise reach destroyed locals.
    auto stateLink = QObject::connect(&service, &WebRTCService::dataChannelStateStream,
                                      [&](DataChannelState state) { record(QStringLiteral("state:") + toString(state)); });
    auto messageLink = QObject::connect(&service, &WebRTCService::messageStream,
                                        [&](const Message& message) { record(QStringLiteral("word:") + message.text); });
    auto channel = connection.deliverDataChannel(
        QStringLiteral("chat"), alreadyOpen ? DataChannelState::Open : DataChannelState::Connecting);
    if (!alreadyOpen) channel->setState(DataChannelState::Open);
    channel->receiveText(QStringLiteral("first"));
    // A second Open from the engine must not produce a second open event.
    channel->setState(DataChannelState::Open);  // a late duplicate from the engine
    VirtualClock::processEvents();
    // A channel delivered while still connecting reports connecting and then open; one delivered
    // already open reports only open, and in both cases before the first text it carried.
    const QStringList expected = alreadyOpen
                                     ? QStringList{QStringLiteral("state:open"), QStringLiteral("word:first")}
                                     : QStringList{QStringLiteral("state:connecting"), QStringLiteral("state:open"),
                                                   QStringLiteral("word:first")};
    EXPECT_EQ(events, expected) << "already open: " << alreadyOpen;
    QObject::disconnect(stateLink);
    QObject::disconnect(messageLink);
  }
}

TEST(MessageTest, JsonRoundTripAndCopy) {
  const Message message{QStringLiteral("hi 👋"), QStringLiteral("peer")};
  // Keys are written as text then sender, in that order.
  EXPECT_EQ(message.toJson().dump(), R"({"text":"hi 👋","sender":"peer"})");
  EXPECT_EQ(Message::fromJson(message.toJson()), message);
  // Only the field given to copyWith changes; the text is kept.
  EXPECT_EQ(message.copyWith({.sender = QStringLiteral("me")}), (Message{QStringLiteral("hi 👋"), QStringLiteral("me")}));
  // A non-string text makes fromJson throw std::invalid_argument.
  EXPECT_THROW(Message::fromJson(ordered_json{{"text", 1}, {"sender", "me"}}), std::invalid_argument);
}

}  // namespace
}  // namespace tavrello
