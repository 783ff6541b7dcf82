/*
 * Drives the calls manager through a CallEnv harness: a fake signaling server over a real
 * websocket, a virtual clock, and recorders for sounds, screen requests, call history and logs.
 * The Transitions table puts each case into a start state with an `into` helper, snapshots what
 * had already been sent, played, shown and recorded, fires one event, and compares only what
 * changed. Separate tests cover the retry loop for placing a call, the connection monitor, when
 * the peer engine starts, the delayed memory release after calls, callback requests and push
 * notices. Socket traffic is real while timers are virtual, so the helpers alternate short real
 * waits with small clock steps.
 */
#include "call_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavrello {
using namespace std::chrono_literals;
using testing::CallEnv;
using testing::WsFixture;
using Json = nlohmann::ordered_json;

namespace {

// Peer username for most cases; the local user has another name, as the self-call row and the
// callback text show.
const QString kBob = QStringLiteral("bob");
// Session id carried by incoming calls unless a case passes another; offers and hangups for the
// accepted call must repeat it to be taken as the current call.
constexpr char kIncomingSession[] = "1780000000000";

// Mixes real socket I/O with virtual time: small virtual steps until `condition` holds.
bool until(CallEnv& t, const std::function<bool()>& condition, int steps = 200) {
  for (int i = 0; i < steps; ++i) {
    if (condition()) return true;
    WsFixture::waitUntil(condition, 10);
    if (condition()) return true;
    t.clock.advance(50ms);
  }
  // One last check so a condition met by the final clock step still counts.
  return condition();
}

// Empty string when the bus holds no session, so frames built from it match no real call.
std::string currentSession(CallEnv& t) { return t.bus.currentSessionId.value_or(QString()).toStdString(); }

Json incomingCall(const QString& caller = kBob, const char* session = kIncomingSession) {
  return Json{{"type", "incoming-call"}, {"sessionId", session}, {"callerUsername", caller.toStdString()}};
}

// Replies to every "call" frame with call-initiated echoing that frame's sessionId, which is what
// moves the manager into ringingOut.
void answerCallsWithInitiated(CallEnv& t) {
  t.server.reply(QStringLiteral("call"), [](const Json& frame) {
    return std::vector<Json>{{{"type", "call-initiated"}, {"sessionId", frame["sessionId"]}, {"recipientUsername", "bob"}}};
  });
}

// The into helpers build on one another; each asserts the state or frame that proves its step
// happened, then settles so queued work is done before a row's event.
void intoRingingOut(CallEnv& t) {
  answerCallsWithInitiated(t);
  t.calls->startCall(kBob);
  ASSERT_TRUE(until(t, [&] { return t.state() == CallState::ringingOut; }));
  t.settle();
}

void intoLinkingAsCaller(CallEnv& t) {
  intoRingingOut(t);
  t.receive({{"type", "call-accepted"}, {"sessionId", currentSession(t)}, {"recipientUsername", "bob"}});
  // The outgoing webrtc-offer proves the caller side has reached the link setup that the answer
  // rows rely on.
  ASSERT_TRUE(until(t, [&] { return !t.server.framesOfType(QStringLiteral("webrtc-offer")).empty(); }));
  t.settle();
}

void intoRingingIn(CallEnv& t) {
  t.receive(incomingCall());
  ASSERT_TRUE(until(t, [&] { return t.state() == CallState::ringingIn; }));
  t.settle();
}

void intoAnswering(CallEnv& t) {
  intoRingingIn(t);
  t.calls->accept();
  // The accept-call frame reaching the server leaves the callee waiting for the caller's offer, in
  // settingUpLink.
  ASSERT_TRUE(until(t, [&] { return !t.server.framesOfType(QStringLiteral("accept-call")).empty(); }));
  t.settle();
}

// The SDP comes from the fake connection so the fake engine can read it; `session` decides whether
// the offer belongs to the current call.
Json offerFrom(const char* session, const QString& caller = kBob) {
  return Json{{"type", "webrtc-offer"},
              {"sessionId", session},
              {"callerUsername", caller.toStdString()},
              {"offer", {{"sdp", testing::FakeConnection::defaultSdp(QStringLiteral("offer")).toStdString()}, {"type", "offer"}}}};
}

void intoConversationAsCallee(CallEnv& t) {
  intoAnswering(t);
  t.receive(offerFrom(kIncomingSession));
  ASSERT_TRUE(until(t, [&] { return t.state() == CallState::inConversation; }));
  t.settle();
}

// Setup for rows that start from an idle, fresh CallEnv.
void nothing(CallEnv&) {}

// One history entry created by the event, compared only by username and answered flag.
struct HistoryWrite {
  QString username;
  bool answered;
};

// One transition case: the expected lists hold only what the event added, never what the setup
// caused.
struct Row {
  const char* name;
  std::function<void(CallEnv&)> into;
  // Asserted right after `into`, so a broken setup fails before the event runs.
  CallState from;
  std::function<void(CallEnv&)> event;
  CallState to;
  std::vector<std::string> frames;  // types the backend received because of the event, in order
  QStringList sounds;               // started because of the event, in order
  QStringList screen;               // what the view was asked to show, in order
  // New history entries, in the order historyEntries lists them.
  std::vector<HistoryWrite> history;
};

// Frame types sent from index `from` on, leaving out ping and register, which are connection
// upkeep rather than call traffic.
std::vector<std::string> sentTypes(const CallEnv& t, std::size_t from) {
  std::vector<std::string> types;
  const auto& frames = t.server.frames();
  for (std::size_t i = from; i < frames.size(); ++i) {
    // A frame without a type yields an empty string, which is kept and would show up in the
    // comparison.
    const std::string type = frames[i].json.value("type", std::string());
    if (type == "ping" || type == "register") continue;
    types.push_back(type);
  }
  return types;
}

}  // namespace

