/*
 * Drives the home screen through its test harness and checks what a user sees and what reaches the
 * stores and the server: history rows and the welcome panel, the call button's pulse on a fake
 * clock, call overlays that follow signaling messages, row taps and the row menu, and the drawer's
 * dialogs for clearing history, logout, feedback and the QR code. Each test builds its own
 * HomeHarness, may seed stored history, gates or failure flags, and then opens the screen with
 * open() or openWithCalls(). settle() and the clock's advance and advanceUntil run pending work
 * before each check. Dialogs are found by window title with HomeHarness::dialog and answered by
 * button text with HomeHarness::click.
 */
#include "home_fixture.h"

#include "core/home/home_logic.h"
#include "ui/screens/home/call_history_list.h"
#include "ui/screens/home/home_dialogs.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QListView>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

namespace tavrello {
namespace {
using namespace std::chrono_literals;
using testing::HomeHarness;

// Returns the point in viewport coordinates, as visualRect gives them, so callers can hand it
// straight to mouse events sent to the viewport.
QPoint rowCentre(HomeScreen& screen, int row) {
  QListView* list = screen.historyList()->listView();
  return list->visualRect(list->model()->index(row, 0)).center();
}

void tapRow(HomeScreen& screen, int row) {
  // Clicks the viewport rather than the list view, because item views take their mouse input on
  // the viewport.
  QTest::mouseClick(screen.historyList()->listView()->viewport(), Qt::LeftButton, {}, rowCentre(screen, row));
}

// Picks `label` from a row's long-press menu.
void pickFromMenu(HomeScreen& screen, int row, const QString& label) {
  // Opens the options menu directly, as a long press would, and then finds it as a child of the
  // history list.
  screen.historyList()->showOptions(row);
  QMenu* menu = screen.historyList()->findChild<QMenu*>();
  // ASSERT_NE and FAIL only return from this helper, so the calling test keeps running after a
  // failure here.
  ASSERT_NE(menu, nullptr);
  for (QAction* action : menu->actions()) {
    if (action->text() == label) {
      action->trigger();
      // trigger() runs the action but leaves the menu shown, so it is closed here.
      menu->close();
      return;
    }
  }
  FAIL() << "no menu item " << label.toStdString();
}

TEST(HomeScreenTest, CallMeShowsOnlyUnderTenEntriesAndTheWelcomeOnlyWhenEmpty) {
  struct Case {
    int entries;
    bool callMe;
    bool welcome;
  };
  // The cases straddle the threshold: 9 is the largest count that keeps the button and 10 the
  // smallest that hides it, while 0 is the only count that shows the welcome.
  for (const Case& c : {Case{0, true, true}, Case{9, true, false}, Case{10, false, false}}) {
    SCOPED_TRACE(c.entries);
    HomeHarness t;
    t.storeHistory(c.entries);
    HomeScreen& screen = t.open();
    // Loading must be finished, or the row count and button state checked below could still
    // change.
    ASSERT_FALSE(screen.home().loading());
    EXPECT_EQ(screen.historyList()->model()->rowCount(), c.entries);
    EXPECT_EQ(screen.callMeButton()->isVisible(), c.callMe);
    EXPECT_EQ(screen.historyList()->showsWelcome(), c.welcome);
  }
}

TEST(HomeScreenTest, WelcomeCardsFitTheNarrowestWindowWithoutSidewaysScrolling) {
  HomeHarness t;
  HomeScreen& screen = t.open();
  ASSERT_TRUE(screen.historyList()->showsWelcome());
  // Each width is applied in turn to the same screen, and processEvents lets the new layout happen
  // before anything is measured.
  for (const int width : {360, 400, 480}) {
    SCOPED_TRACE(width);
    screen.resize(width, screen.height());
    QApplication::processEvents();
    auto* panel = screen.historyList()->findChild<QScrollArea*>(QStringLiteral("welcomePanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->horizontalScrollBar()->isVisible());
    const auto cards = panel->widget()->findChildren<QWidget*>(QStringLiteral("welcomeCard"));
    ASSERT_EQ(cards.size(), 3);
    for (QWidget* card : cards) {
      // Maps each card's right edge (x equal to its width) into viewport coordinates and requires
      // it to stay within the viewport's width; on failure the card's accessible name is printed.
      EXPECT_LE(card->mapTo(panel->viewport(), QPoint(card->width(), 0)).x(), panel->viewport()->width())
          << card->accessibleName().toStdString();
    }
  }
}

TEST(HomeScreenTest, EmptyHistoryInDebugModeShowsAnEmptyListAndTheDrawerComingSoon) {
  HomeHarness t;
  // Replaces the environment so that API calls still reach the harness server's port while debug
  // mode is switched on.
  t.env.loadFromText(QStringLiteral("API_BASE_URL=http://127.0.0.1:%1/api\nDEBUG_MODE=true\n").arg(t.http.port()));
  HomeScreen& screen = t.open();
  EXPECT_FALSE(screen.historyList()->showsWelcome());
  screen.openDrawer();
  EXPECT_TRUE(screen.drawer()->isOpen());
  // A drawer with no buttons at all is the coming-soon state.
  EXPECT_EQ(screen.drawer()->findChildren<QAbstractButton*>().size(), 0);
}

TEST(HomeScreenTest, CallButtonPulsesTwiceOneSecondAfterANameAndNeverForSpaces) {
  HomeHarness t;
  HomeScreen& screen = t.open();
  // Spaces alone must not arm the pulse.
  QTest::keyClicks(screen.peerInput(), QStringLiteral("   "));
  EXPECT_FALSE(screen.home().pulseArmed());
  // Three seconds without a name pass with no pulse played and the button left at rest.
  t.clock.advance(3s);
  EXPECT_EQ(screen.home().pulsesPlayed(), 0);
  EXPECT_DOUBLE_EQ(screen.callButtonScale(), 1.0);

  screen.peerInput()->clear();
  QTest::keyClicks(screen.peerInput(), QStringLiteral("bob"));
  ASSERT_TRUE(screen.home().pulseArmed());
  // The timeline runs from the last keystroke: rest until 1000 ms, rise to the 1.2 peak at 1800
  // ms, fall until 2600 ms, a 100 ms pause, the second rise from 2700 ms (half-way at 3100 ms),
  // and its end at 4300 ms; after that nothing more plays.
  t.clock.advance(999ms);
  EXPECT_DOUBLE_EQ(screen.callButtonScale(), 1.0);
  t.clock.advance(801ms);  // top of the first pulse
  EXPECT_NEAR(screen.callButtonScale(), 1.2, 0.01);
  t.clock.advance(800ms + 100ms + 400ms);  // half-way up the second
  EXPECT_EQ(screen.home().pulsesPlayed(), 1);
  EXPECT_GT(screen.callButtonScale(), 1.05);
  // At 4400 ms the second pulse has ended, so the count reaches its limit of two.
  t.clock.advance(1300ms);
  EXPECT_EQ(screen.home().pulsesPlayed(), 2);
  t.clock.advance(5s);
  EXPECT_EQ(screen.home().pulsesPlayed(), 2);
  EXPECT_DOUBLE_EQ(screen.callButtonScale(), 1.0);

  // A new keystroke mid-pulse starts over from rest.
  QTest::keyClicks(screen.peerInput(), QStringLiteral("b"));
  // By the timeline above, 1400 ms after this keystroke the button is 400 ms into its first rise,
  // so the next key arrives mid-pulse.
  t.clock.advance(1400ms);
  QTest::keyClicks(screen.peerInput(), QStringLiteral("y"));
  EXPECT_DOUBLE_EQ(screen.callButtonScale(), 1.0);
  EXPECT_TRUE(screen.home().pulseArmed());
}

// The screen shows the calls it observes: the pulse stops when a call starts, the searching
// dialog and the outgoing card follow the call, and the incoming notification follows the ring.
TEST(HomeScreenTest, ACallStopsThePulseAndTheOverlaysFollowTheCalls) {
  HomeHarness t;
  HomeScreen& screen = t.openWithCalls();
  // Helper that reports whether an overlay is shown.
  const auto visible = [](QWidget* widget) { return widget->isVisible(); };
  QTest::keyClicks(screen.peerInput(), QStringLiteral("bob"));
  t.clock.advance(1400ms);
  // 1400 ms after typing the button is mid-rise, so the click below happens while a pulse is
  // playing.
  ASSERT_GT(screen.callButtonScale(), 1.05);  // pulsing
  screen.callButton()->click();
  t.settle();
  EXPECT_DOUBLE_EQ(screen.callButtonScale(), 1.0);
  // Exactly one message, of type "call", has gone out so far.
  ASSERT_EQ(t.signaling->sentTypes(), QStringList{QStringLiteral("call")});
  EXPECT_NE(HomeHarness::dialog(QStringLiteral("Searching")), nullptr);
  // Reads the session id of that outgoing call so the reply below can be matched to it.
  const std::string sid = t.signaling->sent.at(0)["sessionId"];

  // A call-initiated reply for the same session replaces the searching dialog with the outgoing
  // card.
  t.signaling->deliver({{"type", "call-initiated"}, {"sessionId", sid}, {"recipientUsername", "bob"}});
  t.settle();
  EXPECT_EQ(HomeHarness::dialog(QStringLiteral("Searching")), nullptr);
  EXPECT_TRUE(visible(screen.outgoingOverlay()));
  t.clock.advance(3s);
  EXPECT_DOUBLE_EQ(screen.callButtonScale(), 1.0);  // no pulse during the call
  // These three seconds would finish a pulse at rest; nothing is counted while the call is up.
  EXPECT_EQ(screen.home().pulsesPlayed(), 0);

  // A caller meanwhile finds ann busy; the card stays until she hangs up.
  t.signaling->deliver({{"type", "incoming-call"}, {"sessionId", "1780000000000"}, {"callerUsername", "carol"}});
  t.settle();
  // While the call is up the incoming overlay stays hidden, and the ring is answered with a "busy"
  // message, which appears in the sent list checked at the end.
  EXPECT_FALSE(visible(screen.incomingOverlay()));
  // Hanging up sends the cancel-call message and hides the card.
  ASSERT_TRUE(HomeHarness::click(screen.outgoingOverlay(), QStringLiteral("Hang up")));
  t.settle();
  EXPECT_FALSE(visible(screen.outgoingOverlay()));

  // The next call rings: its notification comes and goes with it.
  t.signaling->deliver({{"type", "incoming-call"}, {"sessionId", "1780000000500"}, {"callerUsername", "carol"}});
  t.settle();
  EXPECT_TRUE(visible(screen.incomingOverlay()));
  // Declining sends decline-call and removes the notification.
  ASSERT_TRUE(HomeHarness::click(screen.incomingOverlay(), QStringLiteral("Decline")));
  t.settle();
  EXPECT_FALSE(visible(screen.incomingOverlay()));
  // One message per event, in order: the call, the busy answer to the ring during it, the hang-up
  // and the decline.
  EXPECT_EQ(t.signaling->sentTypes(), (QStringList{QStringLiteral("call"), QStringLiteral("busy"),
                                                   QStringLiteral("cancel-call"), QStringLiteral("decline-call")}));
}

TEST(HomeScreenTest, DeleteOnlyOnAYesAndTheStoreFollows) {
  struct Case {
    const char* answer;  // a button, or empty to dismiss with Escape
    bool deleted;
  };
  // Only the Delete button removes the entry; both Cancel and Escape must leave it.
  for (const Case& c : {Case{"Cancel", false}, Case{"", false}, Case{"Delete", true}}) {
    SCOPED_TRACE(c.answer);
    HomeHarness t;
    t.storeHistory(2);
    HomeScreen& screen = t.open();
    // Captures the first row's username before any deletion so the store can be searched for it
    // afterwards.
    const QString victim = screen.home().history().front().username;
    pickFromMenu(screen, 0, QStringLiteral("Delete"));
    t.settle();
    QDialog* confirm = HomeHarness::dialog(QStringLiteral("Delete Call History Entry"));
    ASSERT_NE(confirm, nullptr);
    if (*c.answer) ASSERT_TRUE(HomeHarness::click(confirm, QString::fromUtf8(c.answer)));
    else confirm->reject();
    t.settle();
    // Reads the persisted history directly from the store rather than trusting the list model.
    const auto stored = t.clock.run(t.history->getHistory());
    const bool gone = std::none_of(stored.begin(), stored.end(), [&](const auto& e) { return e.username == victim; });
    EXPECT_EQ(gone, c.deleted);
    // The model must agree with the store: one row left after a delete, both rows otherwise.
    EXPECT_EQ(screen.historyList()->model()->rowCount(), c.deleted ? 1 : 2);
  }
}

// A double click on a row is one tap, however the window system reports it (with or without a
// second press before the double-click event), and the next click is a tap again.
TEST(HomeScreenTest, ADoubleClickOnARowIsOneTap) {
  HomeHarness t;
  t.storeHistory(1);
  HomeScreen& screen = t.open();
  QWidget* rows = screen.historyList()->listView()->viewport();
  const QPoint at = rowCentre(screen, 0);
  QSignalSpy taps(screen.historyList(), &CallHistoryList::tapped);
  // Builds each event at the row's centre; a release reports no buttons held, while a press or
  // double-click reports the left button held, as real input does.
  const auto send = [&](QEvent::Type type) {
    QMouseEvent event(type, at, rows->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(rows, &event);
  };
  using E = QEvent;
  // Three ways a double click can arrive: with a second press before the double-click event,
  // without it, and with no final release.
  const std::vector<std::vector<QEvent::Type>> sequences = {
      {E::MouseButtonPress, E::MouseButtonRelease, E::MouseButtonPress, E::MouseButtonDblClick, E::MouseButtonRelease},
      {E::MouseButtonPress, E::MouseButtonRelease, E::MouseButtonDblClick, E::MouseButtonRelease},
      {E::MouseButtonPress, E::MouseButtonRelease, E::MouseButtonDblClick},
  };
  for (const auto& sequence : sequences) {
    taps.clear();
    for (QEvent::Type type : sequence) send(type);
    // Lets any pending work run before the taps are counted.
    t.settle();
    EXPECT_EQ(taps.count(), 1) << sequence.size() << " events";
    taps.clear();
    // A plain click right after each sequence must give exactly one tap, so the double click has
    // left no state that swallows or doubles the next one.
    send(E::MouseButtonPress);
    send(E::MouseButtonRelease);
    EXPECT_EQ(taps.count(), 1) << "a click after it";
  }
}

TEST(HomeScreenTest, AskEachTimeTapOpensTheActionDialogWhileTheMenuCallsAtOnce) {
  HomeHarness t;
  t.storeHistory(1);
  // With this setting a tap must ask before acting, unlike the menu's Call item.
  t.tapAction = HistoryTapAction::askEachTime;
  HomeScreen& screen = t.open();
  tapRow(screen, 0);
  t.settle();
  // storeHistory(1) names its only entry peer0, as this title and the filled-in text show.
  QDialog* ask = HomeHarness::dialog(QStringLiteral("What would you like to do with peer0?"));
  ASSERT_NE(ask, nullptr);
  // The tap alone does not fill the peer input; only the dialog's Call does.
  EXPECT_TRUE(screen.peerInput()->text().isEmpty());
  ASSERT_TRUE(HomeHarness::click(ask, QStringLiteral("Call")));
  t.settle();
  EXPECT_EQ(screen.peerInput()->text(), "peer0");

  screen.peerInput()->clear();
  // The menu's Call fills the peer input at once and opens no question dialog.
  pickFromMenu(screen, 0, QStringLiteral("Call"));
  t.settle();
  EXPECT_EQ(screen.peerInput()->text(), "peer0");
  EXPECT_EQ(HomeHarness::dialog(QStringLiteral("What would you like to do with peer0?")), nullptr);
}

TEST(HomeScreenTest, ClearHistoryWithTheServerStoppedStillEmptiesTheList) {
  // Points the harness at a closed port, so every server request fails.
  HomeHarness t(testing::HttpFixture::closedPort());
  t.storeHistory(3);
  HomeScreen& screen = t.open();
  ASSERT_EQ(screen.historyList()->model()->rowCount(), 3);
  screen.openDrawer();
  ASSERT_TRUE(HomeHarness::click(screen.drawer(), QStringLiteral("Clear History")));
  // The drawer closes as soon as the item is clicked, before the confirmation appears.
  EXPECT_FALSE(screen.drawer()->isOpen());
  t.settle();
  QDialog* confirm = HomeHarness::dialog(QStringLiteral("Clear Call History"));
  ASSERT_NE(confirm, nullptr);
  ASSERT_TRUE(HomeHarness::click(confirm, QStringLiteral("Clear")));
  // Allows up to 60 s of fake time for the failing request before the notice appears.
  ASSERT_TRUE(t.clock.advanceUntil([&] { return !screen.lastNotice().isEmpty(); }, 60s));
  EXPECT_EQ(screen.lastNotice(), "Local call history cleared (server error)");
  EXPECT_EQ(screen.historyList()->model()->rowCount(), 0);
  EXPECT_TRUE(screen.historyList()->showsWelcome());
  // The local store is empty too, even though the server call failed.
  EXPECT_TRUE(t.clock.run(t.history->getHistory()).isEmpty());
}

// "Clear" keeps the dialog open, its buttons disabled and Escape ignored, until both stores are
// cleared; then it closes, the list reloads and the notice shows.
TEST(HomeScreenTest, TheClearHistoryDialogStaysOpenUntilTheWorkIsDone) {
  HomeHarness t;
  t.storeHistory(2);
  // Holds the server's clear request until complete() is called.
  t.serverClearGate.emplace();
  HomeScreen& screen = t.open();
  screen.openDrawer();
  ASSERT_TRUE(HomeHarness::click(screen.drawer(), QStringLiteral("Clear History")));
  t.settle();
  // A QPointer becomes null if the dialog is deleted on close, which the later checks allow for
  // instead of touching freed memory.
  QPointer<QDialog> confirm = HomeHarness::dialog(QStringLiteral("Clear Call History"));
  ASSERT_NE(confirm, nullptr);
  ASSERT_TRUE(HomeHarness::click(confirm, QStringLiteral("Clear")));
  t.settle();
  ASSERT_TRUE(confirm && confirm->isVisible());
  // All of the dialog's push buttons are disabled while the clear is in progress.
  for (auto* button : confirm->findChildren<QPushButton*>()) EXPECT_FALSE(button->isEnabled());
  confirm->reject();  // Escape
  t.settle();
  ASSERT_TRUE(confirm && confirm->isVisible());
  // Escape did not close the dialog, and the list keeps both rows while the server clear is still
  // pending.
  EXPECT_EQ(screen.historyList()->model()->rowCount(), 2);

  // Releasing the gate lets the server clear finish, after which the dialog closes and the list
  // reloads.
  t.serverClearGate->complete();
  ASSERT_TRUE(t.clock.advanceUntil([&] { return !screen.lastNotice().isEmpty(); }, 10s));
  EXPECT_EQ(screen.lastNotice(), "Call history cleared");
  EXPECT_TRUE(!confirm || !confirm->isVisible());
  EXPECT_EQ(screen.historyList()->model()->rowCount(), 0);
}

TEST(HomeScreenTest, CallMeCopiesTheLinkWithoutWaitingForTheBackendLog) {
  HomeHarness t;
  // Rejecting remote log sends is not in play here: they simply never finish until the gate is
  // completed.
  t.remoteLogGate.emplace();  // the log lines hang until the end
  HomeScreen& screen = t.open();
  QGuiApplication::clipboard()->clear();
  screen.callMeButton()->click();
  t.settle();
  // The link is the call-link page for the web base URL followed by the signed-in user's own name;
  // the next line pins the exact string.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), home::callLinkPage(t.config.webBaseUrl()) + "ann");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://web.test/call/ann");
  EXPECT_EQ(screen.lastNotice(), "Call link copied to clipboard");
  // The log line is recorded even though sending it hangs, and the copy did not wait for it.
  EXPECT_EQ(t.remoteLogs, QStringList{"Send Call Me link button pressed"});

  // An invitation for someone else still carries this user's own link.
  t.clock.run(screen.home().shareApp(QStringLiteral("bob")));
  // shareApp is a task, run here to completion on the fake clock.
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            "Check out Tavrello for secure fast & furious chats: https://web.test/call/ann");
  EXPECT_EQ(t.remoteLogs.last(), "bob was just invited to Tavrello");
  EXPECT_EQ(screen.lastNotice(), "Link copied to clipboard");
  // Completing the gate and settling lets the hung log sends finish before the harness is
  // destroyed.
  t.remoteLogGate->complete();
  t.settle();
}

TEST(HomeScreenTest, LogoutFromTheDrawerLeavesNothingOfTheAccountBeforeTheLogoutAction) {
  HomeHarness t;
  t.storeHistory(2);
  // Saves an avatar URL so there is account data in the preferences to clear.
  t.preferences.saveAvatarUrl(QStringLiteral("https://web.test/a.jpg"));
  HomeScreen& screen = t.open();
  screen.openDrawer();
  ASSERT_TRUE(HomeHarness::click(screen.drawer(), QStringLiteral("Logout")));
  t.settle();
  QDialog* confirm = HomeHarness::dialog(QStringLiteral("Confirm Logout"));
  ASSERT_NE(confirm, nullptr);
  ASSERT_TRUE(HomeHarness::click(confirm, QStringLiteral("Logout")));
  // Waits until the harness has recorded the logout action itself.
  ASSERT_TRUE(t.clock.advanceUntil([&] { return t.steps.contains("onLogout"); }, 10s));
  // The exact order: sound stops first, then preferences and settings are cleared, and only then
  // does the logout action run.
  EXPECT_EQ(t.steps, (QStringList{"stopSound", "clearPreferences", "resetSettings", "onLogout"}));
  // Nothing may be recorded in keysAtLogout; on failure its entries are printed comma-separated.
  EXPECT_TRUE(t.keysAtLogout.isEmpty()) << t.keysAtLogout.join(',').toStdString();
  EXPECT_FALSE(t.settings.lastLoggedInUser());
  // Both the last logged-in user and every stored secret are gone.
  EXPECT_TRUE(t.secrets->values.isEmpty());
}

// A store failing during logout is not lost with the task: it is logged and the user is told,
// and the logout action does not run on half-cleared data.
TEST(HomeScreenTest, AFailingLogoutIsLoggedAndShown) {
  HomeHarness t;
  // Makes clearing the preferences fail during logout.
  t.preferencesFail = true;
  HomeScreen& screen = t.open();
  screen.openDrawer();
  ASSERT_TRUE(HomeHarness::click(screen.drawer(), QStringLiteral("Logout")));
  t.settle();
  QDialog* confirm = HomeHarness::dialog(QStringLiteral("Confirm Logout"));
  ASSERT_NE(confirm, nullptr);
  ASSERT_TRUE(HomeHarness::click(confirm, QStringLiteral("Logout")));
  ASSERT_TRUE(t.clock.advanceUntil([&] { return !screen.lastNotice().isEmpty(); }, 10s));
  EXPECT_EQ(screen.lastNotice(), "Something went wrong");
  // The logout action never runs after the failure.
  EXPECT_FALSE(t.steps.contains("onLogout"));
  // The error text from the failing store is written to the log.
  EXPECT_TRUE(t.logs.contains("Error in logout: the preferences file is read-only"));
}

TEST(HomeScreenTest, FeedbackNeedsTextKeepsItOnFailureAndThanksOnSuccess) {
  HomeHarness t;
  HomeScreen& screen = t.open();
  screen.openDrawer();
  ASSERT_TRUE(HomeHarness::click(screen.drawer(), QStringLiteral("Send Feedback")));
  t.settle();
  auto* dialog = qobject_cast<FeedbackDialog*>(HomeHarness::dialog(QStringLiteral("Send Feedback")));
  ASSERT_NE(dialog, nullptr);
  // Send starts disabled, and whitespace-only text keeps it disabled.
  EXPECT_FALSE(dialog->sendButton()->isEnabled());
  dialog->input()->setPlainText(QStringLiteral("   "));
  EXPECT_FALSE(dialog->sendButton()->isEnabled());
  dialog->input()->setPlainText(QString(600, QLatin1Char('x')));
  // 600 characters are cut to kMaxLength, so the limit is below 600.
  EXPECT_EQ(dialog->input()->toPlainText().size(), FeedbackDialog::kMaxLength);
  dialog->input()->setPlainText(QStringLiteral("  The call button is great  "));
  ASSERT_TRUE(dialog->sendButton()->isEnabled());

  // The next HTTP request receives a 500 response.
  t.http.enqueue(500, R"({"error":"boom"})");
  dialog->sendButton()->click();
  // Right after the click the dialog reports that it is sending and locks its input.
  EXPECT_TRUE(dialog->sending());
  EXPECT_FALSE(dialog->input()->isEnabled());
  ASSERT_TRUE(t.clock.advanceUntil([&] { return !dialog->sending(); }, 30s));
  EXPECT_EQ(screen.lastNotice(), "Failed to send report. Please try again.");
  EXPECT_TRUE(dialog->isVisible());
  // After the failure the dialog stays open with the text exactly as typed, surrounding spaces
  // included.
  EXPECT_EQ(dialog->input()->toPlainText(), "  The call button is great  ");

  t.http.enqueue(200, R"({"success":true})");
  dialog->sendButton()->click();
  // A 200 response closes the dialog and shows the thanks notice.
  ASSERT_TRUE(t.clock.advanceUntil([&] { return screen.lastNotice() == "Thank you for your report!"; }, 30s));
  EXPECT_EQ(HomeHarness::dialog(QStringLiteral("Send Feedback")), nullptr);
  // The request body carries the message trimmed, although the input kept the spaces.
  EXPECT_NE(t.http.last().body.indexOf("\"message\":\"The call button is great\""), -1);
}

TEST(HomeScreenTest, QrCodeOfTheDrawerDecodesToTheDownloadPage) {
  const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  // The test needs the external QR decoder and skips when it cannot be found on the path.
  if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  HomeHarness t;
  HomeScreen& screen = t.open();
  screen.openDrawer();
  ASSERT_TRUE(HomeHarness::click(screen.drawer(), QStringLiteral("Get Tavrello Mobile")));
  t.settle();
  auto* dialog = qobject_cast<QrDialog*>(HomeHarness::dialog(QStringLiteral("Get Tavrello Mobile")));
  ASSERT_NE(dialog, nullptr);
  // The code image is 200 by 200 pixels.
  EXPECT_EQ(dialog->code().size(), QSize(200, 200));
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(dialog->code().save(file));
  QProcess decoder;
  decoder.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  // Waits up to 20 s of real time for the decoder process.
  ASSERT_TRUE(decoder.waitForFinished(20000));
  // The decoder's output is trimmed to drop its line ending before comparing.
  EXPECT_EQ(QString::fromUtf8(decoder.readAllStandardOutput()).trimmed(), "https://web.test/download.html");
}

}  // namespace
}  // namespace tavrello

namespace tavrello {

TEST(HomeScreenTest, RowMenuOpensOverItsOwnRow) {
  testing::HomeHarness t;
  t.storeHistory(5);
  HomeScreen& screen = t.open();
  auto* list = screen.historyList()->findChild<QListView*>();
  ASSERT_NE(list, nullptr);
  for (const int row : {0, 3}) {
    SCOPED_TRACE(row);
    // From the keyboard: the menu key on the current row, as a long press opens it.
    list->setCurrentIndex(list->model()->index(row, 0));
    // A keyboard-reason context menu event carries no useful position, so the menu must be placed
    // from the current row.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(0, 0));
    QApplication::sendEvent(list, &key);
    QMenu* menu = screen.historyList()->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    const QRect over = screen.historyList()->rowRect(row);
    // The menu's top edge is at the row's top edge and the menu overlaps that row.
    EXPECT_EQ(menu->geometry().top(), over.top());
    EXPECT_TRUE(menu->geometry().intersects(over));
    menu->close();
    QApplication::processEvents();
    // Flushes deferred deletions so that a closed menu pending deletion cannot be found by the
    // next iteration's findChild.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace tavrello
