// Keyboard and screen-reader use: names and roles of controls, what assistive technology is told
// (read in-process, as a bridge would get it), and where Tab goes.
#include "chat_fixture.h"
#include "home_fixture.h"

#include "platform/file_picker.h"
#include "ui/accessibility.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/accounts/login_screen.h"
#include "ui/screens/accounts/registration_screen.h"
#include "ui/screens/accounts/validation_code_screen.h"
#include "ui/screens/calls/call_notification.h"
#include "ui/screens/chat/animations_container.h"
#include "ui/screens/chat/chat_dialogs.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/chat/hidden_input.h"
#include "ui/screens/chat/preset_row.h"
#include "ui/screens/home/call_history_list.h"
#include "ui/theme.h"
#include "ui/widgets/switch.h"
#include "virtual_clock.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace tavrello {
namespace {

using namespace std::chrono_literals;

// What assistive technology is told while it listens.
struct Told {
  // The event kind as QAccessibleEvent::type() reports it.
  QAccessible::Event type;
  // Used only for identity comparison in of() and never dereferenced here, so it can outlive its
  // object.
  QObject* object;
  QString text;  // the inserted or removed text of a text event
};

// Sees every event the program gives assistive technology.
class AccessibilitySpy {
 public:
  // Registers through a11y::setObserver, and the destructor clears it, so events after the spy
  // ends are not recorded.
  AccessibilitySpy() {
    a11y::setObserver([this](const QAccessibleEvent& event) {
      Told t{event.type(), event.object(), QString()};
      if (event.type() == QAccessible::TextInserted) {
        // The event type checked above chooses the subclass whose inserted text is kept.
        t.text = static_cast<const QAccessibleTextInsertEvent&>(event).textInserted();
      }
      if (event.type() == QAccessible::TextRemoved) {
        t.text = static_cast<const QAccessibleTextRemoveEvent&>(event).textRemoved();
      }
      told << t;
    });
  }
  ~AccessibilitySpy() { a11y::setObserver({}); }
  // Filters by object identity and keeps the order in which the events were told.
  QList<Told> of(QObject* object) const {
    QList<Told> found;
    for (const Told& t : told) {
      if (t.object == object) found << t;
    }
    return found;
  }
  QList<Told> told;
};

// Returns null for an object with no accessible interface, which the tests check before using the
// result.
QAccessibleInterface* accessible(QObject* object) { return QAccessible::queryAccessibleInterface(object); }

// A picker whose pickImage always finishes with no image, as if the user cancelled.
struct NoPicture : FilePicker {
  QCoro::Task<std::optional<QString>> pickImage() override { co_return std::nullopt; }
};

// Only buttons and line edits count as interactive. Each entry is the class name and object name
// joined by a colon, so a failure message points at the control.
QStringList unnamedControls(QWidget* root) {
  QStringList unnamed;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const bool interactive = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w);
    if (interactive && w->accessibleName().isEmpty()) unnamed << w->metaObject()->className() + (":" + w->objectName());
  }
  return unnamed;
}

// Every interface reachable from `root` that reports itself shown.
void collectShowing(QAccessibleInterface* iface, QList<QAccessibleInterface*>& out, int depth = 0) {
  // The depth cap of 40 bounds the recursion on very deep trees.
  if (!iface || depth > 40) return;
  // An invisible interface is left out, but its children are still visited.
  if (!iface->state().invisible) out << iface;
  for (int i = 0; i < iface->childCount(); ++i) collectShowing(iface->child(i), out, depth + 1);
}

}  // namespace

TEST(Accessibility, EveryControlOfTheAccountScreensHasAName) {
  testing::VirtualClock clock;
  AccountScreensContext context;
  context.services.createPushHolder = [] {};
  context.picker = std::make_shared<NoPicture>();
  context.clock = &clock;
  const LoginCallback onLogin = [](QString) -> QCoro::Task<void> { co_return; };
  Navigator navigator;
  navigator.resize(400, 800);
  auto* login = new LoginScreen(context, onLogin, std::nullopt);
  navigator.push(login);
  // Opening the sheet first means the sheet's controls are also among the children checked below.
  login->openLoginSheet();
  // The validation and registration screens are only parented to the navigator, not pushed onto
  // it, yet their controls are checked all the same.
  for (QWidget* screen : std::initializer_list<QWidget*>{
           login, new ValidationCodeScreen(context, "ann", [](QString, QString) {}, &navigator),
           new RegistrationScreen(context, onLogin, &navigator)}) {
    EXPECT_EQ(unnamedControls(screen), QStringList()) << screen->objectName().toStdString();
  }
}