TEST(CallsManager, Transitions) {
  const std::vector<Row> rows = {
      {"call-initiated starts the tone and timer", nothing, CallState::idle,
       [](CallEnv& t) {
         // The whole placing sequence is the event, so the row sees the call frame, the calling
         // tone and the searching screen opening and then closing.
         intoRingingOut(t);
       },
       CallState::ringingOut, {"call"}, {"calling.wav"}, {"searching bob", "close searching"}, {}},
      {"calling oneself is refused before anything is sent", nothing, CallState::idle,
       [](CallEnv& t) { t.calls->startCall(QStringLiteral(" alice ")); }, CallState::idle, {}, {},
       {"notice red 4000: You cannot call yourself"}, {}},
      {"time-out cancels with timeout true and offers a callback request", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.clock.advance(30s); }, CallState::idle, {"cancel-call"}, {},
       {"callback dialog bob Unavailable compose"}, {}},
      {"hang-up button cancels without being recorded", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.calls->cancel(); }, CallState::idle, {"cancel-call"}, {}, {}, {}},
      {"call-accepted records, offers and plays accepted", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) {
         // Carries the live session id; the row for acceptance after cancelling shows the same
         // frame changes nothing once the call is gone.
         t.receive({{"type", "call-accepted"}, {"sessionId", currentSession(t)}, {"recipientUsername", "bob"}});
         // The offer follows after socket round trips, so the row waits for it before comparing
         // frames.
         until(t, [&] { return !t.server.framesOfType(QStringLiteral("webrtc-offer")).empty(); });
       },
       CallState::settingUpLink, {"webrtc-offer"}, {"accepted.wav"}, {}, {{kBob, true}}},
      {"the answer opens the conversation", intoLinkingAsCaller, CallState::settingUpLink,
       [](CallEnv& t) {
         // Only an answer naming the current session opens the conversation; the row with session
         // "1" leaves the state alone.
         t.receive({{"type", "webrtc-answer"},
                    {"sessionId", currentSession(t)},
                    {"answer", {{"sdp", testing::FakeConnection::defaultSdp(QStringLiteral("answer")).toStdString()},
                                {"type", "answer"}}}});
       },
       CallState::inConversation, {}, {}, {"open conversation bob"}, {}},
      {"an answer for another call is ignored", intoLinkingAsCaller, CallState::settingUpLink,
       [](CallEnv& t) { t.receive({{"type", "webrtc-answer"}, {"sessionId", "1"}, {"answer", {{"sdp", "x"}}}}); },
       CallState::settingUpLink, {}, {}, {}, {}},
      {"target-busy for the current call", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.receive({{"type", "target-busy"}, {"sessionId", currentSession(t)}, {"targetUsername", "bob"}}); },
       CallState::idle, {}, {"decline.wav"}, {"notice orange 4000: bob is busy"}, {}},
      {"target-busy for another call only stops the tone", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.receive({{"type", "target-busy"}, {"sessionId", "1"}, {"targetUsername", "bob"}}); },
       CallState::ringingOut, {}, {}, {}, {}},
      {"call-rejected", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.receive({{"type", "call-rejected"}, {"sessionId", currentSession(t)}}); }, CallState::idle, {},
       {"decline.wav"}, {"notice plain 4000: Call was rejected"}, {}},
      {"recipient-offline without a message", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.receive({{"type", "recipient-offline"}, {"sessionId", currentSession(t)}}); }, CallState::idle,
       {}, {"notonline.wav"}, {"notice red 4000: Recipient is offline"}, {}},
      {"user-not-registered", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) {
         // Unlike recipient-offline, this shows the not-found screen for the named user instead of
         // a notice.
         t.receive({{"type", "user-not-registered"}, {"sessionId", currentSession(t)}, {"recipientUsername", "bob"}});
       },
       CallState::idle, {}, {"notonline.wav"}, {"not found bob"}, {}},
      {"error with not online", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.receive({{"type", "error"}, {"message", "bob is not online"}}); }, CallState::idle, {},
       {"notonline.wav"}, {"notice red 4000: bob is not online"}, {}},
      {"error without a message plays nothing", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.receive({{"type", "error"}}); }, CallState::idle, {}, {},
       {"notice red 4000: An error occurred"}, {}},
      {"call-canceled while placing answers cancel-call without timeout", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.receive({{"type", "call-canceled"}, {"sessionId", currentSession(t)}}); }, CallState::idle,
       {"cancel-call"}, {}, {}, {}},
      {"call-accepted after cancelling does not revive the call", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) {
         // Taken before cancel, so the late acceptance names the cancelled call exactly and not an
         // empty id.
         const auto session = currentSession(t);
         t.calls->cancel();
         t.receive({{"type", "call-accepted"}, {"sessionId", session}, {"recipientUsername", "bob"}});
       },
       CallState::idle, {"cancel-call"}, {}, {}, {}},
      {"an outcome while placing ends the attempts without a failure notice", nothing, CallState::idle,
       [](CallEnv& t) {
         // The first call frame is answered with recipient-offline, so exactly one "call" frame
         // may go out.
         t.server.reply(QStringLiteral("call"), [](const Json& frame) {
           return std::vector<Json>{{{"type", "recipient-offline"}, {"sessionId", frame["sessionId"]},
                                     {"message", "bob is offline"}}};
         });
         t.calls->startCall(kBob);
         // Waits until the retry loop has logged that it stopped.
         until(t, [&] { return t.log.contains(QStringLiteral("Call attempts stopped: the call has ended")); });
         // Five more seconds would cover several one-second retries; the row's single "call" frame
         // shows none went out.
         t.clock.advance(5s);
       },
       CallState::idle, {"call"}, {"notonline.wav"},
       {"searching bob", "notice red 4000: bob is offline", "close searching"}, {}},
      {"incoming-call while placing is busy", intoRingingOut, CallState::ringingOut,
       [](CallEnv& t) { t.receive(incomingCall(QStringLiteral("carol"))); }, CallState::ringingOut, {"busy"}, {},
       {"notice plain 3000: carol is trying to call"}, {}},
      {"incoming-call rings", nothing, CallState::idle, intoRingingIn, CallState::ringingIn, {}, {"ringing.mp3"},
       {"front"}, {}},
      {"incoming-call without a session id is ignored", nothing, CallState::idle,
       [](CallEnv& t) { t.receive({{"type", "incoming-call"}, {"callerUsername", "bob"}}); }, CallState::idle, {}, {},
       {}, {}},
      {"a stray call-initiated while ringing in changes nothing", intoRingingIn, CallState::ringingIn,
       [](CallEnv& t) { t.receive({{"type", "call-initiated"}, {"sessionId", kIncomingSession}}); },
       CallState::ringingIn, {}, {}, {}, {}},
      {"a second incoming-call while one rings replaces it without a busy reply", intoRingingIn, CallState::ringingIn,
       [](CallEnv& t) {
         // A second caller with its own session replaces the ringing call: no busy frame goes out
         // and the ring sound starts again.
         t.receive(incomingCall(QStringLiteral("carol"), "1780000000500"));
         ASSERT_NE(t.calls->ringing(), nullptr);
         EXPECT_EQ(t.calls->ringing()->peer(), QStringLiteral("carol"));
       },
       CallState::ringingIn, {}, {"ringing.mp3"}, {"front"}, {}},
      {"while answering, a new incoming-call rings", intoAnswering, CallState::settingUpLink,
       [](CallEnv& t) {
         // The new caller rings on its own: ringing() holds the new call while current() stays the
         // one being answered.
         t.receive(incomingCall(QStringLiteral("carol"), "1780000000500"));
         ASSERT_NE(t.calls->ringing(), nullptr);
         EXPECT_EQ(t.calls->ringing()->peer(), QStringLiteral("carol"));
         EXPECT_EQ(t.calls->current()->peer(), kBob);
       },
       CallState::settingUpLink, {}, {"ringing.mp3"}, {"front"}, {}},
      {"accepting records the call before the offer", intoRingingIn, CallState::ringingIn,
       [](CallEnv& t) {
         // Accepting writes an answered history entry and brings the window to the front along
         // with accept-call.
         t.calls->accept();
         until(t, [&] { return !t.server.framesOfType(QStringLiteral("accept-call")).empty(); });
       },
       CallState::settingUpLink, {"accept-call"}, {}, {"front"}, {{kBob, true}}},
      {"declining sends decline-call and records nothing", intoRingingIn, CallState::ringingIn,
       [](CallEnv& t) {
         // Declining returns to idle and, unlike the ring time-out, writes no history.
         t.calls->decline();
         until(t, [&] { return !t.server.framesOfType(QStringLiteral("decline-call")).empty(); });
       },
       CallState::idle, {"decline-call"}, {}, {"front"}, {}},
      {"ringing out the time-out is a missed call", intoRingingIn, CallState::ringingIn,
       [](CallEnv& t) { t.clock.advance(30s); }, CallState::idle, {}, {}, {}, {{kBob, false}}},
      {"call-canceled while ringing is a missed call", intoRingingIn, CallState::ringingIn,
       [](CallEnv& t) { t.receive({{"type", "call-canceled"}, {"sessionId", kIncomingSession}}); }, CallState::idle, {},
       {}, {}, {{kBob, false}}},
      {"call-already-answered while ringing", intoRingingIn, CallState::ringingIn,
       [](CallEnv& t) { t.receive({{"type", "call-already-answered"}, {"sessionId", kIncomingSession}}); },
       CallState::idle, {}, {}, {"notice plain 3000: Call was already answered elsewhere"}, {}},
      {"call-answered-elsewhere while ringing", intoRingingIn, CallState::ringingIn,
       [](CallEnv& t) { t.receive({{"type", "call-answered-elsewhere"}, {"sessionId", kIncomingSession}}); },
       CallState::idle, {}, {}, {"notice plain 3000: Call was answered on another device"}, {}},
      {"error while ringing keeps the overlay until its timer", intoRingingIn, CallState::ringingIn,
       [](CallEnv& t) {
         // The error only shows a notice; the ringing call stays.
         t.receive({{"type", "error"}, {"message", "Call not accepted yet"}});
         EXPECT_NE(t.calls->ringing(), nullptr);
         t.calls->accept();  // without an identifier it does nothing
         // The ring time-out then ends it as a missed call, as in the 30 s row.
         t.clock.advance(30s);
       },
       CallState::idle, {}, {}, {"notice red 4000: Call not accepted yet"}, {{kBob, false}}},
      {"an offer for another call is ignored", intoAnswering, CallState::settingUpLink,
       [](CallEnv& t) { t.receive(offerFrom("1780000000999")); }, CallState::settingUpLink, {}, {}, {}, {}},
      {"the offer of the accepted call is answered", intoAnswering, CallState::settingUpLink,
       [](CallEnv& t) {
         // The offer names the accepted session, so it is answered and the conversation opens.
         t.receive(offerFrom(kIncomingSession));
         until(t, [&] { return t.state() == CallState::inConversation; });
       },
       CallState::inConversation, {"webrtc-answer"}, {}, {"open conversation bob"}, {}},
      {"an offer with no current call is answered", nothing, CallState::idle,
       [](CallEnv& t) {
         // With no current call at all, an offer is still answered and opens a conversation.
         t.receive(offerFrom(kIncomingSession));
         until(t, [&] { return t.state() == CallState::inConversation; });
       },
       CallState::inConversation, {"webrtc-answer"}, {}, {"open conversation bob"}, {}},
      {"hangup closes the conversation with the finished tone", intoConversationAsCallee, CallState::inConversation,
       [](CallEnv& t) {
         // A hangup for the current session returns to idle with the finished tone; closing takes
         // socket turns, hence the wait.
         t.receive({{"type", "hangup"}, {"sessionId", kIncomingSession}});
         until(t, [&] { return t.state() == CallState::idle; });
       },
       CallState::idle, {}, {"finished.wav"}, {"close conversation"}, {}},
      {"user-disconnected for someone else changes nothing", intoConversationAsCallee, CallState::inConversation,
       [](CallEnv& t) { t.receive({{"type", "user-disconnected"}, {"username", "carol"}}); }, CallState::inConversation,
       {}, {}, {}, {}},
      {"user-disconnected for the peer closes the link", intoConversationAsCallee, CallState::inConversation,
       [](CallEnv& t) { t.receive({{"type", "user-disconnected"}, {"username", "bob"}}); }, CallState::inConversation,
       {}, {}, {"notice plain 4000: Peer disconnected"}, {}},
      {"call-ended while the conversation is on top records and shows nothing", intoConversationAsCallee,
       CallState::inConversation,
       [](CallEnv& t) { t.receive({{"type", "call-ended"}, {"peerUsername", "bob"}}); }, CallState::inConversation, {},
       {}, {}, {{kBob, true}}},
      {"incoming-call during the conversation is busy", intoConversationAsCallee, CallState::inConversation,
       [](CallEnv& t) { t.receive(incomingCall(QStringLiteral("carol"), "1780000000700")); }, CallState::inConversation,
       {"busy"}, {}, {"notice plain 3000: carol is trying to call"}, {}},
      {"returning home ends the conversation", intoConversationAsCallee, CallState::inConversation,
       [](CallEnv& t) { t.calls->conversationEnded(t.calls->current()); }, CallState::idle, {}, {}, {"pop to home"}, {}},
  };

  // Each row gets a fresh CallEnv so no state carries between rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CallEnv t;
    row.into(t);
    // ASSERT returns from the whole test, so a failed setup stops every later row as well.
    ASSERT_EQ(t.state(), row.from) << toString(t.state()).toStdString();
    // Baselines are taken after settling so leftovers from the setup are not blamed on the event.
    t.settle();
    const auto framesBefore = t.server.frames().size();
    const auto soundsBefore = t.sounds().size();
    const auto historyBefore = t.historyEntries();
    // Drains the screen recorder so the later take() holds only the event's requests.
    t.screen.take();

    row.event(t);
    t.settle();
    // Waits for as many frames as the row expects; a row expecting none passes this wait at once.
    WsFixture::waitUntil([&] { return sentTypes(t, framesBefore).size() >= row.frames.size(); }, 1000);

    EXPECT_EQ(t.state(), row.to) << toString(t.state()).toStdString();
    EXPECT_EQ(sentTypes(t, framesBefore), row.frames);
    EXPECT_EQ(t.sounds().mid(soundsBefore), row.sounds);
    EXPECT_EQ(t.screen.take(), row.screen);
    const auto entries = t.historyEntries();
    std::vector<HistoryWrite> written;
    // An entry is new when its username and lastCallTime pair was not in the snapshot, so an older
    // call with the same user is not counted again.
    for (const auto& entry : entries) {
      bool known = false;
      for (const auto& old : historyBefore) known |= old.username == entry.username && old.lastCallTime == entry.lastCallTime;
      if (!known) written.push_back({entry.username, entry.wasAnswered});
    }
    // ASSERT keeps the loop below from indexing past either vector.
    ASSERT_EQ(written.size(), row.history.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i].username, row.history[i].username);
      EXPECT_EQ(written[i].answered, row.history[i].answered);
    }
  }
}

