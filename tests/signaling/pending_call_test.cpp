/*
 * Checks how the WebSocket service resumes a call accepted before the service existed: a session
 * id, caller name and avatar left in preferences are loaded when start() creates the service, and
 * after registration a recent enough session is answered with an accept-call frame. Session ids
 * here are millisecond timestamps, so a call's age is the clock's now minus its id. Stale or
 * half-stored state is cleared from memory and preferences, and a stored call-back request is
 * replayed to the event bus on registration.
 */
#include "signaling_env.h"

#include <gtest/gtest.h>

namespace tavrello {
using namespace std::chrono_literals;
using testing::SignalingEnv;
using testing::WsFixture;
using Json = nlohmann::ordered_json;

namespace {
// Real-time bounds in milliseconds: kIo for socket I/O to finish, kQuiet for a short wait in which
// an unwanted frame would show up.
constexpr int kIo = 5000;
constexpr int kQuiet = 200;

// Builds a session id that is age old on the virtual clock, for example now minus 59000 for 59 s.
QString ageAgo(const SignalingEnv& t, std::chrono::milliseconds age) {
  return QString::number(t.clock.nowMs() - age.count());
}
}  // namespace

TEST(PendingCall, ResumedWithinAMinuteAndClearedWhenOlder) {
  struct Case {
    std::chrono::seconds age;
    bool resumed;
  };
  // The limit lies between the two ages: 59 s is resumed, 61 s is dropped.
  for (const Case& c : {Case{59s, true}, Case{61s, false}}) {
    SCOPED_TRACE(c.age.count());
    SignalingEnv t;
    t.server.scriptSignaling();
    const QString sessionId = ageAgo(t, c.age);
    t.storeString(prefkeys::kPendingCallSessionId, sessionId);
    t.storeString(prefkeys::kPendingCallCallerUsername, QStringLiteral("alice"));
    t.storeString(prefkeys::kPendingCallCallerAvatar, QStringLiteral("/uploads/a.png"));
    auto& ws = t.start();
    ASSERT_EQ(ws.pendingSessionId(), sessionId);

    std::vector<QStringList> setups;
    // Installed before registration so the offer setup triggered by the resume is captured, with
    // an absent avatar recorded as an empty string.
    ws.setPendingOfferSetup([&](QString id, QString caller, std::optional<QString> avatar) {
      setups.push_back({id, caller, avatar.value_or(QString())});
    });
    t.registerAs(QStringLiteral("bob"));

    if (c.resumed) {
      ASSERT_TRUE(t.server.waitForFrames("accept-call", 1, kIo));
      EXPECT_EQ(t.server.framesOfType("accept-call")[0].dump(),
                Json({{"type", "accept-call"},
                      {"sessionId", sessionId.toStdString()},
                      {"username", "bob"},
                      {"callerUsername", "alice"},
                      {"recipientUsername", "bob"},
                      {"uuid", ws.clientId().toStdString()}})
                    .dump());
      ASSERT_EQ(setups.size(), 1u);
      EXPECT_EQ(setups[0], (QStringList{sessionId, "alice", "/uploads/a.png"}));
      EXPECT_EQ(ws.pendingCallerAvatar(), QStringLiteral("/uploads/a.png"));  // stays for the conversation
    } else {
      // 61 s over 60 gives 1.0167 minutes, which the log shows rounded to two decimals as 1.02.
      EXPECT_TRUE(t.log.contains(QStringLiteral("**** Pending call state is too old (1.02 minutes), clearing it")));
      EXPECT_FALSE(t.server.waitForFrames("accept-call", 1, kQuiet));
      EXPECT_TRUE(setups.empty());
    }
    // Whether resumed or dropped, session id and caller are gone from memory and from preferences
    // afterwards.
    EXPECT_FALSE(ws.pendingSessionId().has_value());
    EXPECT_FALSE(ws.pendingCallerUsername().has_value());
    EXPECT_FALSE(t.storedString(prefkeys::kPendingCallSessionId).has_value());
    EXPECT_FALSE(t.storedString(prefkeys::kPendingCallCallerUsername).has_value());
  }
}

TEST(PendingCall, HalfAStoredCallIsClearedAtLoad) {
  struct Case {
    std::optional<QString> sessionId;
    std::optional<QString> caller;
    QString logged;
  };
  // One half of the pair without the other is logged and cleared while the service loads, before
  // any registration happens.
  const std::vector<Case> cases = {
      {QStringLiteral("1780000000000"), std::nullopt,
       QStringLiteral("Invalid state: Have session ID: 1780000000000 but no caller username, clearing state")},
      {std::nullopt, QStringLiteral("alice"),
       QStringLiteral("Invalid state: Have caller username: alice but no session ID, clearing state")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged.toStdString());
    SignalingEnv t;
    t.server.scriptSignaling();
    if (c.sessionId) t.storeString(prefkeys::kPendingCallSessionId, *c.sessionId);
    if (c.caller) t.storeString(prefkeys::kPendingCallCallerUsername, *c.caller);
    auto& ws = t.start();
    EXPECT_TRUE(t.log.contains(c.logged));
    EXPECT_FALSE(ws.pendingSessionId() || ws.pendingCallerUsername());
    EXPECT_FALSE(t.storedString(prefkeys::kPendingCallSessionId) || t.storedString(prefkeys::kPendingCallCallerUsername));

    t.registerAs(QStringLiteral("bob"));
    // With nothing left to resume, registration finds no acceptance to send.
    EXPECT_TRUE(t.log.contains(QStringLiteral("No pending call acceptance found")));
    EXPECT_FALSE(t.server.waitForFrames("accept-call", 1, kQuiet));
  }
}

TEST(PendingCall, SaveMirrorsMemoryAndClearForgetsIt) {
  SignalingEnv t;
  // Loaded at creation, then dropped from the store: saving must write back what is in memory.
  t.storeString(prefkeys::kPendingCallSessionId, QStringLiteral("1780000000000"));
  t.storeString(prefkeys::kPendingCallCallerUsername, QStringLiteral("alice"));
  auto& ws = t.start();
  ASSERT_EQ(ws.pendingSessionId(), QStringLiteral("1780000000000"));
  // Removes the keys directly in the preferences, so the save below can only restore them from the
  // service's memory.
  testing::runTask(t.preferences.remove(QString::fromLatin1(prefkeys::kPendingCallSessionId)));
  testing::runTask(t.preferences.remove(QString::fromLatin1(prefkeys::kPendingCallCallerUsername)));
  ASSERT_FALSE(t.storedString(prefkeys::kPendingCallSessionId).has_value());
  testing::runTask(ws._savePendingCallState());
  EXPECT_EQ(t.storedString(prefkeys::kPendingCallSessionId), QStringLiteral("1780000000000"));
  EXPECT_EQ(t.storedString(prefkeys::kPendingCallCallerUsername), QStringLiteral("alice"));
  // No avatar was stored, so none is written and the log prints null for it.
  EXPECT_FALSE(t.storedString(prefkeys::kPendingCallCallerAvatar).has_value());
  EXPECT_TRUE(t.log.contains(
      QStringLiteral("Saving pending call state - Session: 1780000000000, Caller: alice, Avatar: null")));

  testing::runTask(ws.clearLocalPendingCallState());
  EXPECT_FALSE(ws.pendingSessionId() || ws.pendingCallerUsername() || ws.pendingCallerAvatar());
  EXPECT_FALSE(t.storedString(prefkeys::kPendingCallSessionId).has_value());
  EXPECT_FALSE(t.storedString(prefkeys::kPendingCallCallerUsername).has_value());
}

TEST(PendingCall, WithoutOneEveryRegistrationReplaysAStoredCallback) {
  SignalingEnv t;
  t.server.scriptSignaling();
  t.storeString(prefkeys::kPendingCallback, QStringLiteral(R"({"username":"carol","contact":null})"));
  auto& ws = t.start();
  std::vector<QString> requested;
  t.bus.onCallbackRequested.listen([&](const CallbackEvent& event) { requested.push_back(event.username); });
  // Marked active so the replayed request is delivered without being written back to preferences.
  t.bus.markSubscriptionActive();

  t.registerAs(QStringLiteral("bob"));
  // Registration itself takes the stored request out and passes it on, so the listener sees carol
  // without any other call from the test.
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return !requested.empty(); }, kIo));
  EXPECT_EQ(requested, std::vector<QString>{QStringLiteral("carol")});
  EXPECT_TRUE(t.log.contains(QStringLiteral("Found pending callback for: carol")));
  EXPECT_FALSE(t.storedString(prefkeys::kPendingCallback).has_value());

  // The next registration (after a loss) checks again and finds nothing.
  t.server.dropConnections();
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return !ws.isConnected(); }, kIo));
  // Advancing the virtual clock 10 s fires the reconnect, whose registration checks the
  // preferences again.
  t.clock.advance(10s);
  ASSERT_TRUE(t.server.waitForFrames("register", 2, kIo));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return t.log.contains(QStringLiteral("No pending callbacks found")); }, kIo));
  EXPECT_EQ(requested.size(), 1u);
}

}  // namespace tavrello
