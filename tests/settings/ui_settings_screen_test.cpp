#include "settings_ui_fixture.h"
#include "ui/screens/chat/chat_preview.h"
#include "core/settings/settings_choices.h"
#include "core/shell/navigator_handle.h"
#include "core/util/async.h"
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
#include <QToolButton>

namespace tavrello::testing {
namespace {

class SettingsScreenTest : public SettingsUiFixture {
 protected:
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
    screen->tabs()->setCurrentIndex(index);
    settle();
    return qobject_cast<Tab*>(screen->tabContent(index));
  }
};

// Every font choice resolves to its own family by its exact name, never to a fallback or a
// sibling ("Montserrat Thin"), and bold words get the family's real bold face.
TEST(BundledFonts, EveryChoiceResolvesToItsOwnFamily) {
  loadBundledFonts();
  const QList<BundledFamily> families = bundledFamilies();
  QStringList names;
  for (const BundledFamily& f : families) names << f.name;
  EXPECT_EQ(names, settings::fontFamilies());
  const QStringList expectedFamilies = {"Roboto",  "Open Sans",       "Montserrat",     "Lato",     "Poppins",
                                        "Playfair Display", "Source Code Pro", "Dancing Script", "Pacifico", "Comic Neue"};
  for (qsizetype i = 0; i < families.size(); ++i) {
    const BundledFamily& f = families[i];
    SCOPED_TRACE(f.name.toStdString());
    EXPECT_EQ(f.family, expectedFamilies.value(i));
    for (bool bold : {false, true}) {
      QFont font(f.name, 32);
      font.setBold(bold);
      const QFontInfo info(font);
      EXPECT_EQ(info.family(), f.family) << (bold ? "bold" : "regular");
      const QRawFont face = QRawFont::fromFont(font);
      ASSERT_TRUE(face.isValid());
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
  auto* screen = new SettingsScreen(services, {}, 2, clock);
  navigator.push(screen);
  EXPECT_EQ(screen->currentIndex(), 0);
  EXPECT_EQ(screen->tabs()->tabText(0), "General");
  settle();  // the first frame is drawn showing "General"
  EXPECT_EQ(screen->currentIndex(), 0);
  EXPECT_FALSE(screen->slideProgress());
  clock.advance(Milliseconds(0));
  settle();
  EXPECT_EQ(screen->currentIndex(), 2);
  EXPECT_EQ(screen->tabs()->tabText(2), "TTS");
  // The pages slide rather than jump: half-way there after half the time, gone at the end.
  clock.advance(Milliseconds(SettingsScreen::kSlideMs / 2));
  ASSERT_TRUE(screen->slideProgress());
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
    auto* plain = new SettingsScreen(services, {}, index, clock);
    navigator.push(plain);
    settle();
    clock.advance(Milliseconds(SettingsScreen::kSlideMs));
    EXPECT_EQ(plain->currentIndex(), 0);
    EXPECT_FALSE(plain->slideProgress());
  }
}

TEST_F(SettingsScreenTest, GeneralTabSavesEachChange) {
  auto* screen = open(std::nullopt, []() {});
  auto* general = tab<GeneralSettingsTab>(screen, 0);
  ASSERT_NE(general, nullptr);
  EXPECT_NE(general->deleteButton(), nullptr);
  byName<Switch>(general, "Confirm Call")->click();
  byName<QComboBox>(general, "Theme")->setCurrentIndex(2);
  byName<QComboBox>(general, "History Tap Action")->setCurrentIndex(2);
  settle();
  EXPECT_TRUE(settings.generalSettings().confirmCall);
  EXPECT_EQ(settings.generalSettings().themeMode, ThemeMode::dark);
  EXPECT_EQ(settings.generalSettings().historyTapAction, HistoryTapAction::askEachTime);
  reload();
  EXPECT_EQ(settings.generalSettings().themeMode, ThemeMode::dark);
}

TEST_F(SettingsScreenTest, ChatTabRowsFollowBoldAndOutline) {
  auto* chat = tab<ChatSettingsTab>(open(), 1);
  ASSERT_NE(chat, nullptr);
  ASSERT_TRUE(settings.chatSettings().isOutlined);
  ASSERT_FALSE(settings.chatSettings().isBold);
  EXPECT_TRUE(shown(chat, "Text Outline"));
  EXPECT_TRUE(shown(chat, "Outline Size"));
  EXPECT_TRUE(shown(chat, "Outline Color"));

  byName<Switch>(chat, "Bold Text")->click();
  settle();
  EXPECT_FALSE(shown(chat, "Text Outline"));
  EXPECT_FALSE(shown(chat, "Outline Color"));
  EXPECT_TRUE(shown(chat, "Boldness"));
  EXPECT_TRUE(settings.chatSettings().isBold);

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
  EXPECT_NE(pending.rgba(), before);
  byName<QPushButton>(outgoing->dialog(), "Cancel")->click();
  settle();
  EXPECT_EQ(settings.chatSettings().outgoingColor, before);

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

  presets->addField()->setText("  lol ");
  QTest::keyClick(presets->addField(), Qt::Key_Return);
  settle();
  EXPECT_EQ(words().first(), "lol");
  EXPECT_TRUE(presets->addField()->text().isEmpty());
  byName<QAbstractButton>(presets, "Add word")->click();  // empty field: nothing
  settle();
  EXPECT_EQ(words().size(), defaults.size() + 1);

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
  ASSERT_TRUE(presets->list()->model()->moveRows(QModelIndex(), 0, 1, QModelIndex(), 3));
  settle();
  EXPECT_EQ(words().mid(0, 3), (QStringList{before[1], before[2], before[0]}));
  EXPECT_EQ(presets->list()->count(), before.size());

  while (!words().isEmpty()) {
    const int count = presets->list()->count();
    byName<QAbstractButton>(presets->list(), "Remove word")->click();
    settle();
    ASSERT_EQ(presets->list()->count(), count - 1);
  }
  reload();
  EXPECT_TRUE(words().isEmpty());  // stored as an empty list, not the defaults
}

// The row buttons are out of a screen reader's sight: the same is done with keys on the list.
TEST_F(SettingsScreenTest, PresetWordsEditMoveAndRemoveFromTheKeyboard) {
  auto* presets = tab<PresetWordsTab>(open(), 3);
  ASSERT_NE(presets, nullptr);
  auto words = [&]() { return settings.presetWordsSettings().presetWords; };
  const QStringList w = words();
  ASSERT_GE(w.size(), 4);
  QListWidget* list = presets->list();
  list->setFocus();
  list->setCurrentRow(1);
  const auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QTest::keyClick(list, k, m);
    settle();
  };
  key(Qt::Key_Down, Qt::ControlModifier);
  EXPECT_EQ(words().mid(0, 3), (QStringList{w[0], w[2], w[1]}));
  EXPECT_EQ(list->currentRow(), 2) << "the moved word stays current";
  key(Qt::Key_Up, Qt::ControlModifier);
  key(Qt::Key_Up, Qt::ControlModifier);
  EXPECT_EQ(words().mid(0, 3), (QStringList{w[1], w[0], w[2]}));
  key(Qt::Key_Up, Qt::ControlModifier);  // already first: nothing
  EXPECT_EQ(words().first(), w[1]);
  key(Qt::Key_Delete);
  EXPECT_EQ(words().mid(0, 2), (QStringList{w[0], w[2]}));
  EXPECT_EQ(list->currentRow(), 0);
  for (Qt::Key edit : {Qt::Key_F2, Qt::Key_Return}) {
    key(edit);
    ASSERT_NE(presets->editDialog(), nullptr);
    EXPECT_EQ(byName<QLineEdit>(presets->editDialog(), "Word")->text(), w[0]);
    presets->editDialog()->reject();
    settle();
  }
}

// Every tab keeps its own copy of the records it shows, and two settings screens can be open at once
// (one under a conversation). A change made in one place is never undone by a later change made
// through a copy taken before it.
TEST_F(SettingsScreenTest, ChangesMadeInDifferentTabsAreAllKept) {
  enum Tab { general = 0, chat = 1, speech = 2, presets = 3 };
  struct Change {
    const char* name;
    Tab tab;
    std::function<void(QWidget*)> make;
    std::function<bool(const SettingsService&)> kept;
  };
  const Change theme{"light theme", general, [](QWidget* t) { byName<QComboBox>(t, "Theme")->setCurrentIndex(1); },
                     [](const SettingsService& s) { return s.generalSettings().themeMode == ThemeMode::light; }};
  const Change silent{"silent mode", general, [](QWidget* t) { byName<Switch>(t, "Silent Mode")->click(); },
                      [](const SettingsService& s) { return s.generalSettings().silentMode; }};
  const Change autostart{"start on login", general,
                            [](QWidget* t) { byName<Switch>(t, "Start on Login")->click(); },
                            [](const SettingsService& s) { return s.generalSettings().startOnStartup; }};
  const Change speechOn{"speech on", speech,
                        [](QWidget* t) { byName<Switch>(t, "Enable Text-to-Speech")->click(); },
                        [](const SettingsService& s) { return s.generalSettings().textToSpeech; }};
  const Change rate{"speech rate", speech, [](QWidget* t) { byName<QSlider>(t, "Speech Rate")->setValue(1); },
                    [](const SettingsService& s) { return s.generalSettings().ttsRate == settings::stepToRate(1); }};
  const Change pitch{"speech pitch", speech, [](QWidget* t) { byName<QSlider>(t, "Speech Pitch")->setValue(0); },
                     [](const SettingsService& s) { return s.generalSettings().ttsPitch == settings::stepToPitch(0); }};
  const Change autoSend{"auto-send off", chat, [](QWidget* t) { byName<QComboBox>(t, "Auto-send Delay")->setCurrentIndex(0); },
                        [](const SettingsService& s) { return s.generalSettings().autoSendDelay == 0; }};
  const Change fontSize{"font size 16", chat, [](QWidget* t) { byName<QComboBox>(t, "Font Size")->setCurrentIndex(0); },
                        [](const SettingsService& s) { return s.chatSettings().fontSize == 16.0; }};
  const Change bold{"bold", chat, [](QWidget* t) { byName<Switch>(t, "Bold Text")->click(); },
                    [](const SettingsService& s) { return s.chatSettings().isBold; }};
  const Change addYolo{"add yolo", presets,
                       [](QWidget* t) {
                         auto* tab = qobject_cast<PresetWordsTab*>(t);
                         tab->addField()->setText("yolo");
                         tab->_addWord();
                       },
                       [](const SettingsService& s) { return s.presetWordsSettings().presetWords.value(0) == "yolo"; }};
  // The row the second screen shows for "omg".
  const Change removeOmg{"remove omg", presets,
                         [](QWidget* t) {
                           auto* tab = qobject_cast<PresetWordsTab*>(t);
                           tab->_removeWord(static_cast<int>(tab->settings().presetWords.indexOf("omg")));
                         },
                         [](const SettingsService& s) {
                           const QStringList& words = s.presetWordsSettings().presetWords;
                           return !words.contains("omg") && words.contains("lol");
                         }};
  // (first change, screen it is made on), (second change, screen): screen 1 is a second settings screen.
  const struct {
    Change first;
    int firstScreen;
    Change second;
    int secondScreen;
  } table[] = {
      {theme, 0, speechOn, 0},      {speechOn, 0, silent, 0}, {rate, 0, autoSend, 0},  {autoSend, 0, pitch, 0},
      {autostart, 0, rate, 0},   {fontSize, 0, addYolo, 0}, {fontSize, 0, bold, 1},  {addYolo, 0, removeOmg, 1},
      {silent, 1, theme, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.first.name) + " then " + row.second.name);
    runTask(settings.resetSettings());
    startOnLogin->present = false;
    startOnLogin->updates.clear();
    ASSERT_TRUE(settings.presetWordsSettings().presetWords.contains("omg"));
    // Both screens with every tab shown once, so that each tab holds its copy before any change.
    SettingsScreen* screens[] = {open(), open()};
    for (SettingsScreen* screen : screens) {
      for (int index = 3; index >= 0; --index) screen->tabs()->setCurrentIndex(index);
    }
    settle();
    row.first.make(screens[row.firstScreen]->tabContent(row.first.tab));
    settle();
    row.second.make(screens[row.secondScreen]->tabContent(row.second.tab));
    settle();
    for (SettingsScreen* screen : screens) navigator.removeRoute(screen);
    settle();
    reload();
    EXPECT_TRUE(row.first.kept(settings));
    EXPECT_TRUE(row.second.kept(settings));
    // A stale copy of "start on login" would run the entry's command again.
    const bool switchedOn = row.first.name == autostart.name;
    ASSERT_EQ(startOnLogin->updates.size(), switchedOn ? 1 : 0);
    if (switchedOn) EXPECT_TRUE(startOnLogin->updates.at(0));
  }
}

