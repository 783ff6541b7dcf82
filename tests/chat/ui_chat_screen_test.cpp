/*
 * Drives the chat screen and its parts as real widgets on a virtual clock. It covers typing,
 * Enter, paste and cluster-wise Backspace in the hidden input, the preset chips and current-word
 * preview, accessible names and screen-reader text events, the hang-up dialog and the verification
 * shield. Word display tests check the per-word pixmap cache, wrapping, painted bounds and partial
 * repaints, and the typing avatar and preview get short checks. ScreenRig builds a ChatScreen on
 * the shared rig services, and clock advances plus processEvents deliver timers and frames.
 */
#include "chat_fixture.h"

#include "core/services/webrtc_service.h"
#include "fake_peer_connection.h"
#include "run_task.h"
#include "ui/screens/chat/animations_container.h"
#include "ui/screens/chat/chat_dialogs.h"
#include "ui/screens/chat/chat_preview.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/chat/hidden_input.h"
#include "ui/screens/chat/typing_indicator_avatar.h"
#include "ui/widgets/avatar_circle.h"
#include "ui/widgets/word_animation.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavrello {
namespace {

using namespace std::chrono_literals;
using chat::testing::ChatRig;
using chat::testing::peer;

// Adds a shown ChatScreen to the chat rig. The welcome message is off by default, so no greeting
// words reach the display unless a test turns it on.
struct ScreenRig : ChatRig {
  ScreenRig() { general.showWelcomeMessage = false; }
  ChatScreen& show() {
    chat::ChatParams params;
    params.targetUsername = "bob";
    params.contact = AppContact("Bob", "bob", 3);
    // Counts hang-ups so tests can tell whether the screen actually ended the call.
    params.onHangup = [this] { ++hangups; };
    screen = std::make_unique<ChatScreen>(params, services, nullptr, clock);
    screen->resize(480, 720);
    screen->show();
    // Activating the window lets key clicks and focus changes reach the input on the test
    // platform.
    screen->activateWindow();
    QApplication::setActiveWindow(screen.get());
    // Flushes pending events so the screen is laid out and shown before the test acts.
    chat::testing::VirtualClock::processEvents();
    return *screen;
  }
  // Sends just a key press straight to the input, so a key such as Return or Backspace arrives
  // with the text it carries.
  void key(int k, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, k, mods, text);
    QApplication::sendEvent(screen->input(), &press);
  }
  std::unique_ptr<ChatScreen> screen;
};

TEST(HiddenInputTest, TypingEnterPasteAndBackspaceByCluster) {
  ScreenRig rig;
  ChatScreen& screen = rig.show();
  QTest::keyClicks(screen.input(), "hi");
  EXPECT_EQ(screen.controller().composer().currentWord(), "hi");
  // Return submits the current word: "hi" goes over the channel once, and the input keeps "hi "
  // with a space, not a newline.
  rig.key(Qt::Key_Return, "\r");
  EXPECT_EQ(rig.channel.filter("hi"), QStringList{"hi"});
  EXPECT_EQ(screen.input()->toPlainText(), "hi ") << "Enter is a submit, not a line break";

  QApplication::clipboard()->setText("pasted words ");
  screen.input()->paste();
  // The pasted text is one new part: trimmed, it goes as one payload at its trailing space.
  EXPECT_TRUE(rig.channel.contains("pasted words")) << rig.channel.join('|').toStdString();

  const QString tone = QStringLiteral("\U0001F44D\U0001F3FD");
  const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");
  // Each cluster is two code points, four UTF-16 units. One Backspace must remove all of it and
  // leave "ok".
  for (const QString& cluster : {tone, flag}) {
    screen.input()->setTextSilently("ok" + cluster);
    rig.key(Qt::Key_Backspace, "\b");
    EXPECT_EQ(screen.input()->toPlainText(), "ok");
  }
}

TEST(HiddenInputTest, EmojiFromAnInputMethodGoesAtOnceAndTextStaysInvisible) {
  ScreenRig rig;
  ChatScreen& screen = rig.show();
  // A committed input-method string that is one emoji is sent immediately, without waiting for a
  // space or Enter.
  QInputMethodEvent compose;
  compose.setCommitString(QStringLiteral("\U0001F44D"));
  QApplication::sendEvent(screen.input(), &compose);
  EXPECT_TRUE(rig.channel.contains(QStringLiteral("\U0001F44D")));
  // Zero text alpha and zero cursor width keep both the typed text and the caret from showing.
  EXPECT_EQ(screen.input()->palette().color(QPalette::Text).alpha(), 0);
  EXPECT_EQ(screen.input()->cursorWidth(), 0);
}

