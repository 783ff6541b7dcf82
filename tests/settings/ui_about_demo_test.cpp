/*
 * Drives the About screen and the interactive demo chat screen through the settings UI fixture and
 * virtual time. The About test injects a URL opener that records each URL and refuses mailto links
 * unless a mail program is flagged. It then checks the version, the year, the error notice and the
 * log. DemoScreenTest opens the demo on a hidden navigator above a placeholder home route and
 * records the start time. advanceTo moves virtual time to an offset from that start, and type sets
 * the hidden input's text and emits its change signal. The demo tests follow the script to the
 * invite button, the timed auto-close, and lifecycle logging and cleanup on hang-up.
 */
#include "core/util/emoji_names.h"
#include "fake_device_info.h"
#include "settings_ui_fixture.h"
#include "ui/screens/about/about_screen.h"
#include "ui/screens/chat/animations_container.h"
#include "ui/screens/chat/hidden_input.h"
#include "ui/screens/demo/demo_chat_screen.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace tavrello::testing {
namespace {
using namespace std::chrono_literals;

TEST_F(SettingsUiFixture, AboutShowsTheVersionTheYearAndLinkFailures) {
  // A fixed date, so the footer's year can be checked.
  clock.setNow(QDateTime(QDate(2031, 3, 4), QTime(10, 0)));
  FakeDeviceInfo device;
  QStringList opened;
  bool mailProgram = false;
  auto* about = new AboutScreen(
      [&](const QUrl& url) {
        // Records every URL in order, whether or not opening it succeeds.
        opened << url.toString();
        // Returns false only for mailto while mailProgram is false, so the Email button is the
        // only one that fails.
        return url.scheme() != "mailto" || mailProgram;
      },
      clock, &device);
  navigator.push(about);
  EXPECT_EQ(about->versionText(), "Version 0.1.21");
  EXPECT_TRUE(about->footerText().contains("2031"));

  byName<QPushButton>(about, "Privacy Policy")->click();
  byName<QPushButton>(about, "Terms of Service")->click();
  byName<QPushButton>(about, "Website")->click();
  // The three web links opened, so no message has been set yet.
  EXPECT_TRUE(about->lastMessage().isEmpty());
  byName<QPushButton>(about, "Email")->click();
  EXPECT_EQ(opened, (QStringList{AboutScreen::kWebSite + "/privacy-policy.html", AboutScreen::kWebSite + "/terms.html",
                                 AboutScreen::kWebSite, "mailto:" + AboutScreen::kSupportEmail}));
  EXPECT_EQ(navigator.currentNotice(), "Could not open the link. Please try again later.");
  EXPECT_TRUE(log.contains("Error launching URL: Could not launch mailto:" + AboutScreen::kSupportEmail));
  EXPECT_EQ(navigator.currentRoute(), about);

  device.version.clear();  // package information unreadable: "Version " alone
  // An empty opener is enough, because only the version text is read.
  AboutScreen unread({}, clock, &device);
  EXPECT_EQ(unread.versionText(), "Version ");
}

class DemoScreenTest : public SettingsUiFixture {
 protected:
  DemoChatScreen* open(std::optional<QString> user = std::nullopt) {
    DemoChatScreen::Services services;
    services.settings = &settings;
    services.tts = &tts;
    services.logRemote = [this](const QString& text) { remote << text; };
    services.username = [user]() -> QCoro::Task<std::optional<QString>> { co_return user; };
    services.callLinkBase = QStringLiteral("https://tavrello.test/call/");
    services.openSettings = openSettings;
    // Unshown: the words' frames are not painted, which keeps long virtual spans quick.
    navigator.hide();
    navigator.replaceRoot(new QWidget());  // the home screen under it
    auto* screen = new DemoChatScreen(services, clock);
    navigator.push(screen);
    // start is taken after settling, so advanceTo offsets count from after the screen's first
    // events.
    settle();
    start = clock.nowMs();
    return screen;
  }
  // Advances by the target minus the time already elapsed. With start 5000 and now 5400,
  // advanceTo(1400) advances 1000 ms.
  void advanceTo(qint64 ms) { clock.advance(Milliseconds(ms - (clock.nowMs() - start))); }
  void type(DemoChatScreen* screen, const QString& text) {
    screen->input()->setPlainText(text);
    // The change signal is emitted by hand, so the screen handles the text as if it had been
    // typed.
    Q_EMIT screen->input()->userTextChanged(text);
  }
  QStringList remote;
  qint64 start = 0;
  std::function<QCoro::Task<void>(int)> openSettings;
};

// Typing in the hidden input drives the script: a word after the intro brings the explanation
// and then the invite button, which copies the link; the back action is refused.
TEST_F(DemoScreenTest, TypedWordLeadsToTheInviteAndTheLinkIsCopied) {
  auto* screen = open();
  EXPECT_EQ(remote, QStringList{"Interactive Demo Started"});
  // By 1.4 s the intro's greeting is among the incoming words, and two word specs are displayed.
  advanceTo(1400);
  EXPECT_TRUE(screen->script().incomingWords().contains("welcome in 👋"));
  EXPECT_EQ(screen->wordDisplay()->specs().size(), 2u);

  advanceTo(41000);
  type(screen, "hi ");
  settle();
  EXPECT_TRUE(screen->script().userInteracted());
  EXPECT_TRUE(screen->composer().outgoingWords().contains("hi"));
  // Right after typing, the invite button is still hidden.
  EXPECT_FALSE(!screen->inviteButton()->isHidden());
  // 41000 + 4000 + 15550 ms after the start, the explanation has run and the button shows.
  advanceTo(41000 + 4000 + 15550);
  settle();
  ASSERT_TRUE(!screen->inviteButton()->isHidden());
  EXPECT_EQ(screen->inviteButton()->accessibleName(), "Invite a friend");

  screen->inviteButton()->click();
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            "Check out Tavrello for secure fast & furious chats: https://tavrello.test/call/demo");
  EXPECT_EQ(navigator.currentNotice(), "Link copied to clipboard");

  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(screen, &escape);
  EXPECT_EQ(navigator.currentRoute(), screen);
  screen->hangupButton()->click();
  settle();
  EXPECT_NE(navigator.currentRoute(), screen);
  EXPECT_EQ(navigator.routeCount(), 1);
}

