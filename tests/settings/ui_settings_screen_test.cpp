/*
 * Exercises the bundled font families and each tab of the settings screen over the in-memory
 * settings fixture. SettingsScreenTest pushes a screen with an optional start tab and logout
 * callback. Its tab helper switches pages and casts the content to the expected type. Tests change
 * widgets found by accessible name, settle the event queue, then read the settings service, often
 * calling reload to confirm a value came back from the store. The indexes used are 0 for General,
 * 1 for Chat, 2 for TTS and 3 for the preset words tab.
 */
#include "settings_ui_fixture.h"
#include "ui/screens/chat/chat_preview.h"
#include "core/settings/settings_choices.h"
#include "ui/screens/settings/bundled_fonts.h"
#include "ui/screens/settings/color_picker.h"
#include "ui/screens/settings/settings_screen.h"

#include "ui/widgets/switch.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QRawFont>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>

namespace tavrello::testing {
namespace {

class SettingsScreenTest : public SettingsUiFixture {
 protected:
  // The logout callback defaults to empty; an empty callback gives a screen without the delete
  // entry.
  SettingsScreen* open(std::optional<int> index = std::nullopt, std::function<void()> logout = {}) {
    SettingsScreenServices services;
    services.settings = &settings;
    services.tts = &tts;
    auto* screen = new SettingsScreen(services, std::move(logout), index, clock);
    navigator.push(screen);
    settle();
    return screen;
  }
  template <typename Tab>
  Tab* tab(SettingsScreen* screen, int index) {
    // The tab is made current and settled before the cast, which yields nullptr when the page is
    // not a Tab.
    screen->tabs()->setCurrentIndex(index);
    settle();
    return qobject_cast<Tab*>(screen->tabContent(index));
  }
};

// Every font choice resolves to its own family by its exact name, never to a fallback or a
// sibling ("Montserrat Thin"), and bold words get the family's real bold face.
TEST(BundledFonts, EveryChoiceResolvesToItsOwnFamily) {
  // Fonts are registered before QFontInfo and QRawFont resolve any of them.
  loadBundledFonts();
  const QList<BundledFamily> families = bundledFamilies();
  QStringList names;
  for (const BundledFamily& f : families) names << f.name;
  // The bundled names must match the settings' font choices in the same order.
  EXPECT_EQ(names, settings::fontFamilies());
  const QStringList expectedFamilies = {"Roboto",  "Open Sans",       "Montserrat",     "Lato",     "Poppins",
                                        "Playfair Display", "Source Code Pro", "Dancing Script", "Pacifico", "Comic Neue"};
  for (qsizetype i = 0; i < families.size(); ++i) {
    const BundledFamily& f = families[i];
    SCOPED_TRACE(f.name.toStdString());
    // value(i) returns a default string past the end, so a surplus family fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(f.family, expectedFamilies.value(i));
    for (bool bold : {false, true}) {
      QFont font(f.name, 32);
      font.setBold(bold);
      const QFontInfo info(font);
      // The resolved family must equal the bundled family exactly, in both weights.
      EXPECT_EQ(info.family(), f.family) << (bold ? "bold" : "regular");
      const QRawFont face = QRawFont::fromFont(font);
      ASSERT_TRUE(face.isValid());
      // Regular faces must have Normal weight. Bold faces must have Bold weight, except Pacifico,
      // which is checked only for its family.
      if (!bold) {
        EXPECT_EQ(face.weight(), QFont::Normal) << face.styleName().toStdString();
      } else if (f.name != "Pacifico") {  // the one family drawn in a single weight
        EXPECT_TRUE(info.bold());
        EXPECT_EQ(face.weight(), QFont::Bold) << face.styleName().toStdString();
      }
    }
  }
}

TEST_F(SettingsScreenTest, OpenedOnATabShowsGeneralFirstThenSlides) {
  SettingsScreenServices services;
  services.settings = &settings;
  services.tts = &tts;
  // Pushed without settling, so the first state can be checked before any event runs.
  auto* screen = new SettingsScreen(services, {}, 2, clock);
  navigator.push(screen);
  EXPECT_EQ(screen->currentIndex(), 0);
  EXPECT_EQ(screen->tabs()->tabText(0), "General");
  settle();  // the first frame is drawn showing "General"
  EXPECT_EQ(screen->currentIndex(), 0);
  EXPECT_FALSE(screen->slideProgress());
  // A zero-length advance lets timers already due fire, which starts the move to index 2.
  clock.advance(Milliseconds(0));
  settle();
  EXPECT_EQ(screen->currentIndex(), 2);
  EXPECT_EQ(screen->tabs()->tabText(2), "TTS");
  // The pages slide rather than jump: half-way there after half the time, gone at the end.
  clock.advance(Milliseconds(SettingsScreen::kSlideMs / 2));
  ASSERT_TRUE(screen->slideProgress());
  // The 0.3 to 0.7 bounds allow some slack around the expected half-way point.
  EXPECT_GT(*screen->slideProgress(), 0.3);
  EXPECT_LT(*screen->slideProgress(), 0.7);
  clock.advance(Milliseconds(SettingsScreen::kSlideMs / 2));
  settle();
  EXPECT_FALSE(screen->slideProgress());
  EXPECT_EQ(screen->currentIndex(), 2);
  // Opened from a conversation (no logout callback): no delete entry.
  EXPECT_EQ(byName(screen, "Delete Account"), nullptr);

  // Without an index, or with "General", nothing slides.
  for (std::optional<int> index : {std::optional<int>(), std::optional<int>(0)}) {
    // Each of these screens must stay on index 0, with no slide running even after a full slide
    // time.
    auto* plain = new SettingsScreen(services, {}, index, clock);
    navigator.push(plain);
    settle();
    clock.advance(Milliseconds(SettingsScreen::kSlideMs));
    EXPECT_EQ(plain->currentIndex(), 0);
    EXPECT_FALSE(plain->slideProgress());
  }
}

TEST_F(SettingsScreenTest, GeneralTabSavesEachChange) {
  // A non-empty logout callback is what makes the delete button appear.
  auto* screen = open(std::nullopt, []() {});
  auto* general = tab<GeneralSettingsTab>(screen, 0);
  ASSERT_NE(general, nullptr);
  EXPECT_NE(general->deleteButton(), nullptr);
  byName<Switch>(general, "Confirm Call")->click();
  // Index 2 of each combo box is stored as dark and askEachTime respectively, as the checks below
  // expect.
  byName<QComboBox>(general, "Theme")->setCurrentIndex(2);
  byName<QComboBox>(general, "History Tap Action")->setCurrentIndex(2);
  settle();
  EXPECT_TRUE(settings.generalSettings().confirmCall);
  EXPECT_EQ(settings.generalSettings().themeMode, ThemeMode::dark);
  EXPECT_EQ(settings.generalSettings().historyTapAction, HistoryTapAction::askEachTime);
  // The theme survives a reload, so it was written to the store.
  reload();
  EXPECT_EQ(settings.generalSettings().themeMode, ThemeMode::dark);
}

TEST_F(SettingsScreenTest, ChatTabRowsFollowBoldAndOutline) {
  auto* chat = tab<ChatSettingsTab>(open(), 1);
  ASSERT_NE(chat, nullptr);
  // The starting defaults are asserted so each toggle below moves in a known direction.
  ASSERT_TRUE(settings.chatSettings().isOutlined);
  ASSERT_FALSE(settings.chatSettings().isBold);
  EXPECT_TRUE(shown(chat, "Text Outline"));
  EXPECT_TRUE(shown(chat, "Outline Size"));
  EXPECT_TRUE(shown(chat, "Outline Color"));

  // Turning bold on hides the outline rows and shows Boldness.
  byName<Switch>(chat, "Bold Text")->click();
  settle();
  EXPECT_FALSE(shown(chat, "Text Outline"));
  EXPECT_FALSE(shown(chat, "Outline Color"));
  EXPECT_TRUE(shown(chat, "Boldness"));
  EXPECT_TRUE(settings.chatSettings().isBold);

  // Turning bold off brings back the outline rows with the switch still on. Turning the outline
  // off then hides its size, its colour and Boldness, and the preview follows.
  byName<Switch>(chat, "Bold Text")->click();
  settle();
  ASSERT_TRUE(shown(chat, "Text Outline"));
  EXPECT_TRUE(byName<Switch>(chat, "Text Outline")->isChecked());
  byName<Switch>(chat, "Text Outline")->click();
  settle();
  EXPECT_FALSE(shown(chat, "Outline Size"));
  EXPECT_FALSE(shown(chat, "Boldness"));
  EXPECT_FALSE(shown(chat, "Outline Color"));
  EXPECT_FALSE(settings.chatSettings().isOutlined);
  EXPECT_FALSE(chat->preview()->settings().isOutlined);
}

TEST_F(SettingsScreenTest, ChatTabDelayAndSpeed) {
  auto* chat = tab<ChatSettingsTab>(open(), 1);
  auto* delay = byName<QComboBox>(chat, "Auto-send Delay");
  // The choice is found by its text rather than a fixed index. Disabled is stored as an auto-send
  // delay of 0.
  delay->setCurrentIndex(delay->findText("Disabled"));
  settle();
  EXPECT_EQ(settings.generalSettings().autoSendDelay, 0);
  reload();
  EXPECT_EQ(settings.generalSettings().autoSendDelay, 0);

  auto* speed = byName<QSlider>(chat, "Text Speed");
  struct Case {
    int step;
    double stored;
    const char* label;
  };
  // Each slider step is stored as a tenth: step 8 becomes 0.8 labelled Very Fast, and step 1
  // becomes 0.1 labelled Very Slow.
  for (const Case& c : {Case{8, 0.8, "Very Fast"}, Case{4, 0.4, "Normal"}, Case{1, 0.1, "Very Slow"}}) {
    speed->setValue(c.step);
    settle();
    EXPECT_EQ(chat->speedLabel()->text(), QString::fromUtf8(c.label));
    EXPECT_DOUBLE_EQ(settings.chatSettings().animationSpeed, c.stored);
  }
}

TEST_F(SettingsScreenTest, ColorPickerSelectAndCancel) {
  auto* chat = tab<ChatSettingsTab>(open(), 1);
  auto* outgoing = byName<ColorPicker>(chat, "Outgoing Text Color");
  const quint32 before = settings.chatSettings().outgoingColor;

  outgoing->click();
  ASSERT_NE(outgoing->dialog(), nullptr);
  EXPECT_EQ(outgoing->dialog()->windowTitle(), "Pick a color");
  byName<QPushButton>(outgoing->dialog(), "Select")->click();  // not moved: the same colour again
  settle();
  EXPECT_EQ(settings.chatSettings().outgoingColor, before);

  outgoing->click();
  HsvPicker* picker = outgoing->dialog()->picker();
  QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(290, 10));  // saturated, bright
  QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(100, 234));  // the hue strip, a third along
  const QColor pending = outgoing->dialog()->pendingColor();
  // The pending colour differs after the clicks, yet Cancel leaves the stored colour unchanged.
  EXPECT_NE(pending.rgba(), before);
  byName<QPushButton>(outgoing->dialog(), "Cancel")->click();
  settle();
  EXPECT_EQ(settings.chatSettings().outgoingColor, before);