TEST(ChatScreenTest, PresetRowSettingsChipAndCurrentWordPreview) {
  ScreenRig rig;
  ChatScreen& screen = rig.show();
  QStringList chips;
  for (auto* chip : screen.presetRow()->findChildren<QPushButton*>()) chips << chip->accessibleName();
  // The chips come in the order Yes, No, Settings. With debug set, the Settings chip is absent.
  EXPECT_EQ(chips, (QStringList{"Yes", "No", "Settings"}));
  QTest::keyClicks(screen.input(), "hal");
  EXPECT_TRUE(screen.currentWordPreview()->isVisible());
  // The preview's cancel button discards the word being typed and hides the preview.
  QTest::mouseClick(screen.currentWordPreview()->cancelButton(), Qt::LeftButton);
  EXPECT_TRUE(screen.controller().composer().currentWord().isEmpty());
  EXPECT_FALSE(screen.currentWordPreview()->isVisible());
  // Clicking the first chip sends its text, Yes.
  screen.presetRow()->findChildren<QPushButton*>().first()->click();
  EXPECT_TRUE(rig.channel.contains("Yes"));

  ScreenRig debug;
  debug.debug = true;
  ChatScreen& second = debug.show();
  chips.clear();
  for (auto* chip : second.presetRow()->findChildren<QPushButton*>()) chips << chip->accessibleName();
  EXPECT_EQ(chips, (QStringList{"Yes", "No"}));
}

TEST(ChatScreenTest, EveryControlHasAnAccessibleName) {
  ScreenRig rig;
  ChatScreen& screen = rig.show();
  for (QWidget* w : screen.findChildren<QWidget*>()) {
    // Only buttons, the hidden input and avatars are checked, so other widgets such as labels may
    // have an empty accessible name.
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<HiddenInput*>(w) || qobject_cast<AvatarCircle*>(w)) {
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
  }
  EXPECT_EQ(screen.speechButton()->toolTip(), "Toggle Text-to-Speech (Long press for settings)");
}

TEST(ChatScreenTest, EachIncomingWordRaisesATextChangeForScreenReaders) {
  ScreenRig rig;
  rig.general.showWelcomeMessage = true;
  ChatScreen& screen = rig.show();
  // The offscreen platform has no accessibility bridge to deliver the events to; the screen
  // reports each event it raises, and the accessible interface is read as a bridge would.
  QStringList inserted;
  QObject::connect(screen.wordDisplay(), &AnimationsContainer::accessibleTextChanged,
                   [&](const QString& word) { inserted << word; });
  rig.clock.advance(600ms);  // the greeting is not a peer's word
  screen.controller().receive(peer("hello"));
  // A typing control message changes no text, so only "hello" and "world" are reported.
  screen.controller().receive(peer("__TYPING_START__"));
  screen.controller().receive(peer("world"));
  EXPECT_EQ(inserted, (QStringList{"hello", "world"}));
  QAccessibleInterface* area = QAccessible::queryAccessibleInterface(screen.wordDisplay());
  ASSERT_NE(area, nullptr);
  ASSERT_NE(area->textInterface(), nullptr);
  // The accessible text is the received words joined by single spaces.
  EXPECT_EQ(area->textInterface()->text(0, area->textInterface()->characterCount()), "hello world");
  EXPECT_EQ(area->text(QAccessible::Name), "Incoming words");
  EXPECT_EQ(area->role(), QAccessible::StaticText);
}