// The reply records the virtual time of each call frame and answers nothing. Each round waits for
// frame n, then advances 1 s, so frames 1 to 10 must sit exactly 1000 ms apart. After the tenth,
// the failure notice is shown and the bus drops both its starting flag and its session.
TEST(CallsManager, SilentBackendGetsTenCallsOneSecondApartThenTheFailureNotice) {
  CallEnv t;
  std::vector<qint64> sentAt;
  t.server.reply(QStringLiteral("call"), [&](const Json&) {
    sentAt.push_back(t.clock.nowMs());
    return std::vector<Json>{};
  });
  t.calls->startCall(kBob);
  for (int n = 1; n <= 10; ++n) {
    ASSERT_TRUE(WsFixture::waitUntil([&] { return static_cast<int>(sentAt.size()) >= n; }, 2000)) << n;
    t.clock.advance(1s);
  }
  t.settle();
  ASSERT_EQ(sentAt.size(), 10u);
  for (std::size_t i = 1; i < sentAt.size(); ++i) EXPECT_EQ(sentAt[i] - sentAt[i - 1], 1000) << i;
  QStringList expectedLogs;
  // Attempts 2 to 10 each send one remote log, nine in all; the first attempt sends none.
  for (int n = 2; n <= 10; ++n) expectedLogs << QStringLiteral("Multiple attempts (%1) to start call...").arg(n);
  EXPECT_EQ(t.remoteLogs, expectedLogs);
  EXPECT_TRUE(t.log.contains(QStringLiteral("Error starting call: Failed to start call after 10 attempts")));
  EXPECT_TRUE(t.screen.events.contains(
      QStringLiteral("notice red 4000: Unfortunately, we were unable to connect you to bob. Please try again later.")));
  EXPECT_EQ(t.state(), CallState::idle);
  EXPECT_FALSE(t.bus.isStartingCall());
  EXPECT_FALSE(t.bus.currentSessionId.has_value());
  // Nothing more goes out afterwards.
  t.clock.advance(5s);
  // Five more virtual seconds still bring no eleventh frame.
  EXPECT_FALSE(WsFixture::waitUntil([&] { return sentAt.size() > 10; }, 100));
}

