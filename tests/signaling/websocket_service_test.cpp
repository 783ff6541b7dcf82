/*
 * Drives the WebSocket signaling service end to end against the loopback fixture server, with
 * timers on a virtual clock and socket I/O in real time, so each test advances the clock and then
 * waits, within a bound, for frames to arrive. Covered are the register frames for first login and
 * reconnect, the heartbeat paced by the server's hangTime, reconnection ten seconds after any
 * loss, the uuid stamped on outgoing frames, handler dispatch and error containment, and the
 * timeouts for an unreachable or silent server. Each test builds its own SignalingEnv, so no state
 * crosses tests.
 */
#include "signaling_env.h"

#include <gtest/gtest.h>

namespace tavrello {
using namespace std::chrono_literals;
using testing::SignalingEnv;
using testing::WsFixture;
using Json = nlohmann::ordered_json;

namespace {

// Reads a string member, falling back to an empty string when it is absent.
std::string str(const Json& json, const char* key) { return json.value(key, std::string()); }

// How long real socket I/O may take before a test gives up.
constexpr int kIo = 5000;
// For "nothing happens": a short real wait in which a wrong frame would have arrived.
constexpr int kQuiet = 200;

}  // namespace

TEST(WebSocketService, FirstLoginSendsPlatformAndTokenAndStartsWithoutHeartbeat) {
  SignalingEnv t;
  // Placed in the secret store before start(), so the first register frame can carry it.
  t.secrets->values[QString::fromLatin1(prefkeys::kAuthToken)] = QStringLiteral("secret-token-1");
  t.server.scriptSignaling();
  auto& ws = t.start();
  t.registerAs(QStringLiteral("alice"));

  ASSERT_TRUE(ws.isConnected());
  const auto registers = t.server.framesOfType(QStringLiteral("register"));
  ASSERT_EQ(registers.size(), 1u);
  // The service adds uuid after the builder's members, so it is expected last.
  EXPECT_EQ(registers[0].dump(), Json({{"type", "register"},
                                       {"username", "alice"},
                                       {"platform", signaling::kPlatformName},
                                       {"token", "secret-token-1"},
                                       {"uuid", ws.clientId().toStdString()}})
                                     .dump());
  EXPECT_TRUE(t.log.contains(QStringLiteral("Heartbeat disabled by server")));
  EXPECT_TRUE(t.log.contains(QStringLiteral("****** Registered to signaling server")));
  EXPECT_FALSE(t.log.contains(QStringLiteral("Registration response timed out")));
  // The token must appear in the register frame but in no log line.
  for (const auto& line : t.log.lines()) EXPECT_FALSE(line.contains(QStringLiteral("secret-token-1"))) << line.toStdString();

  // No hangTime: no heartbeat at all.
  t.clock.advance(120s);
  // With no heartbeat, two minutes of virtual time produce no ping.
  EXPECT_FALSE(WsFixture::waitUntil([&]() { return !t.server.framesOfType("ping").empty(); }, kQuiet));
}

TEST(WebSocketService, PongPacesTheHeartbeatAndIsNotDispatched) {
  struct Case {
    std::optional<int> pongHangTime;
    int secondPingAt;  // seconds after registration
  };
  // registered gives 20 s; a pong with 30 restarts the period at 30 s from the pong.
  for (const Case& c : {Case{30, 50}, Case{std::nullopt, 40}}) {
    SCOPED_TRACE(c.pongHangTime ? "pong with hangTime" : "pong without hangTime");
    SignalingEnv t;
    t.server.replyWith("register", {{"type", "registered"}, {"hangTime", 20}});
    Json pong = {{"type", "pong"}};
    if (c.pongHangTime) pong["hangTime"] = *c.pongHangTime;
    t.server.replyWith("ping", pong);
    auto& ws = t.start();
    int pongsSeen = 0;
    ws.addMessageHandler(QStringLiteral("pong"), [&](const Json&) { ++pongsSeen; });
    t.registerAs(QStringLiteral("alice"));

    t.clock.advance(20s);
    ASSERT_TRUE(t.server.waitForFrames("ping", 1, kIo));
    EXPECT_EQ(t.server.framesOfType("ping")[0].dump(),
              Json({{"from", "alice"}, {"type", "ping"}, {"uuid", ws.clientId().toStdString()}}).dump());
    ASSERT_TRUE(WsFixture::waitUntil([&]() { return t.log.containsPrefix("WebSocket IN: {\"type\":\"pong\""); }, kIo));

    // Moves to one second short of the expected second ping: 20 + 29 = 49 s with a 30 s pong, 20 +
    // 19 = 39 s without; the next second reaches 50 or 40.
    t.clock.advance(std::chrono::seconds(c.secondPingAt - 20 - 1));
    EXPECT_FALSE(WsFixture::waitUntil([&]() { return t.server.framesOfType("ping").size() > 1; }, kQuiet));
    t.clock.advance(1s);
    EXPECT_TRUE(t.server.waitForFrames("ping", 2, kIo));
    // Pongs are consumed by the heartbeat and never reach registered handlers.
    EXPECT_EQ(pongsSeen, 0);
    // Only a pong carrying hangTime changes the interval; a bare pong keeps the 20 s period.
    EXPECT_EQ(t.log.contains(QStringLiteral("Updating heartbeat interval to 30 seconds")), c.pongHangTime.has_value());
    EXPECT_TRUE(ws.isConnected());
  }
}

// 2^32 + 30 seconds: cut to 32 bits it would read as 30 and ping every half minute.
TEST(WebSocketService, AHangTimeBeyondThirtyTwoBitsIsNotCutDown) {
  SignalingEnv t;
  t.server.scriptSignaling(10);
  auto& ws = t.start();
  t.registerAs(QStringLiteral("alice"));
  ASSERT_EQ(ws.heartbeatInterval(), 10);
  t.server.send({{"type", "pong"}, {"hangTime", 4294967326LL}});
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return ws.heartbeatInterval() != 10; }, kIo));
  // The oversized value is clamped to kMaxHeartbeatSeconds rather than wrapped.
  EXPECT_EQ(ws.heartbeatInterval(), WebSocketService::kMaxHeartbeatSeconds);
}