  // This time only the hue strip is clicked. Select stores that pending colour and the picker
  // shows it.
  outgoing->click();
  picker = outgoing->dialog()->picker();
  QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(100, 234));
  const QColor picked = outgoing->dialog()->pendingColor();
  byName<QPushButton>(outgoing->dialog(), "Select")->click();
  settle();
  EXPECT_EQ(settings.chatSettings().outgoingColor, picked.rgba());
  EXPECT_EQ(outgoing->color().rgba(), picked.rgba());
}

TEST_F(SettingsScreenTest, PresetWordsAddEditReorderRemove) {
  auto* presets = tab<PresetWordsTab>(open(), 3);
  ASSERT_NE(presets, nullptr);
  auto words = [&]() { return settings.presetWordsSettings().presetWords; };
  const QStringList defaults = words();
  ASSERT_GE(defaults.size(), 3);

  // Surrounding spaces are trimmed, the new word goes first, and the field is cleared.
  presets->addField()->setText("  lol ");
  QTest::keyClick(presets->addField(), Qt::Key_Return);
  settle();
  EXPECT_EQ(words().first(), "lol");
  EXPECT_TRUE(presets->addField()->text().isEmpty());
  byName<QAbstractButton>(presets, "Add word")->click();  // empty field: nothing
  settle();
  EXPECT_EQ(words().size(), defaults.size() + 1);

  // Opens the edit dialog for the first word. Saving blank text keeps "lol" and still closes the
  // dialog.
  presets->_editWord(0);
  ASSERT_NE(presets->editDialog(), nullptr);
  auto* field = byName<QLineEdit>(presets->editDialog(), "Word");
  EXPECT_EQ(field->text(), "lol");
  field->setText("   ");
  byName<QPushButton>(presets->editDialog(), "Save")->click();
  settle();
  EXPECT_EQ(words().first(), "lol");
  EXPECT_EQ(presets->editDialog(), nullptr);

  // The list reports a drag of the first row below the third as old 0, new 3.
  const QStringList before = words();
  // Row 0 moves before old row 3, so it ends at position 2.
  ASSERT_TRUE(presets->list()->model()->moveRows(QModelIndex(), 0, 1, QModelIndex(), 3));
  settle();
  EXPECT_EQ(words().mid(0, 3), (QStringList{before[1], before[2], before[0]}));
  EXPECT_EQ(presets->list()->count(), before.size());

  // Each click removes one row, and the loop repeats until no words are left.
  while (!words().isEmpty()) {
    const int count = presets->list()->count();
    byName<QAbstractButton>(presets->list(), "Remove word")->click();
    settle();
    ASSERT_EQ(presets->list()->count(), count - 1);
  }
  reload();
  EXPECT_TRUE(words().isEmpty());  // stored as an empty list, not the defaults
}