TEST(CallsManager, CallInitiatedDuringTheFourthWaitStopsAtFour) {
  CallEnv t;
  std::vector<Json> calls;
  t.server.reply(QStringLiteral("call"), [&](const Json& frame) {
    calls.push_back(frame);
    return std::vector<Json>{};
  });
  t.calls->startCall(kBob);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(WsFixture::waitUntil([&] { return static_cast<int>(calls.size()) >= n; }, 2000));
    t.clock.advance(1s);
  }
  ASSERT_TRUE(WsFixture::waitUntil([&] { return calls.size() >= 4u; }, 2000));
  t.clock.advance(400ms);
  // Arrives 400ms into the wait after the fourth attempt and names that attempt's session, so
  // retrying stops with four frames sent.
  t.receive({{"type", "call-initiated"}, {"sessionId", calls.back()["sessionId"]}, {"recipientUsername", "bob"}});
  t.clock.advance(5s);
  EXPECT_FALSE(WsFixture::waitUntil([&] { return calls.size() > 4u; }, 100));
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(t.state(), CallState::ringingOut);
  EXPECT_TRUE(t.log.contains(QStringLiteral("Call successfully initiated")));
  EXPECT_TRUE(t.bus.isStartingCall());  // busy until the call ends or reaches the conversation
}