TEST(WebSocketService, HangTimeZeroStopsPinging) {
  SignalingEnv t;
  t.server.scriptSignaling(10);
  auto& ws = t.start();
  t.registerAs(QStringLiteral("alice"));
  t.clock.advance(10s);
  ASSERT_TRUE(t.server.waitForFrames("ping", 1, kIo));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return t.log.containsPrefix("WebSocket IN: {\"type\":\"pong\""); }, kIo));

  t.server.send({{"type", "pong"}, {"hangTime", 0}});
  // A hangTime of 0 sets the interval to 0; no further ping goes out even after 60 s, yet the link
  // stays open.
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return ws.heartbeatInterval() == 0; }, kIo));
  t.clock.advance(60s);
  EXPECT_FALSE(WsFixture::waitUntil([&]() { return t.server.framesOfType("ping").size() > 1; }, kQuiet));
  EXPECT_TRUE(ws.isConnected());
}

TEST(WebSocketService, EveryLossReconnectsTenSecondsLaterWithIsReconnect) {
  struct Case {
    const char* name;
    int hangTime;                           // 0: no heartbeat
    std::function<void(SignalingEnv&)> lose;
    QString logged;
  };
  // Three ways to lose the link: a ping with no pong within 5 s, a ping still unanswered at the
  // next 3 s tick, and the server closing the socket. Each must lead to the same reconnect path.
  const std::vector<Case> cases = {
      {"pong never comes", 20,
       [](SignalingEnv& t) {
         t.clock.advance(20s);
         ASSERT_TRUE(t.server.waitForFrames("ping", 1, kIo));
         t.clock.advance(5s);
       },
       QStringLiteral("Heartbeat timeout - no pong received")},
      {"next tick finds the ping unanswered", 3,
       [](SignalingEnv& t) {
         t.clock.advance(3s);
         ASSERT_TRUE(t.server.waitForFrames("ping", 1, kIo));
         t.clock.advance(3s);
       },
       QStringLiteral("No pong received - connection might be dead")},
      {"server drops the connection", 0,
       [](SignalingEnv& t) {
         t.server.dropConnections();
         ASSERT_TRUE(WsFixture::waitUntil([&]() { return !t.service->isConnected(); }, kIo));
       },
       QStringLiteral("Disconnected from signaling server")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingEnv t;
    t.secrets->values[QString::fromLatin1(prefkeys::kAuthToken)] = QStringLiteral("tok");
    // The fixture answers register only, so every ping goes unanswered; hangTime 0 turns the
    // heartbeat off for the drop case.
    t.server.replyWith("register", {{"type", "registered"}, {"hangTime", c.hangTime}});  // pings go unanswered
    auto& ws = t.start();
    t.registerAs(QStringLiteral("alice"));
    ASSERT_EQ(t.server.connectionCount(), 1);

    c.lose(t);
    EXPECT_TRUE(t.log.contains(c.logged));
    EXPECT_FALSE(ws.isConnected());
    EXPECT_TRUE(t.log.contains(QStringLiteral("Attempting to reconnect (1)...")));
    EXPECT_TRUE(t.log.contains(QStringLiteral("Will retry in 10 seconds")));

    // The retry must wait the full 10 s: nothing connects at 9.9 s, and the extra 100 ms brings
    // the second connection.
    t.clock.advance(9900ms);
    EXPECT_FALSE(t.server.waitForConnections(2, kQuiet));
    t.clock.advance(100ms);
    ASSERT_TRUE(t.server.waitForFrames("register", 2, kIo));
    // The reconnect frame carries isReconnect and the token but no platform, unlike the first
    // login frame.
    const Json again = t.server.framesOfType("register")[1];
    EXPECT_EQ(again.dump(), Json({{"type", "register"},
                                  {"username", "alice"},
                                  {"isReconnect", true},
                                  {"token", "tok"},
                                  {"uuid", ws.clientId().toStdString()}})
                                .dump());
    EXPECT_TRUE(t.log.contains(QStringLiteral("Reconnecting - registering as: alice")));
    // The last frame arrived on the second connection, so the old socket is not reused.
    EXPECT_EQ(t.server.frames().back().connection, 2);
    // The server's "connected" on the new link ends the reconnect bookkeeping.
    EXPECT_TRUE(WsFixture::waitUntil([&]() { return ws.reconnectAttempts() == 0 && !ws.isReconnecting(); }, kIo));
  }
}

TEST(WebSocketService, UuidIsStampedOnEveryMessageButClose_AndCloseEndsReconnecting) {
  SignalingEnv t;
  t.server.scriptSignaling();
  auto& ws = t.start();
  t.registerAs(QStringLiteral("alice"));
  // The forged uuid is overwritten with the client id; the loop below checks every non-close
  // frame, this one included.
  ws.sendMessage({{"type", "call"}, {"uuid", "forged"}});
  ws.acceptCall(QStringLiteral("1780000000000"), QStringLiteral("bob"));
  ASSERT_TRUE(t.server.waitForFrames("accept-call", 1, kIo));
  EXPECT_EQ(t.server.framesOfType("accept-call")[0].dump(),
            Json({{"type", "accept-call"},
                  {"sessionId", "1780000000000"},
                  {"username", "alice"},
                  {"callerUsername", "bob"},
                  {"recipientUsername", "alice"},
                  {"uuid", ws.clientId().toStdString()}})
                .dump());

  // close() sends a close frame with only type and username and, unlike a lost link, leads to no
  // reconnect.
  auto closing = ws.close();
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return closing.isReady(); }, kIo));
  EXPECT_TRUE(t.log.contains(QStringLiteral("Channel closed successfully")));
  ASSERT_TRUE(t.server.waitForFrames("close", 1, kIo));

  for (const auto& frame : t.server.frames()) {
    const bool isClose = str(frame.json, "type") == "close";
    EXPECT_EQ(frame.json.contains("uuid"), !isClose) << frame.text.toStdString();
    if (!isClose) EXPECT_EQ(str(frame.json, "uuid"), ws.clientId().toStdString());
  }
  EXPECT_EQ(t.server.framesOfType("close")[0].dump(), Json({{"type", "close"}, {"username", "alice"}}).dump());
  EXPECT_FALSE(ws.isConnected());
  // Closing also forgets the username, which is why the next registration below uses the login
  // form.
  EXPECT_FALSE(ws.username().has_value());

  // 120 s covers many 10 s retry periods, yet no second connection is opened.
  t.clock.advance(120s);
  EXPECT_FALSE(t.server.waitForConnections(2, kQuiet));
  EXPECT_FALSE(t.log.contains(QStringLiteral("Handling disconnection...")));

  // The next login starts afresh: the login form again, not the reconnect form.
  t.registerAs(QStringLiteral("alice"));
  const auto registers = t.server.framesOfType("register");
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(str(registers[1], "platform"), signaling::kPlatformName);
  EXPECT_FALSE(registers[1].contains("isReconnect"));
}