TEST_F(SettingsScreenTest, SpeechTabRowsVoiceAndTest) {
  // The voices are set before opening, so the tab lists them when it loads.
  engines.record->voices = {FakeSpeechEngine::voice("kal"), FakeSpeechEngine::voice("awb")};
  auto* screen = open();
  auto* speech = tab<TTSSettingsTab>(screen, 2);
  ASSERT_NE(speech, nullptr);
  settle();
  // While speech is off, the rate, voice and test rows are hidden.
  EXPECT_FALSE(shown(speech, "Speech Rate"));
  EXPECT_FALSE(shown(speech, "Voice"));
  EXPECT_FALSE(shown(speech, "Test TTS"));

  byName<Switch>(speech, "Enable Text-to-Speech")->click();
  settle();
  EXPECT_TRUE(settings.generalSettings().textToSpeech);
  EXPECT_TRUE(shown(speech, "Speech Rate"));
  EXPECT_TRUE(shown(speech, "Speech Pitch"));
  ASSERT_TRUE(shown(speech, "Voice"));
  // Shown but not stored until picked.
  EXPECT_EQ(speech->voiceDropDown()->currentText(), "kal");
  EXPECT_TRUE(settings.generalSettings().ttsVoice.isEmpty());

  byName<QPushButton>(speech, "Test TTS")->click();
  settle();
  EXPECT_TRUE(engines.record->spoken.contains("This is a test of text to speech."));

  // A pitch slider value of 15 is stored as 2.0.
  byName<QSlider>(speech, "Speech Pitch")->setValue(15);
  settle();
  EXPECT_DOUBLE_EQ(settings.generalSettings().ttsPitch, 2.0);
}

