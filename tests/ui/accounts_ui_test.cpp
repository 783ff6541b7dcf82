// The account screens driven as a user would, against the real backend on loopback.
#include "server_fixture.h"

#include "core/accounts/registration_flow.h"
#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "core/services/websocket_service.h"
#include "core/util/env_file.h"
#include "fake_device_info.h"
#include "memory_preferences.h"
#include "memory_secret_store.h"
#include "platform/key_value_store.h"
#include "run_task.h"
#include "ui/main/tavrello_app.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/accounts/login_screen.h"
#include "ui/screens/accounts/registration_screen.h"
#include "ui/screens/accounts/validation_code_screen.h"
#include "ui/screens/home/home_dialogs.h"
#include "ui/screens/home/home_screen.h"
#include "ui/widgets/dialog.h"
#include "virtual_clock.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace tavrello::server::test {
namespace {

using tavrello::testing::runTask;

// Processes Qt events (deletions included) until the condition holds, at most for the limit.
bool pumpUntil(const std::function<bool()>& done, int limitMs = 10'000) {
  QDeadlineTimer deadline(limitMs);
  // Each round processes events for up to 20 ms and then sends deferred deletions, so widgets
  // closed with deleteLater are really gone before the next check.
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The condition is tested once more after the loop, so one that became true during the final
  // round still counts as success.
  return done();
}

// A path of nullopt makes pickImage report that nothing was picked.
class PickedFile : public tavrello::FilePicker {
 public:
  QCoro::Task<std::optional<QString>> pickImage() override { co_return path; }
  std::optional<QString> path;
};

// The open dialog, if any.
tavrello::Dialog* openDialog() {
  // Returns the first visible Dialog among the top-level windows, so the helpers expect at most
  // one open at a time.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<tavrello::Dialog*>(w); dialog && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// Waits for a dialog titled `title` and presses its button (or row) named `label`.
void answerDialog(const QString& title, const QString& label) {
  // An ASSERT inside a void helper only leaves this helper; the calling test keeps running after a
  // failure here.
  ASSERT_TRUE(pumpUntil([&] { return openDialog() && openDialog()->windowTitle() == title; })) << title.toStdString();
  for (auto* button : openDialog()->findChildren<QPushButton*>()) {
    // Matching uses the accessible name rather than the visible text, so rows of a dialog match
    // the same way plain buttons do.
    if (button->accessibleName() == label) {
      button->click();
      return;
    }
  }
  FAIL() << "no button " << label.toStdString() << " in " << title.toStdString();
}

void type(QWidget* root, const char* field, const QString& text) {
  auto* edit = root->findChild<QLineEdit*>(QString::fromLatin1(field));
  ASSERT_NE(edit, nullptr) << field;
  // The field is cleared first so the typed text replaces its content instead of being appended to
  // it.
  edit->clear();
  QTest::keyClicks(edit, text);
}

void click(QWidget* root, const char* name) {
  auto* button = root->findChild<QPushButton*>(QString::fromLatin1(name));
  ASSERT_NE(button, nullptr) << name;
  // A disabled button fails the test here rather than being clicked with no effect.
  ASSERT_TRUE(button->isEnabled()) << name;
  button->click();
}

class AccountScreensTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    const QString base = QStringLiteral("127.0.0.1:%1").arg(port());
    // The API, web and WebSocket URLs all point at the fixture server's loopback port.
    env.loadFromText(QStringLiteral("API_BASE_URL=http://%1/api\nWEB_BASE_URL=http://%1\nWS_URL=ws://%1\n").arg(base));
    // Preferences are initialized before the services built on them, and WebSocket start-up is
    // awaited so signaling is ready when a test begins.
    runTask(preferences.init());
    api = std::make_unique<tavrello::ApiService>(config, preferences, device, clock);
    ws = std::make_unique<tavrello::WebSocketService>(config, preferences, bus, clock);
    history = std::make_unique<tavrello::HistoryService>(preferences, *api, config);
    runTask(ws->whenInitialized());
  }
  void TearDown() override {
    // The app goes first. A 50 ms pump whose condition is never true then flushes its deferred
    // deletions and pending callbacks while the services still exist. The services are released
    // afterwards, with history before the api it was built over.
    app.reset();
    pumpUntil([] { return false; }, 50);
    ws.reset();
    history.reset();
    api.reset();
    ServerTest::TearDown();
  }

  tavrello::ShellServices shell() {
    tavrello::ShellServices s;
    s.initDeepLinks = []() -> QCoro::Task<void> { co_return; };
    s.createSoundService = [] {};
    s.initSettings = []() -> QCoro::Task<void> { co_return; };
    // The remembered user lives in the `remembered` member rather than in storage, so tests read
    // and check it directly.
    s.rememberedUser = [this] { return remembered; };
    s.setLastLoggedInUser = [this](std::optional<QString> name) -> QCoro::Task<void> {
      remembered = name;
      co_return;
    };
    s.getUserId = [this] { return preferences.getUserId(); };
    s.connectUser = [this](QString user, std::optional<QString> id, QString token) -> QCoro::Task<void> {
      co_await api->connectUser(user, id, token);
    };
    s.syncHistory = [this] { return history->syncWithServer(); };
    s.registerUser = [this](QString user) { return ws->registerUser(user); };
    s.hasOpenChannel = [this] { return ws->isConnected(); };
    s.closeChannel = [this] { ws->close(); };
    s.createCallHandler = [] {};
    return s;
  }