TEST(WebSocketService, AHandlerRemovingItselfDoesNotStopTheOthers) {
  SignalingEnv t;
  t.server.scriptSignaling();
  auto& ws = t.start();
  t.registerAs(QStringLiteral("alice"));

  std::vector<std::string> calls;
  const QString type = QStringLiteral("incoming-call");
  ws.addMessageHandler(type, [&](const Json&) { calls.push_back("first"); });
  std::optional<WebSocketService::HandlerId> self;
  self = ws.addMessageHandler(type, [&](const Json&) {
    calls.push_back("second");
    // Removed by id from inside dispatch: the third handler still runs for this message, and the
    // second is gone for the next one.
    ws.removeMessageHandler(type, self);
  });
  ws.addMessageHandler(type, [&](const Json&) { calls.push_back("third"); });

  for (int i = 0; i < 2; ++i) t.server.send({{"type", "incoming-call"}, {"callerUsername", "bob"}});
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return calls.size() >= 5; }, kIo));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third", "first", "third"}));

  // Without an id, every handler for the type is removed, so the next message reaches none.
  ws.removeMessageHandler(type);
  t.server.send({{"type", "incoming-call"}});
  EXPECT_FALSE(WsFixture::waitUntil([&]() { return calls.size() > 5; }, kQuiet));
}

