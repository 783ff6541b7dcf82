/*
 * Tests the word composer through a fake hidden field and hooks that record every word and typing
 * marker. Rig reports each keystroke as the whole new field text, the way the platform's text
 * input does, and advances virtual time to drive the auto-send and marker timers. A parameterized
 * table plays sequences of typed text, pauses, preset taps and field clears, and then checks the
 * sent words and the leftover word. Further tests cover typing markers over time, the lifetime of
 * outgoing words, send outcomes, raw key events, cancellation, loss of focus and disposal. The
 * emoji helpers that decide immediate sending and grapheme splitting are checked at the end.
 */
#include "core/chat/composer.h"
#include "core/util/emoji.h"
#include "log_capture.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace tavrello::chat {
namespace {

using testing::LogCapture;
using testing::VirtualClock;
using namespace std::chrono_literals;

// The hidden field: holds what the screen set and where the caret is.
struct FakeField : ComposerField {
  QString text;
  int caretMoves = 0;
  QStringList focus;
  void setFieldText(const QString& t) override { text = t; }
  void moveCaretToEnd() override { ++caretMoves; }
  void focusField() override { focus << "field"; }
  void focusKeyListener() override { focus << "keys"; }
};

struct Rig {
  // autoSendDelay 0 turns pause-based sending off; uppercase sets the chat's always-uppercase
  // option.
  explicit Rig(int autoSendDelay = 2000, bool uppercase = false) {
    general.autoSendDelay = autoSendDelay;
    chat.alwaysUppercase = uppercase;
    Composer::Hooks hooks;
    // Words go both to words and to wire. wire keeps the interleaving with typing markers, and the
    // returned outcome can be changed by a test before the next send.
    hooks.sendWord = [this](const QString& w) {
      words << w;
      wire << w;
      return outcome;
    };
    // Markers are stamped with milliseconds since the rig started, giving "__TYPING_START__@0"
    // style entries.
    hooks.sendMarker = [this](const QString& m) {
      wire << QStringLiteral("%1@%2").arg(m).arg(clock.nowMs() - start);
      return SendOutcome::sent;
    };
    hooks.generalSettings = [this] { return general; };
    hooks.chatSettings = [this] { return chat; };
    composer = std::make_unique<Composer>(hooks, &field, clock);
  }
  // One keystroke into the field, as the platform's text input reports it.
  void type(const QString& chars) {
    field.text += chars;
    // The composer always gets the full field text, never just the new characters, so it must work
    // out the new part itself.
    composer->textChanged(field.text);
  }
  void typeEach(const QString& chars) {
    for (QChar c : chars) type(QString(c));
  }

  VirtualClock clock;
  qint64 start = clock.nowMs();
  GeneralSettings general;
  ChatSettings chat;
  FakeField field;
  SendOutcome outcome = SendOutcome::sent;
  QStringList words;
  QStringList wire;  // words and markers, markers with their time
  std::unique_ptr<Composer> composer;
};

// A step of a composing sequence: text typed into the field, a pause, a preset tap or emptying.
struct Pause { Milliseconds ms; };
struct Preset { QString word; };
struct Clear {};
using Step = std::variant<QString, Pause, Preset, Clear>;

// The expected words are the sent payloads in order; currentWord is what is still unsent after the
// last step.
struct ComposeCase {
  const char* name;
  int autoSendDelay;
  bool uppercase;
  std::vector<Step> steps;
  QStringList words;        // payloads sent as words
  QString currentWord;      // left over at the end
};

// Names each case in gtest output by its name field instead of a byte dump.
void PrintTo(const ComposeCase& c, std::ostream* os) { *os << c.name; }

class ComposingTable : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposingTable, SendsTheExpectedWords) {
  const ComposeCase& c = GetParam();
  Rig rig(c.autoSendDelay, c.uppercase);
  for (const Step& step : c.steps) {
    if (auto* text = std::get_if<QString>(&step)) {
      // Characters one at a time, grapheme clusters kept whole.
      QString rest = *text;
      while (!rest.isEmpty()) {
        QString head = rest;
        while (graphemeCount(head) > 1) head = withoutLastGrapheme(head);
        rig.type(head);
        rest = rest.mid(head.size());
      }
    } else if (auto* pause = std::get_if<Pause>(&step)) {
      rig.clock.advance(pause->ms);
    } else if (auto* preset = std::get_if<Preset>(&step)) {
      rig.composer->tapPreset(preset->word);
    } else {
      // A Clear step empties the fake field too; otherwise the next type() would append to stale
      // text.
      rig.field.text.clear();
      rig.composer->textChanged(QString());
    }
  }
  EXPECT_EQ(rig.words, c.words);
  EXPECT_EQ(rig.composer->currentWord(), c.currentWord);
}