  tavrello::AccountScreensContext accounts() {
    tavrello::AccountScreensContext c;
    auto& s = c.services;
    s.connectUser = [this](QString name) { return api->connectUser(name); };
    s.validateUser = [this](QString name, QString code) { return api->validateUser(name, code); };
    s.registerUser = [this](std::optional<QByteArray> avatar, QString email, QString name) {
      return api->registerUser(avatar, email, name);
    };
    s.registerOnSignaling = [this](QString name) { return ws->registerUser(name); };
    s.syncHistory = [this] { return history->syncWithServer(); };
    s.saveUserId = [this](QString id) { preferences.saveUserId(id); };
    s.saveUsername = [this](QString name) { preferences.saveUsername(name); };
    s.saveAvatarUrl = [this](QString url) { preferences.saveAvatarUrl(url); };
    s.avatarSize = [] { return 200; };
    // Counts how many push holders were created; a completed registration is expected to create
    // exactly one.
    s.createPushHolder = [this] { ++pushHolders; };
    c.picker = picker;
    c.clock = &clock;
    return c;
  }

  // A new start of the program over the same stored data.
  void start() {
    // The previous app is destroyed before the new one is built, so only one app exists, reading
    // the same stores as the last start.
    app.reset();
    app = std::make_unique<tavrello::TavrelloApp>(shell(), accounts());
    app->resize(400, 800);
    app->show();
    // Start-up counts as finished once the splash is gone, whether it lands on the login or the
    // home screen.
    ASSERT_TRUE(pumpUntil([&] { return !app->showingSplash(); }));
  }

  QWidget* route() { return app->navigator()->currentRoute(); }
  // Screens are identified by the objectName of the navigator's current route.
  bool on(const char* name) { return route() && route()->objectName() == QLatin1String(name); }

  // Pushes "Validate" with the code the server mailed to `name`.
  void validateWithMailedCode(const std::string& name) {
    ASSERT_TRUE(pumpUntil([&] { return on("validationCodeScreen"); }));
    // The code is taken from the fixture's record of mail sent to that name.
    const auto code = mail_->lastCodeFor(name);
    ASSERT_TRUE(code);
    type(route(), "codeField", QString::fromStdString(*code));
    click(route(), "validateButton");
  }

  tavrello::testing::VirtualClock clock;
  tavrello::EnvFile env;
  tavrello::ConfigService config{env};
  std::shared_ptr<tavrello::MemoryKeyValueStore> store = std::make_shared<tavrello::MemoryKeyValueStore>();
  std::shared_ptr<tavrello::testing::MemorySecretStore> secrets = std::make_shared<tavrello::testing::MemorySecretStore>();
  // Preferences sit over the shared in-memory store and secret store, which outlive each start().
  // Members are built in declaration order, so env and config exist before preferences, and
  // preferences before the bus.
  tavrello::PreferencesService preferences = tavrello::testing::preferencesOver(store, secrets, config);
  tavrello::testing::FakeDeviceInfo device;
  tavrello::EventBusService bus{preferences};
  std::unique_ptr<tavrello::ApiService> api;
  std::unique_ptr<tavrello::WebSocketService> ws;
  std::unique_ptr<tavrello::HistoryService> history;
  std::shared_ptr<PickedFile> picker = std::make_shared<PickedFile>();
  std::optional<QString> remembered;
  int pushHolders = 0;
  std::unique_ptr<tavrello::TavrelloApp> app;
};

}  // namespace

