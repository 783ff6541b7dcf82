/*
 * Checks that logging out the shell while the signaling socket is down stops any reconnect from
 * registering the user again. shellOver gives TavrelloState a minimal set of services whose
 * channel checks go to the real WebSocketService. SignalingEnv supplies the scripted server and
 * the virtual clock.
 */
#include "core/shell/tavrello_state.h"
#include "signaling_env.h"

#include <gtest/gtest.h>

namespace tavrello {
using namespace std::chrono_literals;
using testing::SignalingEnv;
using testing::WsFixture;

namespace {
// Milliseconds allowed for a real socket change to show; kQuiet is how long to watch for a frame
// that must not arrive.
constexpr int kIo = 5000;
constexpr int kQuiet = 200;

ShellServices shellOver(WebSocketService& ws) {
  ShellServices s;
  s.initSettings = []() -> QCoro::Task<void> { co_return; };
  s.rememberedUser = []() -> std::optional<QString> { return std::nullopt; };
  s.setLastLoggedInUser = [](std::optional<QString>) -> QCoro::Task<void> { co_return; };
  // Both lambdas keep a reference to ws, so the service must outlive the returned services.
  s.hasOpenChannel = [&ws] { return ws.isConnected(); };
  s.closeChannel = [&ws] { ws.close(); };
  return s;
}
}  // namespace

// Logging out while the signaling link is down must not let the armed reconnect (or an attempt
// already under way) register the logged-out user again.
TEST(Logout, WithTheLinkDownNothingReachesTheServerAfterwards) {
  struct Case {
    const char* name;
    bool attemptUnderWay;  // a reconnect attempt is waiting for its handshake at logout
  };
  for (const Case& c : {Case{"reconnect timer armed", false}, Case{"attempt under way", true}}) {
    SCOPED_TRACE(c.name);
    SignalingEnv t;
    t.secrets->values[QStringLiteral("auth_token")] = QStringLiteral("tok");
    t.server.scriptSignaling();
    auto& ws = t.start();
    t.registerAs(QStringLiteral("alice"));
    ASSERT_TRUE(ws.isConnected());
    TavrelloState shell(shellOver(ws), t.clock);

    t.server.dropConnections();
    ASSERT_TRUE(WsFixture::waitUntil([&]() { return !ws.isConnected(); }, kIo));
    if (c.attemptUnderWay) {
      t.server.stallHandshakes(true);
      // Advancing 10 s fires the armed reconnect; with handshakes stalled, the attempt is still
      // connecting at logout.
      t.clock.advance(10s);
      ASSERT_TRUE(WsFixture::waitUntil([&]() { return ws.isConnecting(); }, kIo));
    }
    const size_t framesBefore = t.server.frames().size();

    shell.logout();
    // Logout finds no open channel, so it only logs; it must still forget the username and stop
    // connecting.
    EXPECT_TRUE(t.log.contains(QStringLiteral("No active WebSocket connection to close")));
    EXPECT_FALSE(ws.username());
    EXPECT_FALSE(ws.isConnecting());
    t.server.stallHandshakes(false);
    // A minute of one-second steps gives any leftover timer the chance to fire; after that, no
    // register frame and no frame at all may follow.
    for (int second = 0; second < 60; ++second) t.clock.advance(1s);
    EXPECT_FALSE(t.server.waitForFrames(QStringLiteral("register"), 2, kQuiet));
    EXPECT_EQ(t.server.frames().size(), framesBefore);
    EXPECT_FALSE(ws.isConnected()) << t.log.lines().join('\n').toStdString();
  }
}

}  // namespace tavrello
