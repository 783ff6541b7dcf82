// Deleting the account from the settings screen against the real server.
#include "server_fixture.h"

#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/services/tts_service.h"
#include "core/util/env_file.h"
#include "fake_device_info.h"
#include "fake_speech_engine.h"
#include "memory_preferences.h"
#include "memory_secret_store.h"
#include "platform/key_value_store.h"
#include "platform/start_on_login.h"
#include "run_task.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/settings/settings_screen.h"
#include "virtual_clock.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

namespace tavrello::server::test {
namespace {

using tavrello::testing::runTask;

// Spins the Qt event loop, waiting up to 20 ms per turn for new events, until the condition holds
// or the deadline passes. The final call to done() checks again, so a condition that became true
// on the last turn still counts. It returns whether the condition holds at the end. The default
// limit is 10 seconds.
bool pumpUntil(const std::function<bool()>& done, int limitMs = 10'000) {
  QDeadlineTimer deadline(limitMs);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return done();
}

// Start-on-login stub. check and update return a default CommandResult and updateCommand returns
// an empty string, so the settings service can initialise without touching the system entry.
class NoStartOnLogin final : public tavrello::StartOnLogin {
 public:
  QCoro::Task<CommandResult> check() override { co_return CommandResult{}; }
  QString updateCommand(bool) const override { return QString(); }
  QCoro::Task<CommandResult> update(bool) override { co_return CommandResult{}; }
};

// The pushbutton of the open modal dialog with this text.
QPushButton* dialogButton(const QString& text) {
  // Only the active modal widget is searched, so a button with the same text on the screen
  // underneath cannot match. Returns nullptr when no modal is open or no button's text matches
  // exactly.
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return nullptr;
  for (auto* b : modal->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Real ApiService and HistoryService talk to the test server, while preferences, secrets and
// settings stay in memory. A SettingsScreen sits above a home label on a shown navigator, and its
// logout callback stands in for the shell.
class AccountDeletionAgainstServer : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    const QString base = QStringLiteral("127.0.0.1:%1").arg(port());
    env.loadFromText(QStringLiteral("API_BASE_URL=http://%1/api\nWEB_BASE_URL=http://%1\nWS_URL=ws://%1\n").arg(base));
    // These are built only once the env holds the server's URLs. TearDown resets them before the
    // server fixture's own TearDown.
    api = std::make_unique<tavrello::ApiService>(config, preferences, device, clock);
    history = std::make_unique<tavrello::HistoryService>(preferences, *api, config);
    // runTask drives each coroutine to completion, so settings are loaded before the account is
    // created and its values are stored.
    runTask(settings.init());
    // Alice's server token goes into the secret store, and her id and name go into plain
    // preferences. The tests later check exactly these keys.
    alice = createAccount("alice");
    secrets->values[QString::fromLatin1(tavrello::prefkeys::kAuthToken)] = QString::fromStdString(alice.token);
    store->setString(QString::fromLatin1(tavrello::prefkeys::kUserId), QString::number(alice.id));
    store->setString(QString::fromLatin1(tavrello::prefkeys::kUsername), QStringLiteral("alice"));
    // confirmCall is switched on so a reset is visible: the success test expects it false
    // afterwards, and the failure test expects it still true.
    runTask(settings.updateGeneralSettings(settings.generalSettings().copyWith({.confirmCall = true})));

    navigator.resize(420, 820);
    navigator.show();
    // Attached so code that reaches the navigator through the global key finds this one. TearDown
    // detaches it first.
    tavrello::navigatorKey.attach(&navigator);
    auto* home = new QLabel(QStringLiteral("home"));
    navigator.replaceRoot(home);
    tavrello::SettingsScreenServices services;
    services.settings = &settings;
    services.tts = &tts;
    // Each deletion step is a lambda over fixture members, so the screen drives the real API call
    // and the real preference, history and settings services.
    services.deletion.deleteAccount = [this]() { return api->deleteAccount(); };
    services.deletion.clearPreferences = [this]() { return preferences.clear(); };
    services.deletion.clearHistory = [this]() { return history->clearHistory(); };
    services.deletion.resetSettings = [this]() { return settings.resetSettings(); };
    // What the shell's logout does to the screens: the login screen becomes the only route.
    screen = new tavrello::SettingsScreen(services, [this]() {
      // Counts logout calls. The label's object name is what the success test checks as the only
      // remaining route.
      ++logouts;
      auto* login = new QLabel(QStringLiteral("login"));
      login->setObjectName(QStringLiteral("loginScreen"));
      navigator.replaceRoot(login);
    });
    navigator.push(screen);
  }
  // history holds a reference to *api, so it is destroyed first. Both go before the server fixture
  // tears down.
  void TearDown() override {
    tavrello::navigatorKey.detach(&navigator);
    history.reset();
    api.reset();
    ServerTest::TearDown();
  }

  // Prefix match, because the notice carries the error text after the colon.
  bool failedNoticeShown() { return navigator.currentNotice().startsWith(QStringLiteral("Failed to delete account: ")); }

  // Presses the delete entry and answers the question with "Delete Account".
  void deleteFromTheScreen() {
    // Tab 0 is the General tab, which holds the delete button.
    auto* general = qobject_cast<tavrello::GeneralSettingsTab*>(screen->tabContent(0));
    ASSERT_NE(general, nullptr);
    general->deleteButton()->click();
    // The confirmation opens as a modal dialog, and the loop is pumped until its button exists.
    ASSERT_TRUE(pumpUntil([] { return dialogButton(QStringLiteral("Delete Account")) != nullptr; }));
    dialogButton(QStringLiteral("Delete Account"))->click();
    // Escape on the progress dialog does nothing. Against a stopped server the request can fail,
    // and the dialog close, before the loop turns here: the failure notice then stands for it.
    ASSERT_TRUE(pumpUntil([&] { return general->progressDialog() != nullptr || failedNoticeShown(); }, 10'000));
    // If the failure has already closed the progress dialog, there is nothing to send Escape to.
    if (!general->progressDialog()) return;
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(general->progressDialog(), &escape);
    // Escape must not dismiss the dialog. Either it is still visible, or it is already gone
    // because the request finished.
    EXPECT_TRUE(general->progressDialog() == nullptr || general->progressDialog()->isVisible());
  }

  tavrello::testing::VirtualClock clock;
  tavrello::EnvFile env;
  tavrello::ConfigService config{env};
  // Shared with the preferences and settings services, so the tests can inspect what remains after
  // deletion.
  std::shared_ptr<tavrello::MemoryKeyValueStore> store = std::make_shared<tavrello::MemoryKeyValueStore>();
  std::shared_ptr<tavrello::testing::MemorySecretStore> secrets =
      std::make_shared<tavrello::testing::MemorySecretStore>();
  // Preferences are split between the plain store and the secret store; the token key is looked
  // for only in secrets.
  tavrello::PreferencesService preferences = tavrello::testing::preferencesOver(store, secrets, config);
  // The loader coroutine always yields the same store, so a reload or reset reads and writes what
  // the test inspects.
  tavrello::SettingsService settings{
      [s = store]() -> QCoro::Task<std::shared_ptr<tavrello::KeyValueStore>> { co_return s; },
      std::make_shared<NoStartOnLogin>()};
  tavrello::testing::FakeSpeechEngineFactory engines;
  tavrello::TTSService tts{settings, engines.function(), clock};
  tavrello::testing::FakeDeviceInfo device;
  std::unique_ptr<tavrello::ApiService> api;
  std::unique_ptr<tavrello::HistoryService> history;
  tavrello::Navigator navigator;
  tavrello::SettingsScreen* screen = nullptr;
  Account alice;
  // Incremented only by the logout callback; the success test expects exactly 1 and the failure
  // test 0.
  int logouts = 0;
};

// A successful deletion logs out once and leaves the login screen as the single route. The server
// then answers 401 to Alice's token and 404 to her name, and her local keys, token and confirmCall
// setting are gone.
TEST_F(AccountDeletionAgainstServer, DeletedOnTheServerAndNothingLeftHere) {
  deleteFromTheScreen();
  ASSERT_TRUE(pumpUntil([&] { return logouts == 1; }));
  EXPECT_EQ(navigator.currentRoute()->objectName(), "loginScreen");
  EXPECT_EQ(navigator.routeCount(), 1);
  EXPECT_EQ(navigator.currentNotice(), "Your account has been deleted");
  // Gone on the server: her token no longer opens anything and her name is unknown.
  EXPECT_EQ(get("/api/call-history/history", alice.token).status, 401);
  EXPECT_EQ(post("/api/users/connect", {{"username", "alice"}}).status, 404);
  // And nothing of it stays on this computer.
  for (const QString& key : store->keys()) {
    // Every stored key is checked, rather than a lookup by key, so neither key may survive with
    // any value.
    EXPECT_NE(key, QString::fromLatin1(tavrello::prefkeys::kUsername));
    EXPECT_NE(key, QString::fromLatin1(tavrello::prefkeys::kUserId));
  }
  EXPECT_FALSE(secrets->values.contains(QString::fromLatin1(tavrello::prefkeys::kAuthToken)));
  EXPECT_FALSE(settings.generalSettings().confirmCall);
}

TEST_F(AccountDeletionAgainstServer, ServerStoppedKeepsTheAccount) {
  // Stopping the server before the request makes the deletion call fail.
  server_->stop();
  deleteFromTheScreen();
  // The 30-second limit leaves room for the failed request to be reported; on timeout the current
  // notice is printed.
  ASSERT_TRUE(pumpUntil([&] { return navigator.currentNotice().startsWith("Failed to delete account: "); }, 30'000))
      << navigator.currentNotice().toStdString();
  auto* general = qobject_cast<tavrello::GeneralSettingsTab*>(screen->tabContent(0));
  // After the failure the progress dialog is closed and nothing is cleared: no logout, and the
  // name, token and confirmCall setting remain.
  EXPECT_EQ(general->progressDialog(), nullptr);
  EXPECT_EQ(navigator.currentRoute(), screen);  // still on the settings screen
  EXPECT_EQ(logouts, 0);
  EXPECT_EQ(store->getString(QString::fromLatin1(tavrello::prefkeys::kUsername)), QStringLiteral("alice"));
  EXPECT_TRUE(secrets->values.contains(QString::fromLatin1(tavrello::prefkeys::kAuthToken)));
  EXPECT_TRUE(settings.generalSettings().confirmCall);
}

}  // namespace
}  // namespace tavrello::server::test
