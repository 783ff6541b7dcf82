/*
 * Checks how PushMessageHandler turns a push message into log lines, dialogs on a PushView,
 * sounds, opened URLs and callback events on the bus. RecordingPushView writes each dialog down as
 * a text line and keeps the dialog's action, and push() builds the messages. Each table case gets
 * its own fresh SignalingEnv, fake sound players and handler. It runs handleMessage on the env
 * clock and checks what was logged, shown and played, then invokes the stored action to see what
 * it opened or requested. Two more tests cover a launcher that throws and the background entry
 * point's log order.
 */
#include "core/calls/push_messages.h"
#include "core/services/sound_service.h"
#include "fake_sound_player.h"
#include "signaling_env.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavrello {
using testing::SignalingEnv;

namespace {

// hasCurrentScreen answers with screen, so a case can take the screen away. action holds only the
// latest url or call callback, because each such dialog overwrites it.
class RecordingPushView final : public PushView {
 public:
  bool screen = true;
  QStringList shown;
  std::function<void()> action;

  bool hasCurrentScreen() const override { return screen; }
  void showPushInfo(const QString& title, const QString& body) override {
    shown << QStringLiteral("info %1: %2").arg(title, body);
  }
  void showPushUrl(const QString& title, const QString& body, std::function<void()> onOpen) override {
    shown << QStringLiteral("url %1: %2").arg(title, body);
    action = std::move(onOpen);
  }
  void showPushCall(const QString& title, const QString& body, std::optional<QString> avatar,
                    std::function<void()> onCall) override {
    shown << QStringLiteral("call %1: %2 [%3]").arg(title, body, avatar.value_or(QStringLiteral("no avatar")));
    action = std::move(onCall);
  }
};

// Title and body default to "T" and "B"; passing std::nullopt drops just that field.
// withNotification false leaves notification unset, so the other two arguments are then ignored.
PushMessage push(std::map<QString, QString> data, std::optional<QString> title = QStringLiteral("T"),
                 std::optional<QString> body = QStringLiteral("B"), bool withNotification = true) {
  PushMessage message;
  message.data = std::move(data);
  if (withNotification) message.notification = PushMessage::Notification{std::move(title), std::move(body)};
  return message;
}

}  // namespace

