#include "ui/main/tavrello_app.h"

#include "core/services/settings_service.h"
#include "core/services/webrtc_service.h"
#include "platform/log.h"
#include "ui/main/splash.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/accounts/login_screen.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/placeholder_screens.h"
#include "ui/screens/settings/settings_routes.h"
#include "ui/theme.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QStackedLayout>

#include <utility>

namespace tavrello {

namespace {
// The login callback of the account screens: the shell finishes the login.
QCoro::Task<void> loginThroughShell(QPointer<TavrelloState> state, QString username) {
  if (!state) co_return;
  co_await state->login(username);
}
}  // namespace

TavrelloApp::TavrelloApp(ShellServices services, AccountScreensContext accounts, QWidget* parent)
    : QWidget(parent),
      _accounts(std::move(accounts)),
      _state(std::make_unique<TavrelloState>(std::move(services))),
      _layers(new QStackedLayout(this)),
      _splash(new Splash(this)),
      _navigator(new Navigator(this)) {
  setObjectName(QStringLiteral("tavrelloApp"));
  _layers->addWidget(_splash);
  _layers->addWidget(_navigator);
  _layers->setCurrentWidget(_splash);
  connect(_state.get(), &TavrelloState::changed, this, &TavrelloApp::rebuild);
  connect(_state.get(), &TavrelloState::callsChanged, this, &TavrelloApp::watchCalls);
  _state->initState([](std::function<void()> listener) -> std::function<void()> {
    auto& settings = SettingsService::instance();
    const auto id = settings.addListener(std::move(listener));
    return [id]() { SettingsService::instance().removeListener(id); };
  });
  rebuild();
}

TavrelloApp::~TavrelloApp() { navigatorKey.detach(_navigator); }

void TavrelloApp::applyTheme(bool dark) {
  if (_dark == dark) return;
  const bool animate = _dark.has_value() && isVisible();
  _dark = dark;
  if (!animate) {
    theme::apply(dark ? ThemeMode::dark : ThemeMode::light);
    return;
  }
  // Cross-fade: the old look lies on top of the new one and fades out over 200 ms.
  auto* snapshot = new QLabel(this);
  snapshot->setPixmap(grab());
  snapshot->setGeometry(rect());
  auto* opacity = new QGraphicsOpacityEffect(snapshot);
  snapshot->setGraphicsEffect(opacity);
  snapshot->show();
  snapshot->raise();
  theme::apply(dark ? ThemeMode::dark : ThemeMode::light);
  auto* fade = new QPropertyAnimation(opacity, "opacity", snapshot);
  fade->setDuration(200);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  fade->setEasingCurve(QEasingCurve::InOutCubic);
  connect(fade, &QPropertyAnimation::finished, snapshot, &QObject::deleteLater);
  fade->start();
}

bool TavrelloApp::showingSplash() const { return _layers->currentWidget() == _splash; }

bool TavrelloApp::hasRoot() const { return !showingSplash() && _navigator->routeCount() > 0; }

void TavrelloApp::watchCalls(CallsManager* calls) {
  if (!calls) return;
  connect(calls, &CallsManager::conversationStarted, this, [this](Call* call) {
    if (!call || !call->isResumed()) return;
    // An offer that beats the first screen: the conversation replaces it once it is built.
    if (hasRoot()) {
      showConversationAsRoot(call);
    } else {
      _waitingConversation = call;
    }
  });
}

void TavrelloApp::showConversationAsRoot(Call* call) {
  if (!hasRoot()) return;
  QPointer<CallsManager> calls(_state->calls());
  QPointer<Call> guard(call);
  chat::ChatParams params;
  params.targetUsername = call->peer();
  params.contact = call->contact();
  params.sessionId = call->sessionId();
  params.onHangup = [calls, guard]() {
    TLOG(lcCalls, QStringLiteral("Chat screen disconnect called"));
    if (calls && guard) calls->conversationEnded(guard);
  };
  auto& peerSession = WebRTCService::instance();
  auto* screen = new ChatScreen(std::move(params), chat::ChatServices::fromServices(peerSession), &peerSession);
  screen->setSettingsRoute(conversationSettingsRoute(screen));
  // The conversation is the root now: a later settings change must not put the home screen back.
  _rootShown = true;
  _rootUser = _state->username();
  _navigator->replaceRoot(screen);
  connect(screen, &QObject::destroyed, this, [calls, guard]() {
    if (calls && guard) calls->conversationClosed(guard);
  });
  // However the call ends, one home screen for the remembered user comes back.
  connect(call, &Call::ended, this, [this]() { showHomeAsRoot(); });
}

void TavrelloApp::showHomeAsRoot() {
  _rootShown = false;
  rebuild();
}

void TavrelloApp::rebuild() {
  const TavrelloState& s = *_state;
  if (!s.initialized() || s.connecting()) {
    _splash->setConnectingAs(s.initialized() && s.connecting() ? _state->username().value_or(QString()) : QString());
    navigatorKey.detach(_navigator);
    _layers->setCurrentWidget(_splash);
    return;
  }

  applyTheme(theme::isDark(SettingsService::instance().generalSettings().themeMode));
  navigatorKey.attach(_navigator);
  _layers->setCurrentWidget(_navigator);
  if (_rootShown && _rootUser == s.username()) return;  // only the theme changed

  QPointer<TavrelloState> state(_state.get());
  QWidget* root = nullptr;
  // Made inside the navigator: moved into it afterwards, every styled widget would be polished twice.
  if (s.username()) {
    root = new HomeScreen(
        *s.username(),
        [state]() {
          if (state) state->logout();
        },
        HomeScreenDeps::instances(_state->calls()), _navigator);
  } else {
    root = new LoginScreen(
        _accounts, [state](QString username) { return loginThroughShell(state, std::move(username)); },
        s.startupError(), _navigator);
  }
  _navigator->replaceRoot(root);
  // Marked only once the root is in place: a screen that failed to build is built again next time.
  _rootShown = true;
  _rootUser = s.username();
  QPointer<Call> waiting = std::exchange(_waitingConversation, nullptr);
  if (waiting && waiting->phase() == CallPhase::inConversation && s.username()) showConversationAsRoot(waiting);
}

}  // namespace tavrello