TEST(ChatScreenTest, HangupDialogCancelledWithDoNotAskAgain) {
  ScreenRig rig;
  ChatScreen& screen = rig.show();
  screen.hangupButton()->click();
  chat::testing::VirtualClock::processEvents();
  auto* dialog = screen.findChild<EndCallDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "End Call");
  // Checking do-not-ask-again before Cancel still saves the choice: confirmHangup turns false, yet
  // the call stays up.
  dialog->doNotAskAgain()->setChecked(true);
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == "Cancel") b->click();
  rig.clock.advance(10ms);
  EXPECT_FALSE(rig.general.confirmHangup);
  EXPECT_FALSE(screen.controller().isHangingUp());
  EXPECT_EQ(rig.hangups, 0);

  // With confirmation now off, a click hangs up at once with no dialog. The signaling log then
  // shows call-established followed by hangup.
  screen.hangupButton()->click();
  rig.clock.advance(10ms);
  EXPECT_EQ(rig.hangups, 1);
  EXPECT_EQ(rig.signalingTypes(), (QStringList{"call-established", "hangup"}));
}

TEST(ChatScreenTest, TheShieldShowsTheCodeToCompareOnceTheLinkIsUp) {
  ScreenRig rig;
  testing::FakePeerConnectionFactory factory;
  // Signaling goes to a no-op and the STUN address is local, so the offer and answer run entirely
  // through the fake factory.
  WebRTCService session(factory, {[](const nlohmann::ordered_json&) {}, []() -> QCoro::Task<void> { co_return; }},
                        {QStringLiteral("stun:127.0.0.1:19302"), false}, rig.clock);
  testing::runTask(session.initializePeerConnection("1767268800000", "bob", true));
  testing::runTask(session.createOffer());
  const QString answer = testing::FakeConnection::defaultSdp("answer", testing::FakeConnection::kOtherFingerprint);
  // The answer uses the fake's other fingerprint. Both descriptions are set before the code is
  // read from the session into the screen's services.
  testing::runTask(session.setRemoteDescription(answer, "answer"));
  rig.services.verificationCode = chat::ChatServices::fromServices(session).verificationCode;
  chat::ChatParams params;
  params.targetUsername = "bob";
  params.onHangup = [] {};
  ChatScreen screen(params, rig.services, &session, rig.clock);
  screen.resize(480, 720);
  screen.show();

  QToolButton* shield = screen.verificationButton();
  EXPECT_EQ(shield->accessibleName(), "Verification code");
  EXPECT_FALSE(shield->isVisible()) << "no code before the link is up";

  // Opening the fake data channel is what makes the shield appear.
  factory.last()->channel()->setState(DataChannelState::Open);
  chat::testing::VirtualClock::processEvents();
  ASSERT_TRUE(shield->isVisible());
  // Keyboard alone: Tab from the field reaches the shield first, Space opens it.
  QApplication::setActiveWindow(&screen);
  screen.input()->setFocus();
  // Tab from the input must land on the shield first, which depends on the shield following the
  // field in the focus chain.
  QTest::keyClick(screen.input(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), shield);
  QTest::keyClick(shield, Qt::Key_Space);
  auto* dialog = screen.findChild<VerificationCodeDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->accessibleName(), "Verification code");
  QStringList texts;
  // Labels may separate the digit groups with non-breaking spaces, so these become plain spaces
  // before comparing.
  for (auto* label : dialog->findChildren<QLabel*>()) texts << label->text().replace(QChar::Nbsp, u' ');
  EXPECT_TRUE(texts.contains("Compare this code with bob: 872 281 366 781")) << texts.join('|').toStdString();
  // Showing the code sends nothing over the data channel.
  EXPECT_EQ(factory.last()->channel()->sent(), QStringList()) << "nothing goes on the wire";
  for (auto* button : dialog->findChildren<QPushButton*>())
    if (button->accessibleName() == "Close") button->click();
  EXPECT_FALSE(dialog->isVisible());
  // The controller is disposed while the screen and session are both still in scope.
  screen.controller().dispose();
}

// The same words are rebuilt every 100 ms for 1000 ms, and each word must keep its single render
// and its start time. Progress is therefore 1000 of the 5320 ms default duration.
TEST(WordDisplayTest, WordsRenderOnceAndKeepTheirClocks) {
  chat::testing::VirtualClock clock;
  AnimationsContainer display(chat::DisplayVariant::conversation, clock);
  display.resize(400, 600);
  display.show();
  ChatSettings settings;
  display.setWords({"me"}, {"hi"}, settings);
  for (int i = 0; i < 10; ++i) {
    clock.advance(100ms);
    display.repaint();
    display.setWords({"me"}, {"hi"}, settings);
  }
  EXPECT_EQ(display.animation("in_hi_1")->renderCount(), 1);
  EXPECT_NEAR(display.progressOf("in_hi_1"), 1000.0 / 5320.0, 1e-9);
  // The outgoing "me" is specs().at(0), shown at half opacity.
  EXPECT_EQ(display.specs().at(0).opacity, 0.5);
  EXPECT_TRUE(display.ticker().isActive());
  // Another 6000 ms passes the 5320 ms end of in_hi_1, so the ticker goes idle.
  clock.advance(6000ms);
  EXPECT_FALSE(display.ticker().isActive()) << "the ticker stops once every word has finished";
}