TEST(PushMessages, EachTypeGivesItsLinesDialogsSoundsAndCallbacks) {
  struct Case {
    const char* name;
    PushMessage message;
    bool screen;
    QStringList shown;
    QString line;  // the line after the first one
    QStringList sounds;
    QString opened;    // address handed to the URL launcher by the dialog's action
    QString callback;  // "user|avatar" raised by the dialog's action
  };
  // Every type must log this line with its type filled in; it is found by exact match below.
  const QString first = QStringLiteral("Handling push message of type: %1 with mode: CallHandlingMode.coldStart");
  const std::vector<Case> cases = {
      {"info", push({{"type", "info"}}), true, {"info T: B"}, "Received info push: {\"type\":\"info\"}", {}, {}, {}},
      {"info without title", push({{"type", "info"}}, std::nullopt), true, {"info Notification: B"},
       "Received info push: {\"type\":\"info\"}", {}, {}, {}},
      {"info without notification", push({{"type", "info"}}, {}, {}, false), true, {},
       "Received info push: {\"type\":\"info\"}", {}, {}, {}},
      {"url", push({{"type", "url"}, {"url", "https://example.org/x"}}), true, {"url T: B"},
       "Received url push: {\"type\":\"url\",\"url\":\"https://example.org/x\"}", {}, "https://example.org/x", {}},
      {"url without body", push({{"type", "url"}, {"url", "https://example.org/x"}}, QStringLiteral("T"), std::nullopt),
       true, {}, "Invalid url notification: missing required fields", {}, {}, {}},
      {"call with a relative avatar", push({{"type", "call"}, {"username", "carol"}, {"avatar", "/uploads/c.png"}}), true,
       {"call T: B [https://web.test/uploads/c.png]"}, "Received call push: {\"avatar\":\"/uploads/c.png\",\"type\":\"call\",\"username\":\"carol\"}",
       {"attention.wav"}, {}, "carol|https://web.test/uploads/c.png"},
      {"call with an absolute avatar", push({{"type", "call"}, {"username", "carol"}, {"avatar", "http://cdn.test/c.png"}}),
       true, {"call T: B [http://cdn.test/c.png]"}, {}, {"attention.wav"}, {}, "carol|http://cdn.test/c.png"},
      {"call without avatar", push({{"type", "call"}, {"username", "carol"}}), true, {"call T: B [no avatar]"}, {},
       {"attention.wav"}, {}, "carol|none"},
      {"call without username", push({{"type", "call"}}), true, {}, "Invalid call notification: missing required fields",
       {}, {}, {}},
      {"call without a screen", push({{"type", "call"}, {"username", "carol"}}), false, {},
       "Invalid call notification: missing required fields", {}, {}, {}},
      {"incoming-call", push({{"type", "incoming-call"}}), true, {}, {}, {}, {}, {}},
      {"rate-us", push({{"type", "rate-us"}}), true, {}, "Received rate-us push: {\"type\":\"rate-us\"}", {}, {}, {}},
      {"unknown", push({{"type", "party"}}), true, {},
       "Unknown push message type: party with message: {\"type\":\"party\"}", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingEnv t;
    testing::FakeSoundPlayerFactory players;
    // Only the file names of played paths are compared later, so the "/sounds" directory never
    // shows up in the expected sounds.
    SoundService sound(players.function(), [] { return false; }, QStringLiteral("/sounds"), t.clock);
    RecordingPushView view;
    view.screen = c.screen;
    QStringList opened;
    PushMessageHandler handler(view, sound, t.bus, t.config,
                               {[&opened](const QString& url) { opened << url; }, {}});
    QStringList callbacks;
    t.bus.onCallbackRequested.listen([&callbacks](const CallbackEvent& event) {
      callbacks << event.username + QLatin1Char('|') +
                       (event.contact ? event.contact->avatarPath.value_or(QStringLiteral("none")) : QStringLiteral("-"));
    });
    t.bus.markSubscriptionActive();

    t.clock.run(handler.handleMessage(c.message));
    // Advances simulated time so that work the handler put on the clock runs before anything is
    // checked.
    t.clock.advance(std::chrono::milliseconds(300));

    const QString type = c.message.data.at(QStringLiteral("type"));
    ASSERT_FALSE(t.log.lines().isEmpty());
    // Exact match against the first-line template, for example "…of type: party with mode…" for
    // the unknown case; a negative index fails the case.
    const int at = static_cast<int>(t.log.lines().indexOf(first.arg(type)));
    ASSERT_GE(at, 0);
    // An empty line means the case has no second line to check. Incoming-call is one of these.
    if (!c.line.isEmpty()) EXPECT_TRUE(t.log.contains(c.line)) << t.log.lines().join(u'\n').toStdString();
    // For incoming-call nothing may follow the first line: it must be the last one logged.
    if (QString(c.name) == QLatin1String("incoming-call")) EXPECT_EQ(t.log.lines().size(), at + 1);
    EXPECT_EQ(view.shown, c.shown);
    QStringList played;
    for (const auto& player : players.players) {
      for (const auto& path : player->played) played << QFileInfo(path).fileName();
    }
    EXPECT_EQ(played, c.sounds);

    // Only url and call dialogs set an action. The extra 100 ms lets a callback event raised by
    // the action reach the listener.
    if (view.action) {
      view.action();
      t.clock.advance(std::chrono::milliseconds(100));
    }
    // An empty expected string stands for "nothing opened" or "nothing requested", not for one
    // empty entry.
    EXPECT_EQ(opened, c.opened.isEmpty() ? QStringList{} : QStringList{c.opened});
    EXPECT_EQ(callbacks, c.callback.isEmpty() ? QStringList{} : QStringList{c.callback});
  }
}

// A launcher that throws must not escape the action. The exception text ends up in the log after
// the dialog's action runs.
TEST(PushMessages, UrlLauncherFailureIsLogged) {
  SignalingEnv t;
  testing::FakeSoundPlayerFactory players;
  SoundService sound(players.function(), [] { return false; }, QStringLiteral("/sounds"), t.clock);
  RecordingPushView view;
  PushMessageHandler handler(view, sound, t.bus, t.config,
                             {[](const QString&) { throw std::runtime_error("no handler"); }, {}});
  t.clock.run(handler.handleMessage(push({{"type", "url"}, {"url", "https://example.org"}})));
  ASSERT_TRUE(view.action);
  view.action();
  EXPECT_TRUE(t.log.contains(QStringLiteral("Error launching URL: no handler")));
}

TEST(PushMessages, BackgroundHandlerPreparesThenHandles) {
  SignalingEnv t;
  testing::FakeSoundPlayerFactory players;
  SoundService sound(players.function(), [] { return false; }, QStringLiteral("/sounds"), t.clock);
  RecordingPushView view;
  bool envLoaded = false;
  // The second hook is the one the background path calls before handling; envLoaded shows that it
  // ran.
  PushMessageHandler handler(view, sound, t.bus, t.config, {{}, [&envLoaded] { envLoaded = true; }});
  t.clock.run(handler.handleBackgroundMessage(push({{"type", "info"}})));
  t.clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(envLoaded);
  const QStringList expected = {
      QStringLiteral("Background handler started"),
      QStringLiteral("Message data: {\"type\":\"info\"}"),
      QStringLiteral("Firebase initialized in background"),
      QStringLiteral("Skipping CallKit setup on non-Android platform"),
      QStringLiteral("Handling push message of type: info with mode: CallHandlingMode.coldStart"),
  };
  // Keeps only the expected lines in log order. Other lines may come between them, but each of the
  // five must appear exactly once and in this order.
  QStringList seen;
  for (const auto& line : t.log.lines()) {
    if (expected.contains(line)) seen << line;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(view.shown, QStringList{QStringLiteral("info T: B")});
}

}  // namespace tavrello
