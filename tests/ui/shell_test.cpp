/*
 * Tests the shell state's start-up, automatic and manual login, and logout, plus the app window's
 * splash and start-up error, all against fake backends. `FakeBackends` hands `TavrelloState` a
 * `ShellServices` whose callbacks record each call in `calls` and read flags the test sets
 * beforehand. Time passes only through the virtual clock: `advance()` moves it so pending
 * coroutines can resume, and `run()` drives a task to its result or exception. `ShellStateTest`
 * also captures log output so tests can check the lines the shell writes.
 */
#include "core/services/config_service.h"
#include "core/shell/tavrello_state.h"
#include "core/util/env_file.h"
#include "core/util/async.h"
#include "log_capture.h"
#include "run_task.h"
#include "ui/main/tavrello_app.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/accounts/login_screen.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <QLabel>

namespace tavrello {
namespace {
using namespace std::chrono_literals;

// Shell collaborators whose outcome each test chooses.
struct FakeBackends {
  // Read by `rememberedUser` and overwritten by `setLastLoggedInUser`, so a login or logout shows
  // up here.
  std::optional<QString> remembered;
  bool connectFails = false;
  bool registerHangs = false;
  bool channelOpen = false;
  // Each callback appends a tag such as `connect:user,id,token`, `sync` or `close`, which the
  // tests compare against.
  QStringList calls;
  // Set only when `registerUser` hangs; the test completes it afterwards so the hung task can
  // finish.
  std::optional<Completion<>> registerGate;

  ShellServices services() {
    ShellServices s;
    s.initDeepLinks = []() -> QCoro::Task<void> { co_return; };
    s.createSoundService = [] {};
    s.initSettings = []() -> QCoro::Task<void> { co_return; };
    s.rememberedUser = [this] { return remembered; };
    s.setLastLoggedInUser = [this](std::optional<QString> name) -> QCoro::Task<void> {
      calls << "remember:" + name.value_or("none");
      remembered = name;
      co_return;
    };
    s.getUserId = []() -> QCoro::Task<std::optional<QString>> { co_return QString("42"); };
    s.connectUser = [this](QString user, std::optional<QString> id, QString token) -> QCoro::Task<void> {
      calls << "connect:" + user + "," + id.value_or("none") + "," + token;
      // A 100 ms virtual delay, so a connect result arrives only once the clock has passed it.
      co_await delay(Clock::instance(), 100ms);  // the network takes a while
      if (connectFails) throw std::runtime_error("Connection refused");
      co_return;
    };
    s.syncHistory = [this]() -> QCoro::Task<void> {
      calls << "sync";
      co_return;
    };
    s.registerUser = [this](QString user) -> QCoro::Task<void> {
      calls << "register:" + user;
      // When hanging, registration waits on a gate that only the test opens, standing for a
      // signaling server that never answers.
      if (registerHangs) {
        registerGate.emplace();
        Completion<> gate = *registerGate;
        co_await gate;
      }
    };
    s.hasOpenChannel = [this] { return channelOpen; };
    s.closeChannel = [this] { calls << "close"; };
    s.createCallHandler = [this] { calls << "callHandler"; };
    return s;
  }
};

class ShellStateTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock;
  testing::LogCapture log;
  FakeBackends backends;
};

}  // namespace

// With nothing remembered, the state is initialized after 1 ms with no user and no error, and only
// the call handler is created.
TEST_F(ShellStateTest, NoRememberedUserShowsLoginWithoutError) {
  TavrelloState state(backends.services(), clock);
  state.initState(nullptr);
  clock.advance(1ms);
  EXPECT_TRUE(state.initialized());
  EXPECT_FALSE(state.username());
  EXPECT_FALSE(state.startupError());
  EXPECT_TRUE(log.contains("Skipping CallKit setup on non-Android platform"));
  EXPECT_EQ(backends.calls, QStringList{"callHandler"});
}

TEST_F(ShellStateTest, AutomaticLoginOutcomes) {
  struct Case {
    const char* name;
    bool connectFails;
    bool registerHangs;
    std::optional<QString> expectedUser;
    std::optional<QString> expectedError;
    QString expectedLog;
  };
  // Each row gives the backend behaviour and the user, start-up error and log line expected once
  // 5.1 s of virtual time have passed.
  const std::vector<Case> cases = {
      {"all reachable", false, false, QString("ann"), std::nullopt,
       "🔄 Completed sync call history with server (desktop auto-login)"},
      {"backend unreachable", true, false, std::nullopt, QString("Failed to reconnect. Please log in again."),
       "Error during auto-login: Connection refused"},
      {"signaling silent", false, true, QString("ann"),
       QString("Could not connect to server. Check your internet connection."),
       "Error connecting to WebSocket: TimeoutException after 0:00:05.000000: Future not completed"},
  };
  for (const auto& c : cases) {
    // A fresh set of fakes per case, so calls and the remembered user of one case do not leak into
    // the next.
    FakeBackends backends;
    backends.remembered = "ann";
    backends.connectFails = c.connectFails;
    backends.registerHangs = c.registerHangs;
    log.clear();
    TavrelloState state(backends.services(), clock);
    state.initState(nullptr);
    EXPECT_TRUE(state.connecting()) << c.name;
    EXPECT_FALSE(state.initialized()) << c.name;
    // The connect delay is 100 ms, so a 5 s wait on a silent registration ends at 5100 ms. At 5099
    // ms such a state must still be pending, and one millisecond later it must be done.
    clock.advance(5099ms);
    if (c.registerHangs) {
      EXPECT_FALSE(state.initialized()) << c.name;  // waits up to 5 s
    }
    clock.advance(1ms);
    EXPECT_TRUE(state.initialized()) << c.name;
    EXPECT_FALSE(state.connecting()) << c.name;
    EXPECT_EQ(state.username(), c.expectedUser) << c.name;
    EXPECT_EQ(state.startupError(), c.expectedError) << c.name;
    EXPECT_TRUE(log.contains(c.expectedLog)) << c.name;
    EXPECT_TRUE(log.contains("**************** Desktop auto login for username: ann")) << c.name;
    EXPECT_TRUE(backends.calls.contains("connect:ann,42,jevdb-crhgodk-xzcjr-ebw-ann")) << c.name;
    // Only a failed connect should clear the remembered user, which is recorded as
    // `remember:none`.
    EXPECT_EQ(backends.calls.contains("remember:none"), c.connectFails) << c.name;
    if (backends.registerGate) backends.registerGate->complete();  // let the silent server's task end
  }
}

