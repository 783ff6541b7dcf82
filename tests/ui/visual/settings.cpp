// The settings screen's four tabs and the about screen.
#include "shooter.h"

#include "fake_device_info.h"
#include "fake_speech_engine.h"
#include "platform/key_value_store.h"
#include "platform/start_on_login.h"
#include "run_task.h"
#include "core/services/settings_service.h"
#include "core/services/tts_service.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/about/about_screen.h"
#include "ui/screens/settings/settings_screen.h"
#include "virtual_clock.h"

#include <QTabWidget>

namespace tavrello::visual {

namespace {
// A start-on-login stub for building SettingsService here: check and update finish at once with a
// default CommandResult, and the command text is empty.
class NoStartOnLogin final : public StartOnLogin {
 public:
  QCoro::Task<CommandResult> check() override { co_return CommandResult{}; }
  QString updateCommand(bool) const override { return QString(); }
  QCoro::Task<CommandResult> update(bool) override { co_return CommandResult{}; }
};
}  // namespace

void shootSettings(Shooter& shooter) {
  testing::VirtualClock clock;
  auto store = std::make_shared<MemoryKeyValueStore>();
  // The factory hands back the same in-memory store on every call, so every read and write in this
  // run shares one store and nothing outlives the function.
  SettingsService settings([store]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return store; },
                           std::make_shared<NoStartOnLogin>());
  testing::FakeSpeechEngineFactory engines;
  // The fake engine gets two voices, which the speech service can then offer.
  engines.record->voices = {testing::FakeSpeechEngine::voice("kal"), testing::FakeSpeechEngine::voice("awb")};
  TTSService tts(settings, engines.function(), clock);
  // The speech service is attached as listener before init runs, so it is in place for whatever
  // init reports.
  settings.setSpeechListener(&tts);
  // runTask drives init to the end, so the settings are loaded before generalSettings() is read
  // and changed below.
  testing::runTask(settings.init());
  GeneralSettings::Changes changes;
  changes.textToSpeech = true;
  // The theme follows the run: a dark run draws the dark theme, any other run draws the light one.
  changes.themeMode = shooter.dark() ? ThemeMode::dark : ThemeMode::light;
  const GeneralSettings general = settings.generalSettings().copyWith(changes);
  testing::runTask(settings.updateGeneralSettings(general));

  Navigator navigator;
  navigator.resize(kWidth, kHeight);
  navigator.show();
  // The settings screen is pushed over a plain root, so after it is removed the about screen also
  // lands on that root.
  navigator.replaceRoot(new QWidget());
  SettingsScreenServices services;
  services.settings = &settings;
  services.tts = &tts;
  auto* screen = new SettingsScreen(services, []() {}, std::nullopt, clock);
  navigator.push(screen);
  const char* names[] = {"settings-general", "settings-chat", "settings-tts", "settings-presets"};
  for (int i = 0; i < 4; ++i) {
    screen->tabs()->setCurrentIndex(i);
    // Lets the tab switch and its layout finish without moving any clock before the picture.
    settle();
    shooter.take(navigator, QString::fromLatin1(names[i]));
  }
  navigator.removeRoute(screen);

  testing::FakeDeviceInfo device;
  // The URL opener reports success without opening anything, and the device info is a fake.
  navigator.push(new AboutScreen([](const QUrl&) { return true; }, clock, &device));
  shooter.take(navigator, QStringLiteral("about"));
}

}  // namespace tavrello::visual