TEST_F(DemoScreenTest, ClosesItself200SecondsAfterTheButton) {
  // Speech is enabled, so the preset chip's word is also spoken.
  runTask(settings.updateGeneralSettings(settings.generalSettings().copyWith({.textToSpeech = true})));
  QPointer<DemoChatScreen> screen = open();
  advanceTo(41000);
  // The chip of a bare emoji is named by what the emoji shows.
  byName<QPushButton>(screen, spokenText(settings.presetWordsSettings().presetWords.first()))->click();
  settle();
  advanceTo(41000 + 4000 + 9400);
  settle();
  ASSERT_TRUE(!screen->inviteButton()->isHidden());
  // One millisecond short of 200 seconds after the button appeared, the screen is still the
  // current route.
  advanceTo(41000 + 4000 + 9400 + 199999);
  EXPECT_EQ(navigator.currentRoute(), screen.data());
  // At exactly 200000 ms it closes, leaving only the home route.
  advanceTo(41000 + 4000 + 9400 + 200000);
  settle();
  EXPECT_NE(navigator.currentRoute(), screen.data());
  EXPECT_EQ(navigator.routeCount(), 1);
}

// The screen logs the application's lifecycle, brings a stray keyboard back to its field after the
// settings screen, and on closing stops listening, stops speech and drops what is still scheduled.
TEST_F(DemoScreenTest, LifecycleKeyboardCheckAndDisposal) {
  QList<int> settingsTabs;
  // Records the tab index the screen asks to open; the Settings button requests tab 1.
  openSettings = [&settingsTabs](int tab) -> QCoro::Task<void> {
    settingsTabs << tab;
    co_return;
  };
  QPointer<DemoChatScreen> screen = open();
  EXPECT_TRUE(log.contains(" *** DemoChatScreen initState _isMobile: false"));
  EXPECT_TRUE(log.contains(" *** DemoChatScreen didChangeDependencies _isMobile: false"));
  // The application state signal is emitted directly, standing in for the platform.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_TRUE(log.contains("******** DemoChatScreen didChangeAppLifecycleState: AppLifecycleState.inactive"));

  // The demo was opened hidden, so the window is shown and activated for focus to land in its
  // widgets.
  navigator.show();
  navigator.activateWindow();
  QApplication::setActiveWindow(&navigator);
  settle();
  byName<QPushButton>(screen, "Settings")->click();
  settle();
  EXPECT_EQ(settingsTabs, QList<int>{1});
  // The settings visit starts keyboard monitoring exactly once.
  EXPECT_EQ(log.count(" *** Starting keyboard visibility monitoring"), 1);
  // Focus goes astray without the field's own focus-loss handling seeing it (as when a route
  // above it closes): the check brings it back within a second.
  auto* stray = new QLineEdit(screen);
  // A second field on the screen takes focus away from the hidden input.
  stray->show();
  // Blocking the input's signals keeps its own focus-loss handling from noticing the move, so only
  // the periodic check can restore focus.
  screen->input()->blockSignals(true);
  stray->setFocus();
  settle();
  screen->input()->blockSignals(false);
  ASSERT_TRUE(navigator.isActiveWindow());
  ASSERT_TRUE(stray->hasFocus()) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
  // One second of virtual time gives the check a chance to run.
  clock.advance(1000ms);
  settle();
  EXPECT_TRUE(screen->input()->hasFocus());
  EXPECT_EQ(screen->input()->toPlainText(), " ");

  // Stops are counted before hang-up, so the check shows that hang-up itself stopped speech.
  const int stopsBefore = engines.record->stops;
  screen->hangupButton()->click();
  settle();
  // A null QPointer means the screen was deleted.
  EXPECT_TRUE(screen.isNull());
  EXPECT_GT(engines.record->stops, stopsBefore);
  log.clear();
  // After disposal, a lifecycle change and a minute of virtual time must produce no DemoChatScreen
  // log and must not restart monitoring.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  clock.advance(60000ms);
  settle();
  EXPECT_TRUE(log.lines().filter("DemoChatScreen").isEmpty()) << log.lines().join('\n').toStdString();
  EXPECT_FALSE(log.contains(" *** Starting keyboard visibility monitoring"));
}

}  // namespace
}  // namespace tavrello::testing