TEST_F(SettingsScreenTest, SpeechTabWithoutVoicesOrEngine) {
  struct Case {
    const char* name;
    bool engine;
    bool speechOn;
    const char* notice;
  };
  // Two cases: an engine with no voices while speech gets switched off, and an engine that cannot
  // be created while speech stays on. Each expects its own refusal notice.
  for (const Case& c : {Case{"no voices, speech off", true, false, "Please enable Text-to-Speech first"},
                        Case{"no engine", false, true, "Text-to-Speech is not supported on this device"}}) {
    SCOPED_TRACE(c.name);
    // A fresh factory and TTSService per case; failCreate makes creating the engine fail.
    FakeSpeechEngineFactory factory;
    if (!c.engine) factory.failCreate = QStringLiteral("no speech engine");
    TTSService service(settings, factory.function(), clock);
    // Speech is turned on before the screen opens, so its rows start shown.
    runTask(settings.updateGeneralSettings(settings.generalSettings().copyWith({.textToSpeech = true})));
    SettingsScreenServices services;
    services.settings = &settings;
    services.tts = &service;
    auto* screen = new SettingsScreen(services, {}, std::nullopt, clock);
    navigator.push(screen);
    auto* speech = tab<TTSSettingsTab>(screen, 2);
    settle();
    // Voice loading has finished with nothing to list, so the Voice row stays hidden.
    EXPECT_FALSE(speech->isLoadingVoices());
    EXPECT_TRUE(shown(speech, "Speech Rate"));
    EXPECT_TRUE(shown(speech, "Test TTS"));
    EXPECT_FALSE(shown(speech, "Voice"));
    if (!c.speechOn) {
      byName<Switch>(speech, "Enable Text-to-Speech")->click();
      settle();
      // The switch hides the button; the refusal is still the tab's when it runs.
    }
    runTask(speech->_testTTS());
    EXPECT_EQ(navigator.currentNotice(), QString::fromUtf8(c.notice));
    // The screen is popped and settled so the next case starts from a fresh screen.
    navigator.pop();
    settle();
  }
}

}  // namespace
}  // namespace tavrello::testing