TEST(CallsManager, ConnectionMonitorRestoresADroppedSignalingLink) {
  CallEnv t;
  t.clock.advance(5s);  // first tick: connected
  // Cleared so the count below covers only the tick after the drop.
  t.log.clear();
  t.server.dropConnections();
  // Waits in real time for the service to see the socket close before the next monitor tick.
  ASSERT_TRUE(WsFixture::waitUntil([&] { return !t.service->isConnected(); }, 2000));
  const int before = t.server.connectionCount();
  t.clock.advance(5s);
  EXPECT_EQ(t.log.count(QStringLiteral("Connection lost - attempting to restore...")), 1);
  EXPECT_TRUE(WsFixture::waitUntil([&] { return t.server.connectionCount() > before; }, 2000));
  // Restored before the service's own 10-second retry.
  EXPECT_TRUE(t.log.contains(QStringLiteral("Forcing reconnection...")));
}

// An idle program keeps no peer engine (its threads and libsrtp); a call placed or ringing starts
// it, before any connection is made.
TEST(CallsManager, ThePeerEngineStartsWhenACallBeginsAndNotBefore) {
  // Both directions run in fresh environments: prepared stays 0 while idle and rises once a call
  // rings, while no peer connection exists yet.
  for (const bool incoming : {false, true}) {
    SCOPED_TRACE(incoming ? "incoming" : "outgoing");
    CallEnv t;
    t.settle();
    EXPECT_EQ(t.engine.prepared, 0);
    if (incoming) {
      intoRingingIn(t);
    } else {
      intoRingingOut(t);
    }
    EXPECT_GE(t.engine.prepared, 1);
    EXPECT_TRUE(t.engine.connections().empty());
  }
}