// The settings screen goes while the account is being deleted (the deletion waits on the network):
// the deletion finishes without touching the tab, the progress goes with the tab, and the outcome
// still reaches the user.
TEST_F(SettingsScreenTest, TheScreenClosingDuringDeletionLeavesNothingBehind) {
  navigatorKey.attach(&navigator);
  navigator.replaceRoot(new QLabel("home"));
  Completion<> server;
  QStringList steps;
  const auto step = [&steps](const char* name) {
    return [&steps, name]() -> QCoro::Task<void> {
      steps << name;
      co_return;
    };
  };
  SettingsScreenServices services;
  services.settings = &settings;
  services.tts = &tts;
  services.deletion.deleteAccount = [&steps, server]() -> QCoro::Task<void> {
    steps << "deleteAccount";
    co_await server;
  };
  services.deletion.clearPreferences = step("clearPreferences");
  services.deletion.clearHistory = step("clearHistory");
  services.deletion.resetSettings = step("resetSettings");
  int logouts = 0;
  auto* screen = new SettingsScreen(services, [&logouts]() { ++logouts; }, std::nullopt, clock);
  navigator.push(screen);
  settle();
  auto* general = tab<GeneralSettingsTab>(screen, 0);
  general->deleteButton()->click();
  settle();
  QWidget* question = QApplication::activeModalWidget();
  ASSERT_NE(question, nullptr);
  byName<QPushButton>(question, "Delete Account")->click();
  settle();
  ASSERT_NE(general->progressDialog(), nullptr);
  ASSERT_EQ(steps, QStringList{"deleteAccount"});

  navigator.removeRoute(screen);
  settle();
  server.complete();
  settle();
  EXPECT_EQ(steps, (QStringList{"deleteAccount", "clearPreferences", "clearHistory", "resetSettings"}));
  EXPECT_EQ(logouts, 1);
  EXPECT_EQ(navigator.currentNotice(), "Your account has been deleted");
  for (QWidget* top : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(top->isVisible() && top->accessibleName() == "Deleting account...");
  }
  navigatorKey.detach(&navigator);
}

