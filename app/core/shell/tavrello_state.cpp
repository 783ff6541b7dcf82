#include "core/shell/tavrello_state.h"

#include "core/calls/calls_manager.h"
#include "core/util/async.h"
#include "core/util/detached.h"
#include "platform/first_frame.h"
#include "platform/log.h"

namespace tavrello {
namespace {
QString errorText(const std::exception& e) { return QString::fromStdString(e.what()); }

// While the automatic login runs behind the splash, the start-up work that waits for the first
// frame (the audio output, the peer engine) waits for its end too: on two cores it would take the
// processor and the dynamic loader from the login and the home screen that follows.
struct StartUpHold {
  StartUpHold() { firstFrame::hold(); }
  ~StartUpHold() { firstFrame::settle(); }
  StartUpHold(const StartUpHold&) = delete;
  StartUpHold& operator=(const StartUpHold&) = delete;
};
}  // namespace

TavrelloState::TavrelloState(ShellServices services, Clock& clock, QObject* parent)
    : QObject(parent), _services(std::move(services)), _clock(clock) {}

TavrelloState::~TavrelloState() {
  if (_removeSettingsListener) _removeSettingsListener();
  _calls.reset();  // nobody is told: the shell that listens is going too
}

void TavrelloState::ensureCalls(const QString& username) {
  if (_calls && _calls->ownUsername() == username) return;
  dropCalls();
  if (!_services.createCalls) return;
  _calls = _services.createCalls(username);
  Q_EMIT callsChanged(_calls.get());
}

void TavrelloState::dropCalls() {
  if (!_calls) return;
  // Its calls end (and the other sides are told) while the signaling link is still open.
  _calls.reset();
  Q_EMIT callsChanged(nullptr);
}

void TavrelloState::initState(std::function<std::function<void()>(std::function<void()>)> listenToSettings) {
  startDetached(lcApp, _initializeApp(), QStringLiteral("_initializeApp"));
  if (listenToSettings) {
    QPointer<TavrelloState> self(this);
    _removeSettingsListener = listenToSettings([self]() {
      if (self) self->_handleSettingsChanged();
    });
  }
  if (_services.createCallHandler) _services.createCallHandler();
  TLOG(lcApp, QStringLiteral("Skipping CallKit setup on non-Android platform"));
}

void TavrelloState::setState(std::function<void()> change) {
  change();
  Q_EMIT changed();
}

QCoro::Task<void> TavrelloState::_initializeApp() {
  QPointer<TavrelloState> self(this);
  std::optional<StartUpHold> hold;  // settled when this ends, the home (or login) screen built
  QString username;
  std::optional<QString> failure;
  try {
    co_await _services.initSettings();
    if (!self) co_return;
    const auto remembered = _services.rememberedUser();
    if (!remembered) {
      setState([this]() { _initialized = true; });
      co_return;
    }
    username = *remembered;
    hold.emplace();
    setState([this]() { _connecting = true; });
    TLOG(lcApp, QStringLiteral("**************** Desktop auto login for username: ") + username);

    const auto userId = co_await _services.getUserId();
    co_await _services.connectUser(username, userId, QString::fromLatin1(kDesktopTokenPrefix) + username);
    if (!self) co_return;
    TLOG(lcApp, QStringLiteral("🔄 About to sync call history with server (desktop auto-login)"));
    co_await _services.syncHistory();
    TLOG(lcApp, QStringLiteral("🔄 Completed sync call history with server (desktop auto-login)"));
    if (!self) co_return;
    // Before registering: the registration hands over a pending call.
    ensureCalls(username);
  } catch (const std::exception& e) {
    failure = errorText(e);
  }

  if (failure) {
    TLOG(lcApp, QStringLiteral("Error during auto-login: ") + *failure);
    dropCalls();
    co_await _services.setLastLoggedInUser(std::nullopt);
    if (!self) co_return;
    setState([this]() {
      _connecting = false;
      _initialized = true;
      _startupError = QStringLiteral("Failed to reconnect. Please log in again.");
    });
    co_return;
  }

  std::optional<QString> registerError;
  try {
    co_await withTimeout(_clock, std::chrono::seconds(5), _services.registerUser(username),
                         QStringLiteral("TimeoutException after 0:00:05.000000: Future not completed"));
  } catch (const std::exception& e) {
    registerError = errorText(e);
  }
  if (!self) co_return;
  if (registerError) TLOG(lcApp, QStringLiteral("Error connecting to WebSocket: ") + *registerError);
  setState([this, username, registerError]() {
    _username = username;
    _connecting = false;
    _initialized = true;
    if (registerError) _startupError = QStringLiteral("Could not connect to server. Check your internet connection.");
  });
}

QCoro::Task<void> TavrelloState::_handleLogin(QString username) {
  QPointer<TavrelloState> self(this);
  TLOG(lcApp, QStringLiteral("**************** Login attempt for username: ") + username);
  TLOG(lcApp, QStringLiteral("**************** Desktop login for username: ") + username);
  startDetached(lcApp, _services.setLastLoggedInUser(username), QStringLiteral("remembering the user"));
  const auto userId = co_await _services.getUserId();
  co_await _services.connectUser(username, userId, QString::fromLatin1(kDesktopTokenPrefix) + username);
  TLOG(lcApp, QStringLiteral("🔄 About to sync call history with server (desktop manual login)"));
  co_await _services.syncHistory();
  TLOG(lcApp, QStringLiteral("🔄 Completed sync call history with server (desktop manual login)"));
  if (!self) co_return;
  ensureCalls(username);
  setState([this, username]() { _username = username; });
}

void TavrelloState::_handleLogout() {
  TLOG(lcApp, QStringLiteral("Logging out........................"));
  if (_services.hasOpenChannel()) {
    TLOG(lcApp, QStringLiteral("Closing active WebSocket connection"));
  } else {
    TLOG(lcApp, QStringLiteral("No active WebSocket connection to close"));
  }
  dropCalls();
  // Closed either way: a link that is down still has a reconnect armed that would register the
  // logged-out user again.
  _services.closeChannel();
  startDetached(lcApp, _services.setLastLoggedInUser(std::nullopt), QStringLiteral("forgetting the user"));
  setState([this]() { _username.reset(); });
}

QCoro::Task<void> TavrelloState::login(QString username) { return _handleLogin(std::move(username)); }

void TavrelloState::logout() { _handleLogout(); }

void TavrelloState::_handleSettingsChanged() { Q_EMIT changed(); }

}  // namespace tavrello