TEST(WordDisplayTest, OutlineIsDrawnAroundTheGlyphs) {
  const QFont font = wordFont("DejaVu Sans", 32);
  // Same text, font and colours with and without outline; the outline widens the pixmap.
  const QPixmap plain = WordAnimation::render("Hi", font, Qt::blue, false, 3, Qt::white, 1.0);
  const QPixmap outlined = WordAnimation::render("Hi", font, Qt::blue, true, 3, Qt::white, 1.0);
  EXPECT_GT(outlined.width(), plain.width());
  const QImage image = outlined.toImage();
  int white = 0;
  int blue = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Opaque near-white pixels come from the outline and opaque strongly blue ones from the
      // fill. Both must appear in quantity.
      if (c.alpha() > 200 && c.red() > 200 && c.green() > 200 && c.blue() > 200) ++white;
      if (c.alpha() > 200 && c.blue() > 200 && c.red() < 60) ++blue;
    }
  EXPECT_GT(white, 50);
  EXPECT_GT(blue, 50);
}

TEST(WordDisplayTest, AWordWiderThanTheAreaWrapsAndIsRenderedOncePerWidth) {
  // Sixty 'w' characters are wider than 200 px, so the word has to wrap onto more than three
  // lines.
  const auto shown = chat::buildWordSpecs({}, {QString(60, u'w')}, ChatSettings(), chat::DisplayVariant::demo).at(0);
  WordAnimation word(shown);
  QPixmap target(200, 600);
  QPainter painter(&target);
  // Painting at three progress values in the same area reuses one render. Only a new area width
  // triggers another.
  for (double t : {0.0, 0.3, 0.6}) word.paint(painter, QSizeF(200, 600), t, 1.0);
  EXPECT_EQ(word.renderCount(), 1);
  const QSizeF wrapped = word.logicalSize(1.0);
  EXPECT_LE(wrapped.width(), 200);
  EXPECT_GT(wrapped.height(), 3 * QFontMetricsF(wordFont(shown.fontFamily, shown.fontSize)).height());
  word.paint(painter, QSizeF(400, 600), 0.7, 1.0);
  EXPECT_EQ(word.renderCount(), 2);
  EXPECT_LE(word.logicalSize(1.0).width(), 400);
  EXPECT_GT(word.logicalSize(1.0).width(), 200);
}

// Where the pixels of a painted word land, against where the word is said to be.
TEST(WordDisplayTest, AWordIsDrawnAtItsFrameScaleInsideTheBoundsItReports) {
  const auto shown = chat::buildWordSpecs({}, {"Hello"}, ChatSettings(), chat::DisplayVariant::demo).at(0);
  WordAnimation word(shown);
  const QSizeF area(300, 600);
  const double fullWidth = word.logicalSize(1.0).width();
  for (double t : {0.0, 0.35, 0.7}) {
    // Each progress value gets a fresh transparent image, so inked is exactly the union of this
    // frame's painted pixels.
    QImage target(area.toSize(), QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);
    QPainter painter(&target);
    word.paint(painter, area, t, 1.0);
    painter.end();
    QRect inked;
    for (int y = 0; y < target.height(); ++y)
      for (int x = 0; x < target.width(); ++x)
        if (qAlpha(target.pixel(x, y)) > 0) inked |= QRect(x, y, 1, 1);
    const chat::WordFrame frame = chat::wordFrameAt(t);
    const std::optional<QRectF> bounds = word.boundsAt(area, t);
    ASSERT_TRUE(bounds);
    EXPECT_TRUE(bounds->contains(QRectF(inked))) << "t=" << t;
    // The bounds are compared with one pixel of padding on each side: width less 2 should equal
    // the full width times the frame scale.
    EXPECT_NEAR(bounds->width() - 2, fullWidth * frame.scale, 2.0) << "t=" << t;
    EXPECT_NEAR(bounds->center().x(), area.width() / 2, 1.0) << "t=" << t;
    // The bottom sits at the frame's bottom offset above the area's foot. It is raised further by
    // half the height lost to scaling, because the word shrinks about its centre.
    EXPECT_NEAR(bounds->bottom() - 1, area.height() - chat::wordBottomOffset(area.height(), frame) -
                                                          word.logicalSize(1.0).height() * (1 - frame.scale) / 2,
                1.5)
        << "t=" << t;
  }
  // Three frames at different scales still share one rendered pixmap, so scaling happens at paint
  // time.
  EXPECT_EQ(word.renderCount(), 1);
}