TEST_F(SettingsScreenTest, SpeechTabRowsVoiceAndTest) {
  engines.record->voices = {FakeSpeechEngine::voice("kal"), FakeSpeechEngine::voice("awb")};
  auto* screen = open();
  auto* speech = tab<TTSSettingsTab>(screen, 2);
  ASSERT_NE(speech, nullptr);
  settle();
  EXPECT_FALSE(shown(speech, "Speech Rate"));
  EXPECT_FALSE(shown(speech, "Voice"));
  EXPECT_FALSE(shown(speech, "Test TTS"));

  byName<Switch>(speech, "Enable Text-to-Speech")->click();
  settle();
  EXPECT_TRUE(settings.generalSettings().textToSpeech);
  EXPECT_TRUE(shown(speech, "Speech Rate"));
  EXPECT_TRUE(shown(speech, "Speech Pitch"));
  ASSERT_TRUE(shown(speech, "Voice"));
  // The speech service's first run chose and stored this voice while the tab was open; turning
  // speech on in the tab keeps it (the tab's older copy, without a voice, must not be written back).
  EXPECT_EQ(speech->voiceDropDown()->currentText(), "kal");
  EXPECT_EQ(settings.generalSettings().ttsVoice, "kal");

  byName<QPushButton>(speech, "Test TTS")->click();
  settle();
  EXPECT_TRUE(engines.record->spoken.contains("This is a test of text to speech."));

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
  for (const Case& c : {Case{"no voices, speech off", true, false, "Please enable Text-to-Speech first"},
                        Case{"no engine", false, true, "Text-to-Speech is not supported on this device"}}) {
    SCOPED_TRACE(c.name);
    FakeSpeechEngineFactory factory;
    if (!c.engine) factory.failCreate = QStringLiteral("no speech engine");
    TTSService service(settings, factory.function(), clock);
    runTask(settings.updateGeneralSettings(settings.generalSettings().copyWith({.textToSpeech = true})));
    SettingsScreenServices services;
    services.settings = &settings;
    services.tts = &service;
    auto* screen = new SettingsScreen(services, {}, std::nullopt, clock);
    navigator.push(screen);
    auto* speech = tab<TTSSettingsTab>(screen, 2);
    settle();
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
    navigator.pop();
    settle();
  }
}

}  // namespace
}  // namespace tavrello::testing