TEST(Accessibility, SwitchIsANamedCheckBoxTheKeyboardToggles) {
  // The check runs in both themes because the colour check below compares against the current
  // palette.
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(int(mode));
    theme::apply(mode);
    testing::VirtualClock clock;
    QWidget window;
    auto* other = new QPushButton(QStringLiteral("Before"), &window);
    auto* sw = new Switch(QStringLiteral("Silent Mode"), &window, clock);
    sw->move(0, 40);
    window.show();
    // The window has to be active for focus and key clicks to reach the switch.
    QApplication::setActiveWindow(&window);
    QAccessibleInterface* iface = accessible(sw);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::CheckBox);
    EXPECT_EQ(iface->text(QAccessible::Name), "Silent Mode");
    EXPECT_TRUE(iface->state().focusable);
    EXPECT_FALSE(iface->state().checked);
    // Tab reaches it; Space and Enter toggle it.
    other->setFocus();
    // The switch is created after the other button, so one Tab from that button moves focus to the
    // switch.
    QTest::keyClick(other, Qt::Key_Tab);
    EXPECT_TRUE(sw->hasFocus());
    QTest::keyClick(sw, Qt::Key_Space);
    EXPECT_TRUE(sw->isChecked());
    EXPECT_TRUE(iface->state().checked);
    // The thumb slides on the app clock, in the primary colour once on.
    EXPECT_LT(sw->thumbPosition(), 1.0);
    // The virtual clock moves 20 ms past the slide time, so the animation has finished when the
    // position is read.
    clock.advance(std::chrono::milliseconds(Switch::kSlideMs + 20));
    EXPECT_DOUBLE_EQ(sw->thumbPosition(), 1.0);
    const QImage on = sw->grab().toImage();
    // The pixel a quarter of the way across, at mid height, lies on the track, away from the thumb
    // that has slid to the end. A hue within 8 degrees of Highlight counts as the primary colour.
    const QColor track = on.pixelColor(on.width() / 4, on.height() / 2);
    const QColor primary = QApplication::palette().color(QPalette::Highlight);
    EXPECT_LT(std::abs(track.hue() - primary.hue()), 8) << track.name().toStdString();
    QTest::keyClick(sw, Qt::Key_Return);
    EXPECT_FALSE(sw->isChecked());
  }
  // Puts the light theme back so later tests do not start in the dark theme.
  theme::apply(ThemeMode::light);
}

TEST(Accessibility, WelcomeCardsArePushButtonsNamedByTheirTitle) {
  testing::HomeHarness t;
  HomeScreen& screen = t.open();
  ASSERT_TRUE(screen.historyList()->showsWelcome());
  const auto cards = screen.historyList()->welcomePanel()->findChildren<QAbstractButton*>(QStringLiteral("welcomeCard"));
  ASSERT_EQ(cards.size(), 3);
  QStringList names;
  for (QAbstractButton* card : cards) {
    QAccessibleInterface* iface = accessible(card);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Button);
    ASSERT_NE(iface->actionInterface(), nullptr);
    EXPECT_TRUE(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    names << iface->text(QAccessible::Name);
  }
  EXPECT_EQ(names, (QStringList{"Send a \"Call Me\" Link", "Try the Interactive Demo", "Invite Friends"}));
  // Pressed through assistive technology, the card does what a click does.
  QSignalSpy demo(screen.historyList(), &CallHistoryList::tryDemo);
  // The second card is the demo card, as the expected order of names above shows.
  accessible(cards[1])->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // The count may already be 1 if the press completed at once. Otherwise the spy waits up to 1 s
  // of real time for the animated click.
  EXPECT_TRUE(demo.count() == 1 || demo.wait(1000));  // a press is an animated click
  EXPECT_EQ(demo.count(), 1);
}

