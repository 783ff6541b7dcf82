/*
 * Checks the event bus that hands a call-back request to the home screen. requestCallback delivers
 * each request on a later turn of the event loop and also writes it to preferences when no
 * subscription is marked active; checkPendingCallback takes a stored request out once. A flag
 * marking a call-back under way makes both refuse work while it is set. The last test drives the
 * outgoing-call state: the start guard, partial updates through setCallState, endCall's reset and
 * the one-shot completer that signals a call was initiated.
 */
#include "signaling_env.h"

#include <gtest/gtest.h>

namespace tavrello {
using testing::SignalingEnv;
using Json = nlohmann::ordered_json;

TEST(EventBus, RequestCallbackStoresOnlyOnAColdStartAndAlwaysDelivers) {
  // Both paths run on a fresh environment: false models a cold start with no active subscription,
  // true a home screen already listening.
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "home screen listening" : "cold start");
    SignalingEnv t;
    std::vector<CallbackEvent> received;
    bool flagWhenDelivered = true;
    t.bus.onCallbackRequested.listen([&](const CallbackEvent& event) {
      received.push_back(event);
      // Read from inside the listener, so the test sees the flag as it stood at delivery time; it
      // must already be false by then.
      flagWhenDelivered = t.bus.isProcessingCallback;
    });
    t.bus.markSubscriptionActive(listening);
    const AppContact contact(QStringLiteral("Dave"), QStringLiteral("dave"), 4, QStringLiteral("https://x/d.png"));

    testing::runTask(t.bus.requestCallback(QStringLiteral("dave"), contact));
    EXPECT_TRUE(received.empty());  // delivered later, on the event loop
    testing::VirtualClock::processEvents();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], CallbackEvent(QStringLiteral("dave"), contact));
    EXPECT_FALSE(flagWhenDelivered);

    const auto stored = t.storedString(prefkeys::kPendingCallback);
    // Stored only on a cold start, so the key exists exactly when listening is false, and it holds
    // the event's JSON dump.
    EXPECT_EQ(stored.has_value(), !listening);
    if (stored) {
      EXPECT_EQ(stored->toStdString(), CallbackEvent(QStringLiteral("dave"), contact).toJson().dump());
      EXPECT_TRUE(t.log.contains(QStringLiteral("Cold start detected, storing callback in preferences")));
    }
  }
}

TEST(EventBus, StoredCallbackIsTakenOutOnceAndUnreadableOnesAreDropped) {
  struct Case {
    const char* stored;  // nullptr: nothing stored
    std::optional<QString> username;
    const char* logged;
  };
  // Each entry gives what sits in preferences, the username expected back and a log prefix. A
  // missing or null username yields no event even though the rest parses; text that is not JSON
  // logs the parse error instead.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, nullptr},
      {R"({"username":"erin","contact":null})", QStringLiteral("erin"), "Found pending callback in storage"},
      {R"({"username":"erin","contact":{"name":"Erin","username":"erin","colorIndex":2,"avatarPath":null}})",
       QStringLiteral("erin"), "Found pending callback in storage"},
      {R"({"contact":null})", std::nullopt, "Found pending callback in storage"},
      {R"({"username":null})", std::nullopt, "Found pending callback in storage"},
      {R"(not json)", std::nullopt, "Error parsing pending callback: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(nothing)");
    SignalingEnv t;
    if (c.stored) t.storeString(prefkeys::kPendingCallback, QString::fromUtf8(c.stored));
    const auto event = testing::runTask(t.bus.checkPendingCallback());
    EXPECT_EQ(event ? std::optional<QString>(event->username) : std::nullopt, c.username);
    // In every case, failures included, the stored key is removed, so a bad entry cannot be found
    // again by a later check.
    EXPECT_FALSE(t.storedString(prefkeys::kPendingCallback).has_value());
    EXPECT_FALSE(t.bus.isProcessingCallback);
    if (c.logged) EXPECT_TRUE(t.log.containsPrefix(QString::fromUtf8(c.logged)));
  }
}