// What a call freed (the engine's buffers, its screen) goes back to the system once the call is
// over, and never while a call runs.
TEST(CallsManager, AFinishedCallGivesItsFreedMemoryBackOnceNoCallRuns) {
  // intoConversationAsCallee does not give the release wait time to end, so no release may happen
  // during the conversation.
  CallEnv t;
  intoConversationAsCallee(t);
  t.clock.advance(CallsManager::kReleaseAfterCall * 2);
  EXPECT_EQ(t.memoryReleases, 0);

  t.receive({{"type", "hangup"}, {"sessionId", kIncomingSession}});
  // Only five steps, so at most 250 ms of virtual time passes here; with the next advance of
  // kReleaseAfterCall - 500ms the total stays short of the delay.
  ASSERT_TRUE(until(t, [&] { return t.state() == CallState::idle; }, 5));
  t.clock.advance(CallsManager::kReleaseAfterCall - 500ms);
  EXPECT_EQ(t.memoryReleases, 0);
  // The total now passes the delay by at least 500 ms, so exactly one release happens, and the
  // later advance shows it does not repeat.
  t.clock.advance(1s);
  EXPECT_EQ(t.memoryReleases, 1);
  t.clock.advance(CallsManager::kReleaseAfterCall * 2);
  EXPECT_EQ(t.memoryReleases, 1);

  // A call placed before the wait is over keeps its memory; its own end releases it once.
  t.receive(incomingCall(kBob, "1780000000800"));
  ASSERT_TRUE(until(t, [&] { return t.state() == CallState::ringingIn; }, 5));
  // Declining ends this call and starts a new wait; placing a call before it elapses means no
  // release while that call rings.
  t.calls->decline();
  ASSERT_TRUE(until(t, [&] { return t.state() == CallState::idle; }, 5));
  intoRingingOut(t);
  t.clock.advance(CallsManager::kReleaseAfterCall * 2);
  EXPECT_EQ(t.memoryReleases, 1);
  t.calls->hangUp();
  ASSERT_TRUE(until(t, [&] { return t.state() == CallState::idle; }, 5));
  // The extra 500 ms clears the delay after the hang-up, giving the second release.
  t.clock.advance(CallsManager::kReleaseAfterCall + 500ms);
  EXPECT_EQ(t.memoryReleases, 2);
}