TEST(WebSocketService, MalformedFramesAreLoggedAndSkipped) {
  SignalingEnv t;
  t.server.scriptSignaling();
  auto& ws = t.start();
  t.registerAs(QStringLiteral("alice"));
  std::vector<std::string> seen;
  ws.addMessageHandler(QStringLiteral("hangup"), [&](const Json& message) { seen.push_back(message.dump()); });
  ws.addMessageHandler(QStringLiteral("error"), [&](const Json&) { throw std::runtime_error("handler broke"); });

  // Four failures that each log one error and are skipped: text that is not JSON, JSON that is not
  // an object, a registered message whose hangTime is a string, and an error message whose handler
  // throws.
  const std::vector<QString> bad = {QStringLiteral("not json"), QStringLiteral("[1,2]"),
                                    QStringLiteral(R"({"type":"registered","hangTime":"soon"})"),
                                    QStringLiteral(R"({"type":"error"})")};
  for (const auto& text : bad) t.server.sendText(text);
  // A valid hangup after them still reaches its handler, showing the bad frames did not stop
  // processing.
  t.server.send({{"type", "hangup"}});
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return !seen.empty(); }, kIo));
  int errors = 0;
  for (const auto& line : t.log.lines()) errors += line.startsWith(QStringLiteral("Error processing message: "));
  EXPECT_EQ(errors, 4);
  EXPECT_TRUE(t.log.contains(QStringLiteral("Error processing message: handler broke")));
  EXPECT_TRUE(ws.isConnected());
  EXPECT_EQ(t.server.connectionCount(), 1);
}

TEST(WebSocketService, UnreachableServerLetsRegisterUserCompleteAndRetriesEveryTenSeconds) {
  SignalingEnv t;
  t.server.scriptSignaling();
  t.server.refuseConnections();
  auto& ws = t.start();
  auto task = ws.registerUser(QStringLiteral("alice"));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return task.isReady(); }, kIo));
  // registerUser completes without throwing even though the connection failed.
  EXPECT_NO_THROW(testing::runTask(std::move(task)));
  EXPECT_TRUE(t.log.containsPrefix(QStringLiteral("Error connecting to WebSocket: ")));
  EXPECT_TRUE(t.log.containsPrefix(QStringLiteral("Failed to connect to WebSocket server: ")));
  EXPECT_TRUE(t.log.contains(QStringLiteral("Proceeding without active WebSocket connection")));
  EXPECT_FALSE(ws.isConnected());

  // Still unreachable at the first retry: a second failure, the attempt counter goes on.
  t.clock.advance(10s);
  // The initial failure counts as attempt 1, the failed retry 10 s later as attempt 2.
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return ws.reconnectAttempts() == 2; }, kIo));

  ASSERT_TRUE(t.server.acceptConnections());
  t.clock.advance(10s);
  ASSERT_TRUE(t.server.waitForFrames("register", 1, kIo));
  // Once connections are accepted, the next 10 s retry registers with the reconnect form.
  EXPECT_EQ(t.server.framesOfType("register")[0].value("isReconnect", false), true);
  EXPECT_TRUE(ws.isConnected());
}

