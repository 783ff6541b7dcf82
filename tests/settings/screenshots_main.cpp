// Renders the settings, about and demo screens into PNG files for the documentation:
//   settings_screenshots <output folder>
#include "fake_device_info.h"
#include "fake_speech_engine.h"
#include "platform/key_value_store.h"
#include "platform/start_on_login.h"
#include "run_task.h"
#include "core/services/settings_service.h"
#include "core/services/tts_service.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/about/about_screen.h"
#include "ui/screens/demo/demo_chat_screen.h"
#include "ui/screens/settings/bundled_fonts.h"
#include "ui/screens/settings/color_picker.h"
#include "ui/screens/settings/settings_screen.h"
#include "ui/theme.h"
#include "virtual_clock.h"

#include <QApplication>
#include "ui/widgets/switch.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QVBoxLayout>
#include <QTabWidget>

using namespace tavrello;

namespace {
class NoStartOnLogin final : public StartOnLogin {
 public:
  QCoro::Task<CommandResult> check() override { co_return CommandResult{}; }
  QString updateCommand(bool) const override { return QString(); }
  QCoro::Task<CommandResult> update(bool) override { co_return CommandResult{}; }
};

// Runs the event loop five times so posted layout and repaint events are handled before a widget
// is grabbed.
void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Output goes to the folder given as the first argument, or to the current directory.
  const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
  theme::captureSystemPalette();
  testing::VirtualClock clock;
  auto store = std::make_shared<MemoryKeyValueStore>();
  // Settings live in an in-memory store, so the renders start from default settings and nothing is
  // written to disk.
  SettingsService settings([store]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return store; },
                           std::make_shared<NoStartOnLogin>());
  testing::FakeSpeechEngineFactory engines;
  // Two fake voices give the TTS tab's voice row something to show.
  engines.record->voices = {testing::FakeSpeechEngine::voice("kal"), testing::FakeSpeechEngine::voice("awb")};
  TTSService tts(settings, engines.function(), clock);
  settings.setSpeechListener(&tts);
  testing::runTask(settings.init());
  // Speech is turned on before the screens are built so the TTS sliders and the voice row appear
  // in the TTS tab shot.
  testing::runTask(settings.updateGeneralSettings(settings.generalSettings().copyWith({.textToSpeech = true})));
  // As the shell does: the stored theme applies to the whole application.
  theme::apply(settings.generalSettings().themeMode);

  Navigator navigator;
  navigator.resize(420, 860);
  navigator.show();
  navigator.replaceRoot(new QWidget());
  // Each save settles first, then grabs the widget and writes a PNG under the given name in the
  // output folder.
  auto save = [&](QWidget* w, const QString& name) {
    settle();
    w->grab().save(out.filePath(name));
  };

  SettingsScreenServices services;
  services.settings = &settings;
  services.tts = &tts;
  auto* screen = new SettingsScreen(services, []() {}, std::nullopt, clock);
  navigator.push(screen);
  const char* names[] = {"settings-general.png", "settings-chat.png", "settings-tts.png", "settings-presets.png"};
  // Tab indices 0 to 3 match the four file names in order.
  for (int i = 0; i < 4; ++i) {
    screen->tabs()->setCurrentIndex(i);
    save(&navigator, QString::fromLatin1(names[i]));
  }
  screen->tabs()->setCurrentIndex(1);
  settle();
  auto* chat = screen->tabContent(1);
  ColorPicker* picker = nullptr;
  // The picker is found by its accessible name among the chat tab's colour pickers.
  for (auto* p : chat->findChildren<ColorPicker*>()) {
    if (p->accessibleName() == "Outgoing Text Color") picker = p;
  }
  picker->click();
  settle();
  save(picker->dialog(), QStringLiteral("settings-color-picker.png"));
  // The dialog is rejected so no colour change carries over into the bold shot.
  picker->dialog()->reject();
  for (auto* box : chat->findChildren<Switch*>()) {
    // Clicking the Bold switch brings up the bold layout of the rows, with the "Boldness" size
    // title and the outline switch hidden.
    if (box->accessibleName() == "Bold Text") box->click();
  }
  save(&navigator, QStringLiteral("settings-chat-bold.png"));
  navigator.pop();

  // Opened on "TTS" from a conversation: "General" first, then the pages slide; caught half-way.
  auto* sliding = new SettingsScreen(services, {}, 2, clock);
  navigator.push(sliding);
  settle();
  clock.advance(std::chrono::milliseconds(SettingsScreen::kSlideMs / 2));
  save(&navigator, QStringLiteral("settings-tab-slide.png"));
  clock.advance(std::chrono::milliseconds(SettingsScreen::kSlideMs));
  navigator.pop();

  // Every chat font family, regular and bold.
  {
    // The bundled fonts must be loaded before QFont can find them by name; each family gets one
    // regular and one bold line.
    loadBundledFonts();
    QWidget sheet;
    auto* column = new QVBoxLayout(&sheet);
    for (const BundledFamily& f : bundledFamilies()) {
      for (bool bold : {false, true}) {
        auto* label = new QLabel(f.family + (bold ? QStringLiteral(" Bold") : QString()) +
                                     QStringLiteral(" — Fast. Furious. Secure. 0123"),
                                 &sheet);
        QFont font(f.name, 15);
        font.setBold(bold);
        label->setFont(font);
        column->addWidget(label);
      }
    }
    sheet.setAutoFillBackground(true);
    sheet.adjustSize();
    sheet.show();
    save(&sheet, QStringLiteral("settings-fonts.png"));
  }

  testing::FakeDeviceInfo device;
  // The URL opener always reports success, so no browser is launched.
  auto* about = new AboutScreen([](const QUrl&) { return true; }, clock, &device);
  navigator.push(about);
  save(&navigator, QStringLiteral("about.png"));
  navigator.pop();

  // Speech is turned off for the demo, so the invite follows the speech-off timing of 15550 ms.
  testing::runTask(settings.updateGeneralSettings(settings.generalSettings().copyWith({.textToSpeech = false})));
  DemoChatScreen::Services demoServices;
  demoServices.settings = &settings;
  demoServices.tts = &tts;
  demoServices.logRemote = [](const QString&) {};
  demoServices.username = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
  demoServices.callLinkBase = QStringLiteral("https://tavrello.app/call/");
  auto* demo = new DemoChatScreen(demoServices, clock);
  navigator.push(demo);
  settle();
  // At 11500 ms the intro is still running, which gives a mid-script shot.
  clock.advance(std::chrono::milliseconds(11500));
  save(&navigator, QStringLiteral("demo-mid-script.png"));
  demo->script()._handleTypingStart();
  clock.advance(std::chrono::milliseconds(30000));
  // At 41500 ms the intro, which ends at 40050, is over, so this word counts; the invite shows
  // 4000 + 15550 ms later, when the second demo shot is taken.
  demo->script()._handleUserInput();
  clock.advance(std::chrono::milliseconds(4000 + 15550));
  save(&navigator, QStringLiteral("demo-invite.png"));
  navigator.pop();
  settle();
  return 0;
}