// callbackFailure makes the harness fail the request, yet the success notice is shown first and
// the failure notice follows with the reason.
TEST(CallsManager, CallbackRequestShowsSuccessAtOnceThenTheFailure) {
  CallEnv t;
  t.callbackFailure = QStringLiteral("Server unreachable");
  t.calls->sendCallbackRequest(kBob, QStringLiteral("call me"));
  t.settle();
  // The recorded request holds the message, the recipient and a prompt naming the local user.
  EXPECT_EQ(t.callbackRequests, QStringList{QStringLiteral("call me|bob|alice wants a callback")});
  EXPECT_EQ(t.screen.take(), (QStringList{QStringLiteral("notice green 4000: Callback request sent"),
                                          QStringLiteral("notice red 4000: Failed to send callback request: Server unreachable")}));
}

// Each case runs in a fresh environment; with duringCall a call is placed first, and the info push
// is then dropped with no screen request and no sound.
TEST(CallsManager, PushNoticesFollowTheInCallRule) {
  struct Case {
    const char* name;
    Json payload;
    bool duringCall;
    QStringList screen;
    QStringList sounds;
  };
  const std::vector<Case> cases = {
      {"callback request", {{"type", "call"}, {"username", "carol"}, {"avatar", "/a/c.png"}}, false,
       {"front", "callback dialog carol - received"}, {"attention.wav"}},
      {"info with title and body", {{"type", "info"}}, false, {"front", "info Hello: Body"}, {"attention.wav"}},
      {"dropped during a call", {{"type", "info"}}, true, {}, {}},
      {"other types are ignored", {{"type", "rate"}}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallEnv t;
    if (c.duringCall) intoRingingOut(t);
    t.settle();
    t.screen.take();
    const auto soundsBefore = t.sounds().size();
    // The envelope's title and body are the same in every case; the payload type picks the
    // handling: "call" opens the received callback dialog, "info" shows title and body, others are
    // ignored.
    t.receive({{"type", "push"}, {"title", "Hello"}, {"body", "Body"}, {"payload", c.payload}});
    EXPECT_EQ(t.screen.take(), c.screen);
    EXPECT_EQ(t.sounds().mid(soundsBefore), c.sounds);
    if (QString(c.name) == QLatin1String("callback request")) {
      ASSERT_TRUE(t.screen.lastReceivedContact);
      // The relative avatar path from the payload is expected back as an absolute address on the
      // web host.
      EXPECT_EQ(t.screen.lastReceivedContact->avatarPath, QStringLiteral("https://web.test/a/c.png"));
      // "Call" places the call at once.
      answerCallsWithInitiated(t);
      // Using the dialog's sender and contact places the call at once, with no compose step.
      t.calls->callUser(t.screen.lastReceivedFrom, t.screen.lastReceivedContact);
      EXPECT_TRUE(until(t, [&] { return t.state() == CallState::ringingOut; }));
      EXPECT_EQ(t.server.framesOfType(QStringLiteral("call")).at(0)["recipientUsername"], "carol");
      t.settle();  // the calling tone starts before the screen goes
    }
  }
}

}  // namespace tavrello