TEST_F(AccountScreensTest, RegisterLogoutLoginAndTheNextStarts) {
  QTemporaryDir pictures;
  QImage picture(400, 100, QImage::Format_RGB32);
  picture.fill(Qt::red);
  ASSERT_TRUE(picture.save(pictures.filePath("wide.png")));
  picker->path = pictures.filePath("wide.png");

  start();
  ASSERT_TRUE(on("loginScreen"));
  qobject_cast<tavrello::LoginScreen*>(route())->openRegistration();
  ASSERT_TRUE(pumpUntil([&] { return on("registrationScreen"); }));
  auto* registration = qobject_cast<tavrello::RegistrationScreen*>(route());
  click(registration, "avatarButton");
  ASSERT_TRUE(pumpUntil([&] { return registration->flow().avatar().has_value(); }));
  // The name is typed with surrounding spaces, yet `remembered` is later expected to be exactly
  // "alice".
  type(registration, "usernameField", "  alice ");
  type(registration, "emailField", "alice@example.com");
  click(registration, "createAccountButton");
  answerDialog("Confirm Registration", "Yes, Send Code");
  validateWithMailedCode("alice");
  ASSERT_TRUE(pumpUntil([&] { return on("homeScreen"); }));
  EXPECT_EQ(app->navigator()->routeCount(), 1);  // validation and registration closed
  EXPECT_EQ(remembered, QString("alice"));
  EXPECT_EQ(pushHolders, 1);
  // A non-empty avatar URL in the raw store shows that the picked picture was uploaded and its URL
  // saved.
  const auto avatar = store->getString(QString::fromLatin1(tavrello::prefkeys::kAvatarUrl));
  ASSERT_TRUE(avatar);
  EXPECT_FALSE(avatar->isEmpty());
  EXPECT_TRUE(pumpUntil([&] { return ws->isConnected(); }));

  // Logout from the home screen's drawer (it clears the application's stores, then logs out of
  // the shell), then login by name: a wrong code first, then the mailed one. The flows here use
  // their own preferences, which the drawer does not know: clear them as it would.
  runTask(preferences.clear());
  clock_.advance(31s);  // past the server's wait between two codes
  auto* home = qobject_cast<tavrello::HomeScreen*>(route());
  ASSERT_NE(home, nullptr);
  home->openDrawer();
  QPushButton* logoutEntry = nullptr;
  for (auto* button : home->drawer()->findChildren<QPushButton*>()) {
    if (button->accessibleName() == QStringLiteral("Logout")) logoutEntry = button;
  }
  ASSERT_NE(logoutEntry, nullptr);
  logoutEntry->click();
  answerDialog("Confirm Logout", "Logout");
  ASSERT_TRUE(pumpUntil([&] { return on("loginScreen"); }));
  EXPECT_EQ(remembered, std::nullopt);
  auto* login = qobject_cast<tavrello::LoginScreen*>(route());
  login->openLoginSheet();
  type(login->sheet(), "usernameField", "alice");
  click(login->sheet(), "continueButton");
  answerDialog("Confirm Username", "Yes, Send Code");
  ASSERT_TRUE(pumpUntil([&] { return on("validationCodeScreen"); }));
  // A deliberately wrong code; the test then expects an error while the field stays usable for
  // another try.
  type(route(), "codeField", "000000");
  click(route(), "validateButton");
  auto* validation = qobject_cast<tavrello::ValidationCodeScreen*>(route());
  // The test waits for the error and for busy to clear, so it does not inspect the flow
  // mid-request.
  ASSERT_TRUE(pumpUntil([&] { return validation->flow().errorText().has_value() && !validation->flow().busy(); }));
  EXPECT_FALSE(validation->flow().errorText()->isEmpty());
  EXPECT_EQ(route()->findChild<QLabel*>("errorBox")->text(), *validation->flow().errorText());
  EXPECT_TRUE(route()->findChild<QLineEdit*>("codeField")->isEnabled());  // another code at once
  validateWithMailedCode("alice");
  ASSERT_TRUE(pumpUntil([&] { return on("homeScreen"); }));
  EXPECT_EQ(remembered, QString("alice"));

  // The next start logs the remembered user in by itself.
  start();
  EXPECT_TRUE(on("homeScreen"));

  // And with the backend gone: back to the login form with the start-up error.
  server_.reset();
  start();
  ASSERT_TRUE(on("loginScreen"));
  EXPECT_EQ(remembered, std::nullopt);
  login = qobject_cast<tavrello::LoginScreen*>(route());
  login->openLoginSheet();
  auto* error = login->sheet()->findChild<QLabel*>("errorBox");
  EXPECT_TRUE(error->isVisibleTo(login));
  EXPECT_EQ(error->text(), "Failed to reconnect. Please log in again.");
}

TEST_F(AccountScreensTest, TakenNameOffersSuggestionsAndPickingOneCompletesTheRegistration) {
  // Registers "bob" through the fixture first, so the registration below hits a taken name.
  createAccount("bob");
  start();
  qobject_cast<tavrello::LoginScreen*>(route())->openRegistration();
  ASSERT_TRUE(pumpUntil([&] { return on("registrationScreen"); }));
  auto* registration = route();
  type(registration, "usernameField", "bob");
  type(registration, "emailField", "bob2@example.com");
  click(registration, "createAccountButton");
  answerDialog("Confirm Registration", "Yes, Send Code");
  ASSERT_TRUE(pumpUntil([&] { return openDialog() && openDialog()->windowTitle() == "Username Taken"; }));
  QStringList rows;
  // Collects every button's accessible name. The test treats the first as a suggestion, since the
  // dialog holds at least one suggestion besides "Try Different Username".
  for (auto* button : openDialog()->findChildren<QPushButton*>()) rows << button->accessibleName();
  ASSERT_GE(rows.size(), 2);  // at least one suggestion and "Try Different Username"
  const QString suggestion = rows.first();
  answerDialog("Username Taken", suggestion);
  // Picking a suggestion is expected to fill the name field and raise the confirmation dialog
  // again.
  EXPECT_TRUE(pumpUntil([&] { return registration->findChild<QLineEdit*>("usernameField")->text() == suggestion; }));
  answerDialog("Confirm Registration", "Yes, Send Code");
  validateWithMailedCode(suggestion.toStdString());
  ASSERT_TRUE(pumpUntil([&] { return on("homeScreen"); }));
  EXPECT_EQ(remembered, suggestion);
}

}  // namespace tavrello::server::test
