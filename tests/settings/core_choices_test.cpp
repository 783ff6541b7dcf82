/*
 * Tests the plain helper functions behind the settings screen by calling them directly on values,
 * with no widgets built. They cover which appearance rows show for each bold/outline combination
 * and the option lists and index lookups of the drop-downs. They also cover the slider step round
 * trips, the preset word list edits, speech row visibility and the refusal messages, and the
 * version and footer text.
 */
#include "core/settings/settings_choices.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace tavrello::settings {
namespace {

TEST(AppearanceRows, BoldAndOutlineDecideWhichRowsShow) {
  struct Case {
    bool bold, outlined;
    bool textOutline, size, color;
    const char* title;
  };
  // Bold hides the outline switch and the colour row and titles the size row "Boldness"; without
  // bold, the size and colour rows follow isOutlined and the title is "Outline Size".
  for (const Case& c : {Case{true, true, false, true, false, "Boldness"},
                        Case{false, true, true, true, true, "Outline Size"},
                        Case{false, false, true, false, false, "Outline Size"}}) {
    SCOPED_TRACE(testing::Message() << "bold " << c.bold << " outlined " << c.outlined);
    const AppearanceRows rows = appearanceRows(ChatSettings().copyWith({.isOutlined = c.outlined, .isBold = c.bold}));
    EXPECT_EQ(rows.textOutline, c.textOutline);
    EXPECT_EQ(rows.outlineSize, c.size);
    EXPECT_EQ(rows.outlineColor, c.color);
    // The title is checked only when the size row is shown.
    if (c.size) {
      EXPECT_EQ(rows.outlineSizeTitle, QString::fromUtf8(c.title));
    }
  }
}

TEST(AppearanceRows, BoldOnTurnsTheOutlineOnAndBoldOffKeepsIt) {
  const ChatSettings plain = ChatSettings().copyWith({.isOutlined = false, .isBold = false});
  // withBold(true) also sets isOutlined, and turning bold off leaves isOutlined alone, so the
  // outline switch comes back already on.
  const ChatSettings bold = withBold(plain, true);
  EXPECT_TRUE(bold.isBold);
  EXPECT_TRUE(bold.isOutlined);
  const ChatSettings back = withBold(bold, false);
  EXPECT_FALSE(back.isBold);
  EXPECT_TRUE(back.isOutlined);
  EXPECT_TRUE(appearanceRows(back).textOutline);
}

TEST(Choices, LabelsAndValuesOfTheDropDownsAndSliders) {
  EXPECT_EQ(autoSendDelays().first().label, "Disabled");
  EXPECT_EQ(autoSendDelays().first().value, 0);
  EXPECT_EQ(autoSendDelays().last().value, 5000);
  EXPECT_EQ(fontSizes(), (QList<int>{16, 24, 32, 40, 48, 56, 64, 72, 80}));
  EXPECT_EQ(outlineSizes().size(), 9);
  EXPECT_EQ(outlineSizeLabel(outlineSizes()[0]), "1.0");
  EXPECT_EQ(outlineSizeLabel(outlineSizes()[8]), "5.0");
  // 31.6 resolves to index 2, the entry 32, while 30 gives -1 for no match.
  EXPECT_EQ(fontSizeIndex(31.6), 2);
  EXPECT_EQ(fontSizeIndex(30), -1);
  // The outline labels run from 1.0 at index 0 to 5.0 at index 8, and 2.5 sits at index 3.
  EXPECT_EQ(outlineSizeIndex(2.5), 3);
  EXPECT_EQ(fontFamilies().size(), 10);

  struct Speed {
    int step;
    const char* label;
  };
  // Speed labels go by pairs of steps: 0–1 Very Slow, 2–3 Slow, 4–5 Normal, 6–7 Fast, 8 and 10
  // Very Fast; speedToStep must return each step exactly.
  for (const Speed& s : {Speed{0, "Very Slow"}, Speed{1, "Very Slow"}, Speed{2, "Slow"}, Speed{3, "Slow"},
                         Speed{4, "Normal"}, Speed{5, "Normal"}, Speed{6, "Fast"}, Speed{7, "Fast"},
                         Speed{8, "Very Fast"}, Speed{10, "Very Fast"}}) {
    // Through the slider's step, as the tab computes it: 0.4 must not come out as 0.3999.
    EXPECT_EQ(speedLabel(stepToSpeed(s.step)), QString::fromUtf8(s.label)) << s.step;
    EXPECT_EQ(speedToStep(stepToSpeed(s.step)), s.step);
  }
  // Every rate step 0..9 and pitch step 0..15 must survive the trip to a value and back; rate step
  // 0 prints as "0.1" and pitch step 15 as "2.0".
  for (int step = 0; step <= 9; ++step) EXPECT_EQ(rateToStep(stepToRate(step)), step);
  for (int step = 0; step <= 15; ++step) EXPECT_EQ(pitchToStep(stepToPitch(step)), step);
  EXPECT_EQ(oneDecimal(stepToPitch(15)), "2.0");
  EXPECT_EQ(oneDecimal(stepToRate(0)), "0.1");
}

TEST(PresetWords, ListOperations) {
  const QStringList words{"first", "second", "third", "fourth"};
  // addWord trims the text and puts the new word first; blank text gives nullopt.
  EXPECT_EQ(addWord(words, "  lol ")->first(), "lol");
  EXPECT_EQ(addWord(QStringList{"lol"}, "lol"), (QStringList{"lol", "lol"}));  // duplicates allowed
  EXPECT_FALSE(addWord(words, "   ").has_value());
  // editWord also trims, and gives nullopt for blank text or for an index past the end (4 in a
  // list of four).
  EXPECT_EQ(editWord(words, 1, " 2nd "), (QStringList{"first", "2nd", "third", "fourth"}));
  EXPECT_FALSE(editWord(words, 1, "  ").has_value());
  EXPECT_FALSE(editWord(words, 4, "x").has_value());
  EXPECT_EQ(removeWord(QStringList{"only"}, 0), QStringList{});

  struct Move {
    int from, to;
    QStringList expected;
  };
  // to is an insertion point in the original list: 0->3 removes "first" and puts it before
  // "fourth", 0->4 appends it, and both 1->1 and 1->2 leave the order unchanged.
  for (const Move& m : {Move{0, 3, {"second", "third", "first", "fourth"}},
                        Move{0, 4, {"second", "third", "fourth", "first"}},
                        Move{3, 0, {"fourth", "first", "second", "third"}},
                        Move{2, 1, {"first", "third", "second", "fourth"}},
                        Move{1, 1, {"first", "second", "third", "fourth"}},
                        Move{1, 2, {"first", "second", "third", "fourth"}}}) {
    EXPECT_EQ(reorderWords(words, m.from, m.to), m.expected) << m.from << " -> " << m.to;
  }
  // from must be below the list size and to at most the size, here 4.
  EXPECT_FALSE(reorderWords(words, 4, 0).has_value());
  EXPECT_FALSE(reorderWords(words, 0, 5).has_value());
}

TEST(Speech, RowsVoiceAndTestRefusals) {
  const GeneralSettings off;
  const GeneralSettings on = off.copyWith({.textToSpeech = true});
  // The sliders follow textToSpeech alone; the voice row also needs at least one voice.
  EXPECT_FALSE(speechRows(off, {"a"}).sliders);
  EXPECT_FALSE(speechRows(off, {"a"}).voice);
  EXPECT_TRUE(speechRows(on, {}).sliders);
  EXPECT_FALSE(speechRows(on, {}).voice);
  EXPECT_TRUE(speechRows(on, {"a"}).voice);
  // With no stored voice the first available one is shown.
  EXPECT_EQ(shownVoice({"kal", "awb"}, ""), "kal");
  EXPECT_EQ(shownVoice({"kal", "awb"}, "awb"), "awb");

  // The first argument is device support and the second is the setting; lack of support wins over
  // a disabled setting, and nullopt means the test may run.
  EXPECT_EQ(testSpeechRefusal(false, true), "Text-to-Speech is not supported on this device");
  EXPECT_EQ(testSpeechRefusal(false, false), "Text-to-Speech is not supported on this device");
  EXPECT_EQ(testSpeechRefusal(true, false), "Please enable Text-to-Speech first");
  EXPECT_FALSE(testSpeechRefusal(true, true).has_value());
}

TEST(About, VersionAndFooter) {
  // Everything from "+" on is dropped; a string without "+" comes back unchanged.
  EXPECT_EQ(displayVersion("0.1.21+121"), "0.1.21");
  EXPECT_EQ(displayVersion("0.1.21"), "0.1.21");
  EXPECT_EQ(displayVersion(""), "");
  // The footer carries the year of the date it is given.
  EXPECT_TRUE(footerText(QDateTime(QDate(2031, 1, 1), QTime(0, 0))).contains("2031"));
}

}  // namespace
}  // namespace tavrello::settings