// A frame repaints the band the words moved through, not the whole screen, and leaves no trail.
TEST(WordDisplayTest, AFrameRepaintsWhereTheWordWasAndIs) {
  chat::testing::VirtualClock clock;
  AnimationsContainer display(chat::DisplayVariant::conversation, clock);
  display.resize(400, 800);
  display.show();
  QList<QRect> painted;
  // Records each paint rectangle and returns false, so the display still paints.
  struct Recorder : QObject {
    QList<QRect>* rects;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) *rects << static_cast<QPaintEvent*>(e)->rect();
      return false;
    }
  } recorder;
  recorder.rects = &painted;
  display.installEventFilter(&recorder);
  display.setWords({}, {"hi"}, ChatSettings());
  chat::testing::VirtualClock::processEvents();
  const WordAnimation* word = display.animation("in_hi_1");
  ASSERT_NE(word, nullptr);
  // The first frame after the display was laid out repaints all of it.
  clock.advance(std::chrono::milliseconds(chat::FrameTicker::kFrameInterval));
  chat::testing::VirtualClock::processEvents();
  for (int frame = 0; frame < 5; ++frame) {
    // Bounds are taken before the frame so the repaint can be checked against both the old and the
    // new position.
    const QRectF before = *word->boundsAt(display.size(), display.progressOf("in_hi_1"));
    painted.clear();
    clock.advance(std::chrono::milliseconds(chat::FrameTicker::kFrameInterval));
    chat::testing::VirtualClock::processEvents();
    ASSERT_FALSE(painted.isEmpty());
    const QRect band = painted.last();
    const QRectF after = *word->boundsAt(display.size(), display.progressOf("in_hi_1"));
    EXPECT_TRUE(QRectF(band).contains(before)) << "the word's old place is cleared";
    EXPECT_TRUE(QRectF(band).contains(after)) << "and its new place drawn";
    // A band under a quarter of the height shows the frame did not repaint the whole display.
    EXPECT_LT(band.height(), display.height() / 4);
  }
}

// Uses the same pulse timing as TypingPulse, driven by the frame ticker. It peaks at 1.2 at 800
// ms, and settling from that peak takes 800 ms. So the scale is still above 1 after 400 ms and at
// rest 900 ms after turning off.
TEST(TypingAvatarTest, PulseRunsOnTheFrameTickerAndSettles) {
  chat::testing::VirtualClock clock;
  TypingIndicatorAvatar avatar(40, clock);
  avatar.setPeerTyping(true);
  clock.advance(800ms);
  EXPECT_NEAR(avatar.scale(), 1.2, 0.01);
  avatar.setPeerTyping(false);
  clock.advance(400ms);
  EXPECT_GT(avatar.scale(), 1.0);
  clock.advance(500ms);
  EXPECT_DOUBLE_EQ(avatar.scale(), 1.0);
  EXPECT_FALSE(avatar.isAnimating());
}

// The preview keeps the settings it was given, and grabbing it checks that it paints at its size
// hint.
TEST(ChatPreviewTest, UsesTheGivenSettings) {
  ChatSettings settings;
  settings.alwaysUppercase = true;
  settings.fontSize = 20;
  ChatPreview preview(settings);
  preview.resize(preview.sizeHint());
  const QImage image = preview.grab().toImage();
  EXPECT_FALSE(image.isNull());
  EXPECT_EQ(preview.settings().fontSize, 20);
}

}  // namespace
}  // namespace tavrello