TEST(Accessibility, IncomingCallIsAnnouncedAsAnAlertAndTakesTheFocusToAccept) {
  AccessibilitySpy spy;
  testing::HomeHarness t;
  HomeScreen& screen = t.open();
  QApplication::setActiveWindow(&screen);
  screen.showIncomingCall(QStringLiteral("maria"), std::nullopt);
  // Running the queued events lets the overlay build its card and post the alert before anything
  // is checked.
  testing::VirtualClock::processEvents();
  auto* card = screen.incomingOverlay()->findChild<CallNotification*>();
  ASSERT_NE(card, nullptr);
  QAccessibleInterface* iface = accessible(card);
  EXPECT_EQ(iface->role(), QAccessible::AlertMessage);
  EXPECT_EQ(iface->text(QAccessible::Name), "maria is calling");
  int alerts = 0;
  // Only Alert events for this card are counted, and exactly one is expected.
  for (const Told& told : spy.of(card)) alerts += told.type == QAccessible::Alert;
  EXPECT_EQ(alerts, 1);
  EXPECT_EQ(QApplication::focusWidget(), card->acceptButton());
}

TEST(Accessibility, RoutesUnderTheTopOneAreNotShownToAssistiveTechnology) {
  testing::HomeHarness t;
  // Three stored calls give the home screen named content to look for.
  t.storeHistory(3);
  Navigator navigator;
  navigator.resize(400, 720);
  HomeScreen& home = t.open();
  // The harness gives up ownership because the navigator deletes its routes.
  t.screen.release();  // the navigator owns its routes
  navigator.push(&home);
  navigator.show();
  testing::VirtualClock::processEvents();
  auto reachable = [&] {
    QList<QAccessibleInterface*> showing;
    collectShowing(accessible(&navigator), showing);
    return showing;
  };
  auto fromHome = [&](const QList<QAccessibleInterface*>& showing) {
    QStringList names;
    for (QAccessibleInterface* iface : showing) {
      // Table cells have no object of their own: their table has.
      QObject* object = iface->object() ? iface->object() : (iface->parent() ? iface->parent()->object() : nullptr);
      auto* widget = qobject_cast<QWidget*>(object);
      // Only interfaces whose widget is the home screen or inside it are kept, so the navigator's
      // own parts do not count.
      if (widget && (widget == &home || home.isAncestorOf(widget))) names << iface->text(QAccessible::Name);
    }
    return names;
  };
  // The check has three steps: home is shown at first, hidden while another route is on top, and
  // shown again once that route is removed.
  EXPECT_FALSE(fromHome(reachable()).isEmpty());
  auto* top = new QWidget;
  top->setAccessibleName(QStringLiteral("Conversation"));
  navigator.push(top);
  testing::VirtualClock::processEvents();
  EXPECT_EQ(fromHome(reachable()), QStringList());
  navigator.removeRoute(top);
  testing::VirtualClock::processEvents();
  EXPECT_FALSE(fromHome(reachable()).isEmpty());
}

struct ConversationRig : chat::testing::ChatRig {
  ChatScreen& show() {
    chat::ChatParams params;
    params.targetUsername = QStringLiteral("bob");
    params.contact = AppContact(QStringLiteral("Bob"), QStringLiteral("bob"), 3);
    // Counts hang-ups, so the end of the test can confirm that Cancel did not end the call.
    params.onHangup = [this] { ++hangups; };
    screen = std::make_unique<ChatScreen>(params, services, nullptr, clock);
    screen->resize(400, 720);
    screen->show();
    // The active window lets the input take focus, which the Tab test starts from.
    QApplication::setActiveWindow(screen.get());
    chat::testing::VirtualClock::processEvents();
    return *screen;
  }
  std::unique_ptr<ChatScreen> screen;
};