TEST(WebSocketService, SilentServerTimesOutTheConnectionAndTheRegistration) {
  {
    SCOPED_TRACE("handshake never answered");
    SignalingEnv t;
    t.server.stallHandshakes(true);
    auto& ws = t.start();
    auto task = ws.registerUser(QStringLiteral("alice"));
    testing::VirtualClock::processEvents();
    // The handshake is abandoned 3 s after it started, failing the connection and letting
    // registerUser finish.
    t.clock.advance(3s);
    ASSERT_TRUE(WsFixture::waitUntil([&]() { return task.isReady(); }, kIo));
    EXPECT_TRUE(t.log.contains(QStringLiteral("Error connecting to WebSocket: Connection timed out")));
    EXPECT_TRUE(t.log.contains(QStringLiteral("Failed to connect to WebSocket server: Connection timed out")));
    EXPECT_TRUE(t.log.contains(QStringLiteral("Proceeding without active WebSocket connection")));
    EXPECT_FALSE(ws.isConnected());
  }
  {
    SCOPED_TRACE("no registered reply");
    SignalingEnv t;
    t.server.setSilent(true);
    auto& ws = t.start();
    auto task = ws.registerUser(QStringLiteral("alice"));
    ASSERT_TRUE(t.server.waitForFrames("register", 1, kIo));
    // The registered reply is awaited for 3 s: at 2.9 s the task is still pending, at 3 s it ends
    // with a timeout while the link stays open.
    t.clock.advance(2900ms);
    EXPECT_FALSE(task.isReady());
    t.clock.advance(100ms);
    ASSERT_TRUE(WsFixture::waitUntil([&]() { return task.isReady(); }, kIo));
    EXPECT_TRUE(t.log.contains(QStringLiteral("Registration response timed out")));
    EXPECT_TRUE(ws.isConnected());
  }
}

TEST(WebSocketService, SendingWithoutAChannelDropsTheMessageAndConnects) {
  SignalingEnv t;
  // With no greeting the server never sends its connected message.
  t.server.setGreeting(std::nullopt);
  auto& ws = t.start();
  ws.sendMessage({{"type", "hangup"}});
  EXPECT_TRUE(t.log.contains(QStringLiteral("WebSocket is not connected, attempting to reconnect...")));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return ws.isConnected(); }, kIo));
  // The hangup is dropped rather than queued: no frame reaches the server once the connection
  // opens.
  EXPECT_TRUE(t.server.frames().empty());
  // Without the server's "connected" the attempt still counts as under way.
  EXPECT_TRUE(ws.isConnecting());
}

TEST(WebSocketService, ForceReconnectKeepsASingleChannel) {
  SignalingEnv t;
  t.server.scriptSignaling();
  auto& ws = t.start();
  t.registerAs(QStringLiteral("alice"));
  auto task = ws.forceReconnect();
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return task.isReady(); }, kIo));
  ASSERT_TRUE(t.server.waitForFrames("register", 2, kIo));
  // forceReconnect registers again with the reconnect form on a new link.
  EXPECT_TRUE(t.server.framesOfType("register")[1].value("isReconnect", false));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return ws.reconnectAttempts() == 0; }, kIo));

  // The reconnect timer armed by the forced disconnection finds the link open and leaves it.
  t.clock.advance(10s);
  // Still one open connection after the timer fires, so the forced reconnect leaves no second
  // socket behind.
  EXPECT_FALSE(t.server.waitForConnections(3, kQuiet));
  EXPECT_EQ(t.server.openConnections(), 1);
}

}  // namespace tavrello
