// Notices outside the window: the freedesktop notification of a ringing call, received by a
// notification service standing in on the test's private session bus, answered from there.
#include "call_env.h"

#include "core/alerts/call_alerts.h"
#include "core/calls/ringing_call.h"
#include "fake_desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace tavrello {
namespace {

using namespace std::chrono_literals;
using testing::CallEnv;
using testing::FakeDesktopNotifier;
using testing::WsFixture;
using Json = nlohmann::ordered_json;

// Just enough of org.freedesktop.Notifications to receive notifications and to play a user's
// choice on one.
class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Received {
    uint id;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
  };

  // Opens a second session-bus connection under its own name, so it does not share the process's
  // default connection. It then claims the notifications service name and exports every slot and
  // signal at the standard object path. If any of these steps fails, `registered` stays false and
  // the test skips.
  NotificationServer() : _bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in"))) {
    registered = _bus.isConnected() && _bus.registerService(QStringLiteral("org.freedesktop.Notifications")) &&
                 _bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
  }
  // Undoes the constructor in reverse order, then drops the named connection by the same name used
  // to open it.
  ~NotificationServer() override {
    _bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    _bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
  }

  // Emits ActionInvoked over the bus, as a desktop does when its user picks an action; the
  // notifier listening for that signal receives the id and action key.
  void invoke(uint id, const QString& action) { Q_EMIT ActionInvoked(id, action); }

  bool registered = false;
  QList<Received> received;
  QList<uint> closed;

 public Q_SLOTS:
  // A non-zero `replaces` keeps that id; otherwise ids count up from 1 (the first notification
  // gets 1, the second 2). A replacement is appended as a new entry, so `received` can hold the
  // same id more than once.
  uint Notify(const QString&, uint replaces, const QString&, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int) {
    const uint id = replaces ? replaces : uint(received.size() + 1);
    received << Received{id, summary, body, actions, hints};
    return id;
  }
  void CloseNotification(uint id) { closed << id; }
  // Advertising "actions" tells a client that the server can show action buttons; "body" tells it
  // that body text is displayed.
  QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

 Q_SIGNALS:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  QDBusConnection _bus;
};

// Mixes socket and bus I/O with virtual time, in small bounded steps.
bool until(CallEnv& t, const std::function<bool()>& condition, int steps = 100) {
  // Each step checks, waits up to 20 ms of real time for socket and bus traffic, then advances the
  // virtual clock 20 ms. With the default 100 steps that covers 2 s of virtual time, or 200 ms
  // with 10 steps. The condition is checked once more after the last advance.
  for (int i = 0; i < steps; ++i) {
    if (condition()) return true;
    WsFixture::waitUntil(condition, 20);
    t.clock.advance(20ms);
  }
  return condition();
}

Json incomingCall(const char* session) {
  return Json{{"type", "incoming-call"}, {"sessionId", session}, {"callerUsername", "bob"}};
}