TEST(Accessibility, TabOnTheConversationReachesItsButtonsAndEscapeAsksToEndTheCall) {
  ConversationRig rig;
  rig.general.showWelcomeMessage = false;
  rig.presets = {QStringLiteral("\U0001F44D"), QStringLiteral("lol")};
  ChatScreen& screen = rig.show();
  ASSERT_TRUE(screen.input()->hasFocus());
  QStringList order;
  // After each Tab the virtual clock moves 10 ms, so anything the screen schedules on it runs
  // before the focus is read.
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    rig.clock.advance(10ms);
    order << QApplication::focusWidget()->accessibleName();
  }
  // After Settings, focus wraps back to the word input, named "Type a word".
  EXPECT_EQ(order, (QStringList{"Toggle Text-to-Speech", "Hang up", "thumbs up", "lol", "Settings", "Type a word"}));
  EXPECT_FALSE(screen.input()->toPlainText().contains(QLatin1Char('\t'))) << "Tab is never typed";
  // Backtab from the input goes back to Settings, so the order holds in both directions.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget()->accessibleName(), "Settings");
  // A chip reached with Tab is scrolled into view and sent with Space.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_TRUE(rig.channel.contains(QStringLiteral("lol")));

  // Escape opens EndCallDialog instead of hanging up at once.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  chat::testing::VirtualClock::processEvents();
  auto* dialog = screen.findChild<EndCallDialog*>();
  ASSERT_NE(dialog, nullptr);
  // Answered, so that the waiting hang-up ends with the test.
  for (auto* button : dialog->findChildren<QPushButton*>()) {
    if (button->text() == QLatin1String("Cancel")) button->click();
  }
  chat::testing::VirtualClock::processEvents();
  // Cancel was clicked, so onHangup never ran.
  EXPECT_EQ(rig.hangups, 0);
}

TEST(Accessibility, EachIncomingWordReachesAssistiveTechnologyOnceAsAnInsertion) {
  ConversationRig rig;
  rig.general.showWelcomeMessage = false;
  ChatScreen& screen = rig.show();
  // The spy is made after the screen is shown, so only events caused by the received words are
  // seen.
  AccessibilitySpy spy;
  QStringList words;
  // Sends two words more than kSpokenWords, so the display has to drop its oldest words.
  for (int i = 1; i <= AnimationsContainer::kSpokenWords + 2; ++i) words << QStringLiteral("w%1").arg(i);
  for (const QString& word : words) screen.controller().receive(chat::testing::peer(word));
  QStringList inserted;
  for (const Told& told : spy.of(screen.wordDisplay())) {
    // Every word must arrive as its own insertion, never as a replacement of the whole text.
    EXPECT_NE(told.type, QAccessible::TextUpdated) << "the whole text is never replaced";
    if (told.type == QAccessible::TextInserted) inserted << told.text;
  }
  EXPECT_EQ(inserted, words);
  // The text keeps the latest words for review.
  QAccessibleTextInterface* text = accessible(screen.wordDisplay())->textInterface();
  ASSERT_NE(text, nullptr);
  // With kSpokenWords + 2 words received, w1 and w2 fall out, and the remaining words stay joined
  // by single spaces.
  EXPECT_EQ(text->text(0, text->characterCount()), words.mid(2).join(' '));
}

TEST(Accessibility, PresetsNamedByABareEmojiGetASpokenName) {
  ConversationRig rig;
  rig.presets = {QStringLiteral("\U0001F44D"), QStringLiteral("\U0001F61C"), QStringLiteral("lol"),
                 QStringLiteral("\U0001F44D\U0001F44D"), QStringLiteral("\U0001F9A9")};
  ChatScreen& screen = rig.show();
  QStringList names;
  for (auto* chip : screen.presetRow()->findChildren<QPushButton*>()) names << chip->accessibleName();
  // Each chip's name is expected in preset order. A repeated emoji gets its name repeated, plain
  // text keeps its own text, the fifth preset falls back to "emoji", and the Settings chip comes
  // last.
  EXPECT_EQ(names, (QStringList{"thumbs up", "winking face with tongue", "lol", "thumbs up thumbs up", "emoji",
                                "Settings"}));
}

}  // namespace tavrello