TEST(EventBus, ASecondCallbackWhileOneIsHandledIsRefused) {
  SignalingEnv t;
  t.bus.isProcessingCallback = true;
  testing::runTask(t.bus.requestCallback(QStringLiteral("frank"), std::nullopt));
  EXPECT_TRUE(t.log.contains(QStringLiteral("Already processing a callback, skipping duplicate")));
  t.storeString(prefkeys::kPendingCallback, QStringLiteral(R"({"username":"gina","contact":null})"));
  // While the flag is set, checkPendingCallback returns nothing and leaves the stored entry in
  // place, and the refused request for frank was not written to storage either.
  EXPECT_FALSE(testing::runTask(t.bus.checkPendingCallback()).has_value());
  EXPECT_TRUE(t.storedString(prefkeys::kPendingCallback).has_value());
  EXPECT_FALSE(t.storedString(prefkeys::kPendingCallback)->contains(QStringLiteral("frank")));
}

TEST(EventBus, CallStateGuardsAndClears) {
  SignalingEnv t;
  auto& bus = t.bus;
  EXPECT_TRUE(bus.tryStartCall());
  EXPECT_FALSE(bus.tryStartCall());
  EXPECT_TRUE(t.log.contains(QStringLiteral("Call already in progress, skipping duplicate attempt")));

  const AppContact contact(QStringLiteral("Hal"), QStringLiteral("hal"), 1, QStringLiteral("https://x/old.png"));
  bus.setCallState(contact, QStringLiteral("1780000000000"), true, QStringLiteral("hal"));
  // Null arguments leave the matching fields as they were; only the boolean is always applied.
  bus.setCallState(std::nullopt, std::nullopt, false, std::nullopt);  // only is-outgoing changes
  EXPECT_EQ(bus.currentOutgoingContact, contact);
  EXPECT_EQ(bus.currentSessionId, QStringLiteral("1780000000000"));
  EXPECT_FALSE(bus.isOutgoingCall);
  bus.updateCurrentOutgoingContactAvatar(std::nullopt);
  EXPECT_EQ(bus.currentOutgoingContact->avatarPath, QStringLiteral("https://x/old.png"));
  bus.updateCurrentOutgoingContactAvatar(QStringLiteral("https://x/new.png"));
  EXPECT_EQ(bus.currentOutgoingContact->avatarPath, QStringLiteral("https://x/new.png"));

  bus.setInActiveCall(true);
  EXPECT_TRUE(t.log.contains(QStringLiteral("Set in active call: true")));
  bus.endCall();
  // endCall resets all three flags and all three optional fields, which is what lets tryStartCall
  // succeed again below.
  EXPECT_FALSE(bus.isStartingCall() || bus.isInActiveCall() || bus.isOutgoingCall);
  EXPECT_FALSE(bus.currentSessionId || bus.outgoingCallRecipient || bus.currentOutgoingContact);
  EXPECT_TRUE(bus.tryStartCall());

  // No completer has been created yet, so this call only logs.
  bus.completeCallInitiated();
  EXPECT_TRUE(t.log.contains(QStringLiteral("Call initiated completer is already completed or null")));
  bus.createCallInitiatedCompleter();
  auto completer = *bus.callInitiatedCompleter();
  bus.completeCallInitiated();
  EXPECT_TRUE(completer.isDone());
  EXPECT_TRUE(testing::runTask([](Completion<bool> c) -> QCoro::Task<bool> { co_return co_await c; }(completer)));
  EXPECT_EQ(t.log.count(QStringLiteral("Call initiated completer is already completed or null")), 1);
  // Completing an already completed completer is also only logged, bringing the count of that
  // message to 2.
  bus.completeCallInitiated();
  EXPECT_EQ(t.log.count(QStringLiteral("Call initiated completer is already completed or null")), 2);
}

}  // namespace tavrello