TEST_F(ShellStateTest, ManualLoginThenLogout) {
  backends.channelOpen = false;
  TavrelloState state(backends.services(), clock);
  state.initState(nullptr);
  clock.advance(1ms);
  // `login()` returns a task, and `run()` drives it to completion on the virtual clock.
  clock.run(state.login("bob"));
  EXPECT_EQ(state.username(), QString("bob"));
  EXPECT_EQ(backends.remembered, QString("bob"));
  EXPECT_TRUE(log.contains("**************** Login attempt for username: bob"));
  EXPECT_TRUE(log.contains("🔄 About to sync call history with server (desktop manual login)"));

  // Logout is checked without advancing the clock, so its effects must be immediate.
  state.logout();
  EXPECT_FALSE(state.username());
  EXPECT_EQ(backends.remembered, std::nullopt);
  EXPECT_TRUE(log.contains("No active WebSocket connection to close"));
  // Closed all the same: a link that is down still has a reconnect armed.
  EXPECT_EQ(backends.calls.count("close"), 1);

  // With the channel reported open, the log line differs, and close is called once more, for two
  // calls in total.
  backends.channelOpen = true;
  clock.run(state.login("bob"));
  state.logout();
  EXPECT_TRUE(log.contains("Closing active WebSocket connection"));
  EXPECT_EQ(backends.calls.count("close"), 2);
}

TEST_F(ShellStateTest, FailedManualLoginKeepsTheLoginScreen) {
  backends.connectFails = true;
  TavrelloState state(backends.services(), clock);
  state.initState(nullptr);
  clock.advance(1ms);
  // A manual login's connect failure reaches the caller as the thrown exception, and no user is
  // set.
  EXPECT_THROW(clock.run(state.login("bob")), std::runtime_error);
  EXPECT_FALSE(state.username());
}

// A malformed AVATAR_SIZE only costs the avatar picture its size (the default, with a log line):
// the home screen still opens after the login.
TEST_F(ShellStateTest, AMalformedAvatarSizeStillOpensTheHomeScreen) {
  // A value that cannot be read as a number. Loading empty text at the end resets it so later
  // tests see no `AVATAR_SIZE`.
  EnvFile::instance().loadFromText(QStringLiteral("AVATAR_SIZE=big\n"));
  backends.remembered = "ann";
  {
    TavrelloApp app(backends.services());
    clock.advance(200ms);
    ASSERT_NE(app.navigator()->currentRoute(), nullptr);
    EXPECT_EQ(app.navigator()->currentRoute()->objectName(), "homeScreen");
  }
  // The app was destroyed at the closing brace above; pending events are processed before the
  // config and log are checked.
  testing::VirtualClock::processEvents();
  EXPECT_EQ(ConfigService::instance().usableAvatarSize(), 200.0);
  EXPECT_TRUE(log.containsPrefix("Error reading AVATAR_SIZE, using 200: "));
  EnvFile::instance().loadFromText(QString());
}

TEST_F(ShellStateTest, ShellShowsSplashThenTheLoginScreenWithTheStartupError) {
  backends.remembered = "ann";
  backends.connectFails = true;
  TavrelloApp app(backends.services());
  EXPECT_TRUE(app.showingSplash());
  // The navigator key has no context while the splash is up, and it gains one once the login
  // screen replaces the splash.
  EXPECT_FALSE(navigatorKey.hasContext());
  // 200 ms covers the 100 ms connect delay and its failure, after which the splash gives way to
  // the login screen.
  clock.advance(200ms);
  EXPECT_FALSE(app.showingSplash());
  EXPECT_TRUE(navigatorKey.hasContext());
  ASSERT_NE(app.navigator()->currentRoute(), nullptr);
  EXPECT_EQ(app.navigator()->currentRoute()->objectName(), "loginScreen");
  // The start-up error waits for the login form.
  auto* login = qobject_cast<LoginScreen*>(app.navigator()->currentRoute());
  ASSERT_NE(login, nullptr);
  // The error label sits in the login sheet, so the sheet is opened before looking for it.
  login->openLoginSheet();
  auto* error = login->findChild<QLabel*>("errorBox");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->isVisibleTo(login));
  EXPECT_EQ(error->text(), "Failed to reconnect. Please log in again.");

  app.navigator()->showNotice("Call failed", NoticeKind::failure);
  EXPECT_EQ(app.navigator()->currentNotice(), "Call failed");
  // A failure notice is expected to be gone after 4 s of virtual time.
  clock.advance(4s);
  EXPECT_EQ(app.navigator()->currentNotice(), "");
}

}  // namespace tavrello