// A lone emoji keystroke is sent at once, unlike letters.
const QString kThumb = QStringLiteral("\U0001F44D");

INSTANTIATE_TEST_SUITE_P(
    Composer, ComposingTable,
    ::testing::Values(
        ComposeCase{"SpaceFinishes", 2000, false, {QString("hi ")}, {"hi"}, ""},
        ComposeCase{"MarkIsPartOfTheWord", 2000, false, {QString("hi!")}, {"hi!"}, ""},
        ComposeCase{"NextLetterAfterMarkStartsANewWord", 2000, false, {QString("hi!yo,")}, {"hi!", "yo,"}, ""},
        ComposeCase{"LineBreakFinishes", 2000, false, {QString("ok\n")}, {"ok"}, ""},
        ComposeCase{"PauseSendsTheWord", 2000, false, {QString("hel"), Pause{1999ms}}, {}, "hel"},
        ComposeCase{"PauseSendsAfterTheDelay", 2000, false, {QString("hel"), Pause{2000ms}, QString("lo ")},
                    {"hel", "lo"}, ""},
        ComposeCase{"NoAutoSendWhenDelayIsZero", 0, false, {QString("hel"), Pause{30000ms}}, {}, "hel"},
        ComposeCase{"NoAutoSendStillSendsAtMarks", 0, false, {QString("hel"), Pause{30000ms}, QString("?")},
                    {"hel?"}, ""},
        ComposeCase{"UppercaseWords", 2000, true, {QString("hi ")}, {"HI"}, ""},
        ComposeCase{"UppercaseLeavesPresetsAsStored", 2000, true, {Preset{"Yes please"}}, {"Yes please"}, ""},
        ComposeCase{"LoneEmojiGoesAtOnce", 2000, false, {kThumb}, {kThumb}, ""},
        ComposeCase{"LetterThenEmojiWaits", 2000, false, {QString("a") + kThumb}, {}, "a" + kThumb},
        ComposeCase{"SkinToneEmojiIsOneCharacter", 2000, false,
                    {QStringLiteral("\U0001F44D\U0001F3FD")}, {QStringLiteral("\U0001F44D\U0001F3FD")}, ""},
        ComposeCase{"LoneBracketWaits", 2000, false, {QString("[")}, {}, "["},
        ComposeCase{"CopyrightCountsAsEmoji", 2000, false, {QStringLiteral("\u00a9")}, {QStringLiteral("\u00a9")}, ""},
        ComposeCase{"PresetDuringHalfTypedWord", 2000, false, {QString("hal"), Preset{"Yes"}}, {"Yes"}, ""},
        ComposeCase{"HalfTypedWordComesBackAtNextKey", 2000, false,
                    {QString("hal"), Preset{"Yes"}, QString("f ")}, {"Yes", "half"}, ""},
        ComposeCase{"EmptyingTheFieldDropsTheWord", 2000, false, {QString("hal"), Clear{}, Pause{5000ms}}, {}, ""},
        ComposeCase{"SameWordTwice", 2000, false, {QString("go go ")}, {"go", "go"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// After a mark ends a word, the composer writes the word and a space back into the field and keeps
// "hi!" as the previous words.
TEST(Composer, FieldGetsASpaceAfterAMarkAndTheRightPreviousWords) {
  // The typed word reaches the console only where conversation content may be written.
  for (const auto content : {LogCapture::Content::hidden, LogCapture::Content::shown}) {
    LogCapture log(content);
    Rig rig;
    rig.typeEach("hi!");
    EXPECT_EQ(rig.field.text, "hi! ");
    EXPECT_EQ(rig.composer->previousWords(), "hi!");
    const bool shown = content == LogCapture::Content::shown;
    EXPECT_EQ(log.contains(" *** Sending current word: hi!"), shown);
    EXPECT_EQ(log.contains("Previous words: ==>hi! <=="), shown);
    // mentions() checks every captured line, so in hidden mode the word must appear nowhere, not
    // just in the two known lines.
    EXPECT_EQ(log.mentions("hi!"), shown) << log.lines().join('\n').toStdString();
    rig.type("x");
    EXPECT_EQ(rig.composer->currentWord(), "x");
  }
}

// With autoSendDelay 0 only markers reach the wire.
TEST(Composer, TypingMarkersOverTenSecondsOfTyping) {
  LogCapture log;
  Rig rig(0);
  // A key every 500 ms for ten seconds (keys at 0 .. 9500 ms).
  for (int i = 0; i < 20; ++i) {
    rig.type("a");
    rig.clock.advance(500ms);
  }
  // The expected list shows a start at the first key, renewals every 3000 ms while keys keep
  // coming, and a stop 1500 ms after the last key at 9500 ms, at 11000.
  rig.clock.advance(5000ms);
  const QStringList expected{"__TYPING_START__@0", "__TYPING_START__@3000", "__TYPING_START__@6000",
                             "__TYPING_START__@9000", "__TYPING_STOP__@11000"};
  EXPECT_EQ(rig.wire, expected);
  EXPECT_EQ(log.count("Sending initial typing start"), 1);
  EXPECT_EQ(log.count("Sending renewal typing start"), 3);
  EXPECT_EQ(log.count("Sending typing stop"), 1);
}

TEST(Composer, EmptyingTheFieldSendsTheStopMarkerAtOnce) {
  Rig rig;
  rig.typeEach("ab");
  rig.clock.advance(200ms);
  rig.field.text.clear();
  rig.composer->textChanged(QString());
  // The stop marker comes at 200 ms, when the field is emptied, not after any timeout.
  EXPECT_EQ(rig.wire, (QStringList{"__TYPING_START__@0", "__TYPING_STOP__@200"}));
  EXPECT_TRUE(rig.composer->previousWords().isEmpty());
  EXPECT_FALSE(rig.composer->isTyping());
}

// Two equal words sent 1000 ms apart are removed 13000 ms after each was sent. The one sent first
// leaves first, even though both have the same text.
TEST(Composer, OutgoingWordsLiveThirteenSecondsAndEachRemovalTakesTheFirst) {
  Rig rig;
  rig.type("go ");
  rig.clock.advance(1000ms);
  rig.type("go ");
  EXPECT_EQ(rig.composer->outgoingWords(), (QStringList{"go", "go"}));
  // At 13000 ms only the first "go" has expired.
  rig.clock.advance(12000ms);
  EXPECT_EQ(rig.composer->outgoingWords(), QStringList{"go"});
  rig.clock.advance(1000ms);
  EXPECT_TRUE(rig.composer->outgoingWords().isEmpty());
}

TEST(Composer, SendingReportsTheOutcomeAndStillShowsTheWord) {
  Rig rig;
  QList<SendOutcome> outcomes;
  QObject::connect(rig.composer.get(), &Composer::wordSent,
                   [&](const QString&, SendOutcome o) { outcomes << o; });
  rig.outcome = SendOutcome::channelNotOpen;
  rig.type("hi ");
  rig.outcome = SendOutcome::tooLarge;
  rig.composer->tapPreset("Yes");
  EXPECT_EQ(outcomes, (QList<SendOutcome>{SendOutcome::channelNotOpen, SendOutcome::tooLarge}));
  EXPECT_EQ(rig.composer->outgoingWords(), (QStringList{"hi", "Yes"}));
  // A failed send still clears the current word, so there is nothing left to send and the call
  // returns no value.
  EXPECT_FALSE(rig.composer->_sendCurrentWord().has_value());
}

// Raw key events take the place of field text changes here; autoSendDelay 0 keeps pause sending
// out of the way.
TEST(Composer, KeyPath) {
  Rig rig(0);
  const auto key = [&](int k, QString text = {}, bool shift = false) {
    rig.composer->handleKeyEvent(KeyPress{k, text, shift});
  };
  key(Qt::Key_H, "h");
  // The event's text is used as given, so a shifted "I" makes "hI". Shift and Left carry no text
  // and leave the word unchanged.
  key(Qt::Key_I, "I", true);
  key(Qt::Key_Shift);
  key(Qt::Key_Left);
  EXPECT_EQ(rig.composer->currentWord(), "hI");
  key(Qt::Key_Backspace);
  EXPECT_EQ(rig.composer->currentWord(), "h");
  // "!" is a mark: it completes "h!" and sends it at once.
  key(Qt::Key_Exclam, "!");
  EXPECT_EQ(rig.words, QStringList{"h!"});
  key(Qt::Key_O, "o");
  key(Qt::Key_K, "k");
  key(Qt::Key_Space, " ");
  EXPECT_EQ(rig.words, (QStringList{"h!", "ok"}));
}

TEST(Composer, CancelRestoresTheFieldAndSendsNoMarker) {
  Rig rig;
  rig.type("one ");
  rig.type("tw");
  const int wireBefore = rig.wire.size();
  rig.composer->cancelCurrentWord();
  EXPECT_TRUE(rig.composer->currentWord().isEmpty());
  EXPECT_EQ(rig.field.text, "one ");
  // Focus moves to the key listener and then back to the field, in that order.
  EXPECT_EQ(rig.field.focus, (QStringList{"keys", "field"}));
  rig.clock.advance(2500ms);  // the auto-send timer was cancelled; only the stop marker follows
  EXPECT_EQ(rig.words, QStringList{"one"});
  // Exactly one wire entry follows the cancel, and it is the stop marker; the auto-send timer
  // would otherwise have sent "tw" at 2000 ms.
  EXPECT_EQ(rig.wire.size(), wireBefore + 1);
  EXPECT_TRUE(rig.wire.last().startsWith("__TYPING_STOP__"));
}

TEST(Composer, FieldLosingFocusIsClearedButKeepsPreviousWords) {
  Rig rig;
  rig.type("one ");
  rig.composer->fieldLostFocus();
  EXPECT_TRUE(rig.field.text.isEmpty());
  // The field is emptied, but the composer still holds "one " as previous words for when the field
  // regains focus.
  EXPECT_EQ(rig.composer->previousWords(), "one ");
  rig.field.text.clear();
  rig.type("x");
  EXPECT_EQ(rig.composer->currentWord(), "x");
}

TEST(Composer, DisposedComposerSendsNothingLater) {
  Rig rig;
  rig.type("hal");
  rig.composer->dispose();
  rig.clock.advance(20000ms);
  EXPECT_TRUE(rig.words.isEmpty());
  // Disposal cancels both the auto-send timer and the stop-marker timer, and sends no marker of
  // its own.
  EXPECT_EQ(rig.wire, QStringList{"__TYPING_START__@0"}) << "no stop marker at disposal";
}

struct EmojiCase {
  QString text;
  bool emoji;
};

// A string counts as emoji if it contains any emoji character, so "a👍" is true. A mixed string of
// ordinary characters, an accented letter, a digit and the empty string are false.
TEST(EmojiTest, ExpressionOverCodeUnits) {
  const std::vector<EmojiCase> cases{
      {QStringLiteral("\U0001F44D"), true},        {QStringLiteral("a\U0001F44D"), true},
      {QStringLiteral("\u2764"), true},            {QStringLiteral("\u00a9"), true},
      {QStringLiteral("\u2122"), true},            {QStringLiteral("\u2192"), true},
      {QStringLiteral("1\ufe0f\u20e3"), true},     {QStringLiteral("\U0001F1E9\U0001F1EA"), true},
      {QStringLiteral("\U0001F201"), true},        {QStringLiteral("\U0001F250"), true},
      {QStringLiteral("["), false},                {QStringLiteral("a[b"), false},
      {QStringLiteral("hello"), false},            {QStringLiteral("\u00e9"), false},
      {QStringLiteral("1"), false},                {QString(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isEmojiCharacter(c.text), c.emoji) << c.text.toStdString();
}

// Skin-tone and flag sequences count as one cluster and are removed whole; a joined family
// sequence after "ab" is the third cluster.
TEST(EmojiTest, GraphemeClusters) {
  const QString thumbTone = QStringLiteral("\U0001F44D\U0001F3FD");
  const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");
  const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
  EXPECT_EQ(graphemeCount(thumbTone), 1);
  EXPECT_EQ(graphemeCount(flag), 1);
  EXPECT_EQ(graphemeCount("ab" + family), 3);
  EXPECT_EQ(withoutLastGrapheme("ok" + thumbTone), "ok");
  EXPECT_EQ(withoutLastGrapheme("ok" + flag), "ok");
  EXPECT_EQ(withoutLastGrapheme("ok" + family), "ok");
  // The combining accent joins "e" into one cluster, so removing the last cluster leaves nothing.
  EXPECT_EQ(withoutLastGrapheme(QStringLiteral("e\u0301")), "");
  EXPECT_EQ(withoutLastGrapheme(""), "");
}

}  // namespace
}  // namespace tavrello::chat