TEST(CallAlerts, RingingNotificationOnTheBusAnswersTheCallAndStaysAwayWhileTheWindowIsActive) {
  NotificationServer server;
  if (!server.registered) GTEST_SKIP() << "no session bus to stand in on";
  CallEnv t;
  const std::unique_ptr<DesktopNotifier> notifier = DesktopNotifier::create();
  bool active = true;
  int raised = 0;
  int marked = 0;
  CallAlerts::Hooks hooks;
  hooks.windowActive = [&] { return active; };
  hooks.raiseWindow = [&] { ++raised; };
  hooks.markWindow = [&] { ++marked; };
  // Accepting goes through the calls manager, so the server sees an accept-call frame just as it
  // does for the overlay's button.
  hooks.accept = [&] { acceptRingingCall(*t.calls); };
  hooks.decline = [&] { declineRingingCall(*t.calls); };
  CallAlerts alerts(*notifier, hooks);
  const auto caller = [&t]() -> std::optional<QString> {
    if (Call* call = t.calls->ringing()) return call->peer();
    return std::nullopt;
  };
  // Each change of the calls manager hands the current ringing peer, or nullopt once nothing
  // rings, to the alerts.
  QObject::connect(t.calls.get(), &CallsManager::changed, &alerts, [&] { alerts.setRinging(caller(), std::nullopt); });

  // In front of the window: the overlay is enough.
  t.receive(incomingCall("1780000000001"));
  ASSERT_TRUE(until(t, [&] { return caller().has_value(); }));
  // A bounded negative check: 10 steps (200 ms virtual) with no notification arriving while the
  // window is active.
  EXPECT_FALSE(until(t, [&] { return !server.received.isEmpty(); }, 10));
  EXPECT_EQ(marked, 0);
  t.calls->decline();
  ASSERT_TRUE(until(t, [&] { return !caller(); }));

  // Behind other windows: the desktop shows who calls, with the two answers.
  active = false;
  t.receive(incomingCall("1780000000002"));
  ASSERT_TRUE(until(t, [&] { return !server.received.isEmpty(); }));
  const NotificationServer::Received shown = server.received.first();
  EXPECT_EQ(shown.summary, "bob");
  EXPECT_EQ(shown.body, "Incoming call");
  // Freedesktop actions alternate identifier and label, so both the key and its visible text must
  // be present.
  EXPECT_TRUE(shown.actions.contains("accept") && shown.actions.contains("Accept"));
  EXPECT_TRUE(shown.actions.contains("decline") && shown.actions.contains("Decline"));
  EXPECT_TRUE(shown.actions.contains("default"));
  // Urgency 2 is the critical level of the freedesktop notification hints.
  EXPECT_EQ(shown.hints.value("urgency").toInt(), 2);
  EXPECT_TRUE(shown.hints.contains("image-data"));
  EXPECT_EQ(marked, 1);

  // "Accept" on the notification answers the call as the overlay's button does.
  server.invoke(shown.id, QStringLiteral("accept"));
  ASSERT_TRUE(until(t, [&] { return !t.server.framesOfType(QStringLiteral("accept-call")).empty(); }));
  // The accepted session must be the second call's, not the declined first one.
  EXPECT_EQ(t.server.framesOfType(QStringLiteral("accept-call")).front().value("sessionId", ""), "1780000000002");
  EXPECT_GE(raised, 1);
  // The call no longer rings: the notification goes.
  EXPECT_TRUE(until(t, [&] { return server.closed.contains(shown.id); }));
}

TEST(CallAlerts, ChoicesOnANotification) {
  struct Case {
    const char* action;
    int accepted;
    int declined;
    int raised;
  };
  // For each action, the expected number of accept, decline and raise hook calls: "accept" answers
  // and raises, "decline" only declines, and "default" (the notification's body being clicked)
  // only raises.
  for (const Case& c : {Case{"accept", 1, 0, 1}, Case{"decline", 0, 1, 0}, Case{"default", 0, 0, 1}}) {
    SCOPED_TRACE(c.action);
    FakeDesktopNotifier notifier;
    int accepted = 0, declined = 0, raised = 0;
    CallAlerts::Hooks hooks;
    hooks.windowActive = [] { return false; };
    hooks.raiseWindow = [&] { ++raised; };
    hooks.accept = [&] { ++accepted; };
    hooks.decline = [&] { ++declined; };
    CallAlerts alerts(notifier, hooks);
    alerts.setRinging(QStringLiteral("bob"), std::nullopt);
    // The fake notifier keys the ringing notification as "call".
    ASSERT_EQ(notifier.open, QStringList{"call"});
    notifier.invoke(QStringLiteral("call"), QString::fromLatin1(c.action));
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(declined, c.declined);
    EXPECT_EQ(raised, c.raised);
    // Once the call stops ringing a late "Accept" answers nothing.
    alerts.setRinging(std::nullopt, std::nullopt);
    // No longer ringing closes the notification; the invoke after it must leave the accept count
    // unchanged.
    EXPECT_TRUE(notifier.open.isEmpty());
    notifier.invoke(QStringLiteral("call"), QStringLiteral("accept"));
    EXPECT_EQ(accepted, c.accepted);
  }
}

TEST(CallAlerts, CallbackRequestNamesTheSenderButNeverCarriesTheMessage) {
  FakeDesktopNotifier notifier;
  bool active = false;
  CallAlerts::Hooks hooks;
  hooks.windowActive = [&] { return active; };
  CallAlerts alerts(notifier, hooks);
  // A callback request while the window is inactive shows the sender's username as the title and a
  // fixed body, with no actions.
  alerts.callbackRequested(QStringLiteral("maria"), AppContact(QStringLiteral("Maria"), QStringLiteral("maria"), 4));
  ASSERT_EQ(notifier.shown.size(), 1);
  EXPECT_EQ(notifier.shown.first().title, "maria");
  EXPECT_EQ(notifier.shown.first().body, "Callback request");
  EXPECT_TRUE(notifier.shown.first().actions.isEmpty());
  active = true;
  // With the window active, nothing further is shown.
  alerts.callbackRequested(QStringLiteral("maria"), std::nullopt);
  EXPECT_EQ(notifier.shown.size(), 1);
}

}  // namespace
}  // namespace tavrello

#include "call_alerts_test.moc"
