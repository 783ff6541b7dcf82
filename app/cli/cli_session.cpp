/*
 * Runs one tavrello-cli command on the terminal. It reads the optional script, starts the
 * environment, configuration, preferences and settings services, then dispatches to login or
 * registration, history, or a call. For a call, Session builds its own WebRTCService and a silent
 * SoundService for the CallsManager that TavrelloState creates, and follows the manager's signals.
 * It adopts one Call, prints its phases and end as events, and opens a ChatController over the
 * data channel when the conversation starts. Typed or scripted text reaches the composer only
 * after the channel opens; earlier input is buffered. Every end of a call goes through finish(),
 * which sets _status once and emits changedStatus; runCall waits on that signal before tearing
 * down.
 */
#include "cli/cli_session.h"

#include "cli/terminal_input.h"
#include "core/accounts/account_services.h"
#include "core/accounts/login_flow.h"
#include "core/accounts/registration_flow.h"
#include "core/accounts/validation_flow.h"
#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/services/signaling_messages.h"
#include "core/services/sound_service.h"
#include "core/services/webrtc_service.h"
#include "core/services/websocket_service.h"
#include "core/shell/shell_services.h"
#include "core/shell/tavrello_state.h"
#include "core/util/async.h"
#include "core/util/env_file.h"
#include "core/util/verification_code.h"
#include "platform/app_paths.h"
#include "platform/file_picker.h"
#include "platform/key_value_store.h"
#include "platform/log.h"
#include "platform/secret_store.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <cstdio>

#include <QCoro/QCoroSignal>

namespace tavrello::cli {

using Json = EventPrinter::Json;

namespace {

// Shorter than the calls manager's own bound on the link, so that a terminal run ends with its
// own reason.
constexpr Milliseconds kChannelWait{30'000};
// Between two lines of a script, so that what arrives meanwhile is shown when it arrives.
constexpr Milliseconds kScriptLineGap{10};
// Long enough for the callback request's HTTP round trip before the process goes.
constexpr Milliseconds kCallbackGrace{3000};

// Json fields hold std::string, and toStdString encodes as UTF-8.
std::string utf8(const QString& text) { return text.toStdString(); }

// Only "y" or "yes", ignoring case and surrounding spaces, counts as yes. Empty input or any other
// text is a no.
bool isYes(const QString& answer) {
  const QString a = answer.trimmed().toLower();
  return a == QLatin1String("y") || a == QLatin1String("yes");
}

// What the account flows need from a screen, on the terminal.
class TerminalAccountView final : public LoginFormView, public RegistrationView, public ValidationView {
 public:
  // ask prompts and reads one line. It yields nullopt at end of input, and every caller below
  // treats that as a refusal or a way out.
  TerminalAccountView(Session& session, std::function<QCoro::Task<std::optional<QString>>(QString)> ask,
                      EventPrinter& out)
      : _ask(std::move(ask)), _out(out) {
    Q_UNUSED(session);
  }

  // Set by runLogin to read the running flow's current error.
  std::function<std::optional<QString>()> errorText;
  std::function<void(QString)> onError;
  bool done = false;

  // LoginFormView / RegistrationView
  void render() override {
    // Reports an error only when it differs from the last one rendered, so repeated renders of the
    // same error print it once.
    const auto text = errorText ? errorText() : std::nullopt;
    if (text && text != _shownError && onError) onError(*text);
    _shownError = text;
  }
  // End of input (nullopt) counts as no.
  QCoro::Task<bool> confirm(QString title, QString text, QString yes, QString no) override {
    const auto answer = co_await _ask(title + QStringLiteral("\n") + text + QStringLiteral(" [") + yes +
                                      QStringLiteral(": y / ") + no + QStringLiteral(": n] "));
    co_return answer && isYes(*answer);
  }
  // Prompts for a code until the flow closes this view through close(), or until input ends. Blank
  // lines prompt again. The result is what close() received, and stays nullopt when input ended.
  QCoro::Task<std::optional<QString>> openValidation(QString username, ValidationCallback onValidated) override {
    _validationResult.reset();
    _validationClosed = false;
    ValidationFlow flow(AccountServices::fromSingletons(), username, std::move(onValidated), *this);
    std::optional<QString> shownError;
    while (!_validationClosed) {
      const auto code = co_await _ask(QStringLiteral("Validation code sent to the e-mail of ") + username +
                                      QStringLiteral(": "));
      // The flow may have closed the view while the prompt was waiting, so the line just read is
      // not submitted.
      if (_validationClosed) break;
      if (!code) {
        _validationClosed = true;
        break;
      }
      if (code->trimmed().isEmpty()) continue;
      co_await flow.submit(code->trimmed());
      // An error is reported only while the view is still open, because a closed view means the
      // flow has finished.
      if (flow.errorText() && !_validationClosed && onError) onError(*flow.errorText());
    }
    co_return _validationResult;
  }
  void closeValidation(std::optional<QString> result) override { close(std::move(result)); }
  void closeSheet() override { done = true; }
  // Only a name from the list, after trimming, is accepted. Anything else, including empty input,
  // returns nullopt, which means going back.
  QCoro::Task<std::optional<QString>> chooseSuggestion(QStringList suggestions) override {
    const auto answer = co_await _ask(QStringLiteral("That name is taken. Free names: ") +
                                      suggestions.join(QStringLiteral(", ")) +
                                      QStringLiteral("\nType one to use it, or nothing to go back: "));
    if (!answer || answer->trimmed().isEmpty() || !suggestions.contains(answer->trimmed())) co_return std::nullopt;
    co_return answer->trimmed();
  }
  void closeScreen() override { done = true; }
  void showSnack(QString text) override {
    if (onError) onError(text);
  }
  void setUsernameField(QString) override {}

  // ValidationView
  void close(std::optional<QString> result) override {
    _validationResult = std::move(result);
    _validationClosed = true;
  }

 private:
  std::function<QCoro::Task<std::optional<QString>>(QString)> _ask;
  EventPrinter& _out;
  std::optional<QString> _shownError;
  std::optional<QString> _validationResult;
  bool _validationClosed = false;
};

// A terminal picks no pictures: registration goes without an avatar.
class NoPicture final : public FilePicker {
 public:
  // Always nullopt, so registration proceeds without an avatar.
  QCoro::Task<std::optional<QString>> pickImage() override { co_return std::nullopt; }
};

}  // namespace

Session::Session(Options options, EventPrinter& out, QObject* parent)
    : QObject(parent), _options(std::move(options)), _out(out) {
  // A child of this Session, so it is destroyed along with it.
  _input = new TerminalInput(this);
}

// Disposes any live conversation and puts the terminal back, since startTalking may have switched
// it to keystroke mode.
Session::~Session() {
  if (_chat) _chat->dispose();
  TerminalInput::restore();
}

void Session::emitEvent(const char* name, const Json& fields, const QString& text) {
  // Every event is stamped with the shared Clock's current time.
  _out.event(name, fields, text, Clock::instance().now());
}

// With --json, errors become events on the same stream. Otherwise they go to stderr so they stay
// apart from the event output.
void Session::error(const QString& text) {
  if (_out.json()) {
    emitEvent("error", Json{{"message", utf8(text)}}, text);
    return;
  }
  // One line of its own on stderr, as for a bad command line.
  std::fprintf(stderr, "tavrello-cli: %s\n", text.toUtf8().constData());
  std::fflush(stderr);
}

QCoro::Task<std::optional<QString>> Session::ask(QString question) {
  _out.prompt(question);
  co_return co_await _input->readLine();
}

// ---- start-up ----

QCoro::Task<bool> Session::startUp() {
  // The env-file and profile overrides must be set before EnvFile::path() and the service inits
  // read them.
  if (!_options.envFile.isEmpty()) EnvFile::setOverridePath(_options.envFile);
  if (!_options.profile.isEmpty()) paths::setProfile(_options.profile);
  try {
    EnvFile::instance().load(EnvFile::path());
  } catch (const std::exception& e) {
    error(QStringLiteral("cannot read the environment file: ") + QString::fromUtf8(e.what()));
    co_return false;
  }
  // Only the environment file and preferences failures are caught here and turned into status 1.
  co_await ConfigService::instance().init();
  try {
    co_await PreferencesService::instance().init();
  } catch (const std::exception& e) {
    error(QStringLiteral("cannot read the preferences: ") + QString::fromUtf8(e.what()));
    co_return false;
  }
  co_await SettingsService::instance().init();
  co_return true;
}

// The script is read and parsed before any service starts, so a bad script ends with status 2
// without touching the profile or the network.
QCoro::Task<int> Session::run() {
  if (!_options.scriptFile.isEmpty()) {
    QFile file(_options.scriptFile);
    if (!file.open(QIODevice::ReadOnly)) {
      error(QStringLiteral("cannot read the script ") + _options.scriptFile);
      co_return static_cast<int>(ExitStatus::badInput);
    }
    _script = parseScript(QString::fromUtf8(file.readAll()));
    if (_script.error) {
      error(_options.scriptFile + QStringLiteral(", ") + *_script.error);
      co_return static_cast<int>(ExitStatus::badInput);
    }
  }
  if (!co_await startUp()) co_return static_cast<int>(ExitStatus::error);
  if (_options.command == Command::login || _options.command == Command::registerAccount) {
    co_return co_await runLogin();
  }
  if (_options.command == Command::history) co_return co_await runHistory();
  co_return co_await runCall();
}

// Prints one event per entry with the time in UTC ISO form, to the millisecond. An empty history
// prints nothing and still exits 0.
QCoro::Task<int> Session::runHistory() {
  QList<CallHistoryEntry> entries;
  try {
    entries = co_await HistoryService::instance().getHistory();
  } catch (const std::exception& e) {
    error(QStringLiteral("cannot read the call history: ") + QString::fromUtf8(e.what()));
    co_return static_cast<int>(ExitStatus::error);
  }
  for (const CallHistoryEntry& entry : entries) {
    const QString when = entry.lastCallTime.toUTC().toString(Qt::ISODateWithMs);
    _out.event("history",
               Json{{"peer", utf8(entry.username)}, {"answered", entry.wasAnswered}, {"lastCallTime", utf8(when)}},
               entry.username + (entry.wasAnswered ? QStringLiteral("  answered") : QStringLiteral("  missed")),
               entry.lastCallTime);
  }
  co_return static_cast<int>(ExitStatus::hungUpHere);
}

namespace {
// `createCalls` empty: no calls (a login only).
ShellServices shellServices(std::function<std::unique_ptr<CallsManager>(QString)> createCalls) {
  // runLogin passes nullptr for createCalls, so TavrelloState gets no calls factory.
  ShellServices s = ShellServices::fromSingletons();
  // Settings are read already; no speech, sounds, deep links or push holder in a terminal.
  s.initDeepLinks = []() -> QCoro::Task<void> { co_return; };
  s.createSoundService = [] {};
  s.initSettings = []() -> QCoro::Task<void> { co_return; };
  s.createCallHandler = [] {};
  s.createCalls = std::move(createCalls);
  return s;
}
}  // namespace

// ---- login and registration ----

namespace {
// The login token is kept only in the keyring. Without a usable one the mailed code would be
// spent and the token thrown away, so find out before a code is asked for.
QCoro::Task<std::optional<QString>> keyringProblem() {
  // A throwaway key is written and removed again. Any exception along the way is returned as the
  // problem text.
  const QString probe = QStringLiteral("tavrello-cli-keyring-check");
  try {
    const auto secrets = SecretStore::createPlatform(PreferencesService::instance().store());
    co_await secrets->write(probe, QStringLiteral("1"));
    co_await secrets->remove(probe);
  } catch (const std::exception& e) {
    co_return QString::fromUtf8(e.what());
  }
  co_return std::nullopt;
}
}  // namespace

// Checks the keyring first and then runs the login or registration flow with the terminal as its
// view. Success is judged only by TavrelloState having a username afterwards, which is set through
// onLogin.
QCoro::Task<int> Session::runLogin() {
  if (const auto problem = co_await keyringProblem()) {
    error(QStringLiteral("cannot keep a login on this machine (") + *problem +
          QStringLiteral("). The login is kept in the Secret Service keyring (gnome-keyring or KWallet); "
                         "run tavrello-cli in a session that has one unlocked."));
    co_return static_cast<int>(ExitStatus::error);
  }
  _state = std::make_unique<TavrelloState>(shellServices(nullptr));
  // Lets the code after the awaits tell whether this Session was deleted meanwhile.
  QPointer<Session> self(this);
  TerminalAccountView view(*this, [this](QString question) { return ask(std::move(question)); }, _out);
  view.onError = [this](QString text) { error(text); };
  NoPicture picker;
  const LoginCallback onLogin = [this](QString username) { return _state->login(std::move(username)); };
  AccountServices services = AccountServices::fromSingletons();
  // No push holder is created in a terminal.
  services.createPushHolder = [] {};
  const QString name = _options.peer;
  if (_options.command == Command::login) {
    LoginFlow flow(services, onLogin, std::nullopt, view);
    // The flow calls render(), which reads its errors through this lambda.
    view.errorText = [&flow] { return flow.errorText(); };
    flow.setUsername(name);
    co_await flow.submit();
  } else {
    RegistrationFlow flow(services, onLogin, picker, view);
    view.errorText = [&flow] { return flow.errorText(); };
    flow.setUsername(name);
    flow.setEmail(_options.email);
    co_await flow.submit();
    // The flow reports field problems beside the fields.
    if (flow.usernameMessage()) error(*flow.usernameMessage());
    if (flow.emailMessage()) error(*flow.emailMessage());
  }
  // The Session was destroyed during the flow.
  if (!self) co_return static_cast<int>(ExitStatus::error);
  const auto user = _state->username();
  // No username means the flow ended without logging in, for example after a wrong code, a refused
  // confirmation or the end of input.
  if (!user) co_return static_cast<int>(ExitStatus::error);
  emitEvent("logged-in", Json{{"user", utf8(*user)}}, QStringLiteral("Logged in as ") + *user);
  co_await WebSocketService::instance().close();
  co_return static_cast<int>(ExitStatus::hungUpHere);
}

// ---- a call ----

QCoro::Task<int> Session::runCall() {
  QPointer<Session> self(this);
  auto& config = ConfigService::instance();
  auto& ws = WebSocketService::instance();
  WebRTCServiceOptions peerOptions;
  peerOptions.stunServer = config.stunUrl();
  // Loopback candidates are allowed by either the flag or the configuration.
  peerOptions.allowLoopback = _options.allowLoopback || config.allowLoopbackCandidates();
  WebSocketService* signaling = &ws;
  // The peer sends its signaling messages over the shared WebSocketService. The second callback
  // clears that service's local pending call state.
  _peer = std::make_unique<WebRTCService>(
      PeerConnectionFactory::engine(),
      WebRTCService::Signaling{[signaling](const nlohmann::ordered_json& m) { signaling->sendMessage(m); },
                               [signaling]() { return signaling->clearLocalPendingCallState(); }},
      peerOptions);
  // The data channel opening is what starts the conversation's typing, through channelOpened.
  connect(_peer.get(), &WebRTCService::dataChannelStateStream, this, [this](DataChannelState state) {
    if (state == DataChannelState::Open) channelOpened();
  });
  // A terminal plays no tones.
  _sound = std::make_unique<SoundService>([] { return std::unique_ptr<SoundPlayer>(); }, [] { return true; },
                                          QString());
  // The shell makes the calls at login, over this terminal's peer session and silent sounds.
  _state = std::make_unique<TavrelloState>(shellServices([this](QString username) {
    CallsServices services = CallsServices::instances();
    // The process-wide services are used except for the peer and the sound service, which are this
    // Session's own. The last field is left null.
    CallsServices own{services.signaling, *_peer, services.bus, *_sound, services.history, services.config,
                      services.clock, services.remoteLog, services.requestCallback, nullptr};
    return std::make_unique<CallsManager>(std::move(username), std::move(own));
  }));
  _state->initState(nullptr);
  // TavrelloState reports progress through changed, so the loop waits on that signal until
  // initialization is done.
  while (!_state->initialized()) {
    co_await qCoro(_state.get(), &TavrelloState::changed);
    if (!self) co_return static_cast<int>(ExitStatus::error);
  }
  // The startup error is preferred when one exists, because it explains better than the generic
  // hint.
  if (!_state->username()) {
    error(_state->startupError().value_or(QStringLiteral("nobody is logged in on this profile; run: tavrello-cli login NAME")));
    co_return static_cast<int>(ExitStatus::error);
  }
  if (_state->startupError() || !_state->calls()) {
    error(_state->startupError().value_or(QStringLiteral("call control is not available")));
    co_await ws.close();
    co_return static_cast<int>(ExitStatus::error);
  }
  _user = *_state->username();
  emitEvent("registered", Json{{"user", utf8(_user)}}, QStringLiteral("Registered as ") + _user);
  _calls = _state->calls();
  // Connected before startCall and before any wait, so no callStarted or conversation signal is
  // missed.
  observe(*_calls);
  // A call resumed at registration started before we listened.
  if (Call* resumed = _calls->current()) onCallStarted(resumed);

  // Typed text waits until the conversation reads it.
  if (_options.scriptFile.isEmpty()) {
    // Stream input goes through type(), which holds it in _early until talking starts.
    _input->stream([this](const QString& text) { type(text); }, [this] { inputEnded(); });
  }

  if (_options.command == Command::call) {
    // If the manager refuses to start the call, the run ends at once with status 1.
    if (!_calls->startCall(_options.peer)) finish(ExitStatus::error, QStringLiteral("error"), QStringLiteral("the call failed"));
  } else if (!_call) {
    emitEvent("waiting", Json::object(), QStringLiteral("Waiting for a call"));
  }

  while (!_status) {
    co_await qCoro(this, &Session::changedStatus);
    if (!self) co_return static_cast<int>(ExitStatus::error);
  }
  // The conversation and timers are stopped first, then the calls through _state, then the peer
  // connection, and finally the web socket.
  const int status = static_cast<int>(*_status);
  _channelWait.cancel();
  _scriptTimer.cancel();
  if (_chat) _chat->dispose();
  _input->setKeystrokeMode(false);
  // The calls go first: a call still under way is ended and its other side told.
  _state.reset();
  if (_peer->hasPeerConnection()) co_await _peer->close();
  co_await ws.close();
  co_return status;
}

// The first call wins: _finishing blocks later calls during the delay, and _status blocks them
// afterwards. The end event and status are delivered on a later turn of the event loop rather than
// inside the signal handler that called finish. After a callback request the delay is
// kCallbackGrace (3 s), so the request can complete before runCall tears down.
void Session::finish(ExitStatus status, const QString& reason, const QString& text) {
  if (_status || _finishing) return;
  _finishing = true;
  const auto done = [this, status, reason, text] {
    emitEvent("ended", Json{{"reason", utf8(reason)}, {"status", static_cast<int>(status)}},
              QStringLiteral("Call ended: ") + text);
    _status = status;
    Q_EMIT changedStatus();
  };
  if (_callbackSent) {
    Clock::instance().singleShot(kCallbackGrace, this, done);
  } else {
    QTimer::singleShot(0, this, done);
  }
}

// ---- what the calls report ----

void Session::observe(CallsManager& calls) {
  connect(&calls, &CallsManager::callStarted, this, &Session::onCallStarted);
  connect(&calls, &CallsManager::conversationStarted, this, &Session::openConversation);
  connect(&calls, &CallsManager::notice, this, [this](const QString& text, NoticeKind, int) {
    emitEvent("notice", Json{{"text", utf8(text)}}, text);
  });
  connect(&calls, &CallsManager::userNotFound, this, [this](const QString& username) {
    const QString text = QStringLiteral("User not found: ") + username;
    emitEvent("notice", Json{{"text", utf8(text)}}, text);
  });
  connect(&calls, &CallsManager::infoReceived, this, [this](const QString& title, const QString& body) {
    const QString text = title + QStringLiteral(": ") + body;
    emitEvent("notice", Json{{"text", utf8(text)}}, text);
  });
  // Our call went unanswered: the callback request is sent only when one was given.
  connect(&calls, &CallsManager::unavailable, this, [this](const QString& username, const std::optional<AppContact>&) {
    // Without --callback, an unanswered call sends nothing.
    if (_options.callbackMessage.isEmpty() || !_calls) return;
    _callbackSent = true;
    _calls->sendCallbackRequest(username, _options.callbackMessage);
  });
  connect(&calls, &CallsManager::callbackRequestReceived, this,
          [this](const QString& username, const AppContact& contact, const std::optional<QString>& body) {
            const QString message = body.value_or(QString());
            emitEvent("callback-request", Json{{"peer", utf8(username)}, {"message", utf8(message)}},
                      username + QStringLiteral(" asks for a call back: ") + message);
            // Calls back only with --call-back, when no call has been adopted and the manager is
            // idle. callUser runs on the next loop turn, outside the manager's own signal, and the
            // QPointer skips it if the manager is gone by then.
            if (!_options.callBack || _call || !_calls || _calls->state() != CallState::idle) return;
            _options.peer = username;
            QPointer<CallsManager> calls(_calls);
            QTimer::singleShot(0, this, [calls, username, contact] {
              if (calls) calls->callUser(username, contact);
            });
          });
}

// Adopts a call only when no live call is held and the run is not ending. An incoming ringing call
// goes to answerIncoming, and a resumed call in a later phase has its phase printed.
void Session::onCallStarted(Call* call) {
  // One call per run: later ones are the manager's to refuse or replace.
  if (!call || (_call && !_call->isEnded()) || _status || _finishing) return;
  _call = call;
  connect(call, &Call::phaseChanged, this, [this, call](CallPhase phase) { onPhase(call, phase); });
  connect(call, &Call::ended, this, [this, call](CallEnd reason) { onEnded(call, reason); });
  if (call->isOutgoing()) {
    const QString name = call->contact() ? call->contact()->name : call->peer();
    emitEvent("calling", Json{{"peer", utf8(name)}}, QStringLiteral("Searching for ") + name + QStringLiteral("..."));
  } else if (call->phase() == CallPhase::ringing) {
    emitEvent("ringing", Json{{"direction", "in"}, {"peer", utf8(call->peer())}},
              QStringLiteral("Incoming call from ") + call->peer());
    answerIncoming(call);
  } else {
    onPhase(call, call->phase());
  }
}

void Session::onPhase(Call* call, CallPhase phase) {
  // Signals from calls other than the adopted one are ignored.
  if (call != _call) return;
  if (phase == CallPhase::ringing && call->isOutgoing()) {
    emitEvent("ringing", Json{{"direction", "out"}, {"peer", utf8(call->peer())}},
              QStringLiteral("Ringing ") + call->peer() + QStringLiteral("..."));
  } else if (phase == CallPhase::linking) {
    emitEvent("accepted", Json{{"peer", utf8(call->peer())}},
              QStringLiteral("Call with ") + call->peer() + QStringLiteral(" accepted"));
  }
}

void Session::onEnded(Call* call, CallEnd reason) {
  if (call != _call) return;
  const QString peer = call->peer();
  const QString name = toString(reason);
  // Read before closeConversation clears _chat. A caller giving up mid-conversation gives status 3
  // rather than 8, and a failure reads "the link did not open" instead of "the call failed".
  const bool talking = _chat != nullptr;
  closeConversation();
  switch (reason) {
    case CallEnd::hungUpHere: return finish(ExitStatus::hungUpHere, name, QStringLiteral("hung up"));
    case CallEnd::canceledHere: return finish(ExitStatus::hungUpHere, name, QStringLiteral("canceled"));
    case CallEnd::hungUpByPeer: return finish(ExitStatus::hungUpByPeer, name, peer + QStringLiteral(" hung up"));
    case CallEnd::connectionLost:
      return finish(ExitStatus::hungUpByPeer, name, QStringLiteral("the connection was lost"));
    case CallEnd::peerDisconnected:
    case CallEnd::callEnded:
      return finish(ExitStatus::hungUpByPeer, name, peer + QStringLiteral(" left"));
    case CallEnd::declinedHere:
      return finish(ExitStatus::declined, name, QStringLiteral("declined the call from ") + peer);
    case CallEnd::declinedByPeer: return finish(ExitStatus::declined, name, peer + QStringLiteral(" declined"));
    case CallEnd::busy: return finish(ExitStatus::busy, name, peer + QStringLiteral(" is busy"));
    case CallEnd::offline:
    case CallEnd::notRegistered: return finish(ExitStatus::offline, name, peer + QStringLiteral(" is not online"));
    case CallEnd::timedOut: return finish(ExitStatus::timedOut, name, QStringLiteral("no answer"));
    case CallEnd::canceledByCaller:
      return finish(talking ? ExitStatus::hungUpByPeer : ExitStatus::canceled, name, peer + QStringLiteral(" gave up"));
    case CallEnd::replaced:
    case CallEnd::answeredElsewhere:
    case CallEnd::alreadyAnswered: return finish(ExitStatus::canceled, name, QStringLiteral("taken elsewhere"));
    case CallEnd::failed:
    case CallEnd::serverError:
    case CallEnd::loggedOut:
      return finish(ExitStatus::error, name, talking ? QStringLiteral("the link did not open")
                                                     : QStringLiteral("the call failed"));
  }
}

// With --answer or --decline the decision is made at once. Otherwise the next input line decides,
// and end of input declines.
void Session::answerIncoming(Call* call) {
  QPointer<Call> guard(call);
  if (_options.answer != AnswerMode::ask) {
    decide(guard, _options.answer == AnswerMode::answer);
    return;
  }
  _out.prompt(QStringLiteral("Answer the call from ") + call->peer() + QStringLiteral("? [y/N] "));
  QPointer<Session> self(this);
  _input->nextLine([self, guard](std::optional<QString> answer) {
    if (self) self->decide(guard, answer && isYes(*answer));
  });
}

void Session::decide(QPointer<Call> call, bool accept) {
  // The caller may have given up meanwhile.
  if (!_calls || !call || _calls->ringing() != call || _status || _finishing) return;
  if (accept) {
    _calls->accept();
  } else {
    _calls->decline();
  }
}

// ---- the conversation ----

void Session::openConversation(Call* call) {
  if (!call || call != _call || !_calls) return;
  _peerName = call->peer();
  chat::ChatParams params;
  params.targetUsername = call->peer();
  params.sessionId = call->sessionId();
  QPointer<Session> self(this);
  QPointer<Call> guard(call);
  params.onHangup = [self, guard]() {
    // _hangingUpHere, set by hangUpHere or interrupt, tells the manager who ended the call.
    if (!self || !self->_calls || !guard) return;
    // Ended here, or by the conversation itself when its link went down.
    self->_calls->conversationEnded(guard, self->_hangingUpHere ? CallEnd::hungUpHere : CallEnd::connectionLost);
  };
  chat::ChatServices services = chat::ChatServices::fromServices(*_peer);
  // No speech, tones or vibration in a terminal.
  services.ttsInit = nullptr;
  services.ttsSpeak = nullptr;
  services.ttsStop = nullptr;
  services.ttsUpdateSettings = nullptr;
  services.playSound = nullptr;
  services.haptics = nullptr;
  // No view: the composing field lives in the terminal, and a hang-up needs no confirmation.
  auto* chat = new chat::ChatController(std::move(params), std::move(services), nullptr, Clock::instance(), this);
  _chat = chat;
  connect(chat, &chat::ChatController::incomingWordArrived, this, [this](const QString& word) {
    emitEvent("word-in", Json{{"peer", utf8(_peerName)}, {"text", utf8(word)}}, _peerName + QStringLiteral(": ") + word);
  });
  connect(chat, &chat::ChatController::peerTypingChanged, this, [this](bool typing) {
    emitEvent("typing", Json{{"peer", utf8(_peerName)}, {"typing", typing}},
              _peerName + (typing ? QStringLiteral(" is typing...") : QStringLiteral(" stopped typing")));
  });
  connect(&chat->composer(), &chat::Composer::wordSent, this, [this](const QString& word, chat::SendOutcome outcome) {
    Json fields{{"peer", utf8(_peerName)}, {"text", utf8(word)}};
    QString line = QStringLiteral("> ") + word;
    if (outcome != chat::SendOutcome::sent) {
      fields["outcome"] = utf8(chat::toString(outcome));
      line += QStringLiteral("  (not sent: ") + chat::toString(outcome) + u')';
    }
    emitEvent("word-out", fields, line);
  });
  chat->open(_peer.get());
  // Starts the kChannelWait timer, and also catches a channel that is already open.
  waitForChannel();
}

void Session::closeConversation() {
  _channelWait.cancel();
  _scriptTimer.cancel();
  if (!_chat) return;
  _chat->dispose();
  _chat->deleteLater();
  _chat = nullptr;
}

// If the channel stays closed for kChannelWait (30 s), the run ends with status 1 and the manager
// hangs up.
void Session::waitForChannel() {
  _channelWait.cancel();
  _channelWait = Clock::instance().singleShot(kChannelWait, this, [this] {
    finish(ExitStatus::error, QStringLiteral("error"), QStringLiteral("the link did not open"));
    // The peer must not stay in a conversation that never opened: the manager tells it.
    if (_calls) _calls->hangUp();
  });
  // Already open: no state event is coming. Otherwise the channel's own event says when, before
  // any word it carries.
  const auto state = _peer->dataChannelState();
  if (state && *state == DataChannelState::Open) channelOpened();
}

void Session::channelOpened() {
  // Both the state signal and the already-open check in waitForChannel can call this. _talking
  // makes the second call do nothing.
  if (!_chat || _talking || _status || _finishing) return;
  _channelWait.cancel();
  emitEvent("channel-open", Json{{"peer", utf8(_peerName)}},
            QStringLiteral("Talking with ") + _peerName + QStringLiteral(" (end of input or Ctrl-C hangs up)"));
  // The code is printed so both sides can compare it.
  if (const auto code = _peer->verificationCode()) {
    emitEvent("verification", Json{{"peer", utf8(_peerName)}, {"code", utf8(*code)}}, compareCodeText(_peerName, *code));
  }
  startTalking();
}

// A script plays line by line. Otherwise the terminal switches to keystroke mode and any text or
// end of input buffered before the channel opened is replayed.
void Session::startTalking() {
  if (!_chat || _status) return;
  _talking = true;
  if (!_options.scriptFile.isEmpty()) {
    playScript();
    return;
  }
  _input->setKeystrokeMode(true);
  // Text typed before the link opened is waiting in the reader's consumer: replay it now.
  if (!_early.isEmpty()) type(std::exchange(_early, QString()));
  if (_earlyEnd) inputEnded();
}

void Session::type(const QString& text) {
  // Before talking starts, text is only buffered.
  if (!_talking) {
    _early += text;
    return;
  }
  if (!_chat || _chat->isHangingUp() || _status) return;
  auto& composer = _chat->composer();
  // Text is split into grapheme clusters, so an emoji made of several code points is passed on
  // whole and a backspace removes one whole character.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = graphemes.toNextBoundary();
    if (end < 0) end = text.size();
    QString piece = text.mid(start, end - start);
    start = end;
    // "\x04" is the Ctrl-D character. It ends input, and whatever follows it in this text is
    // dropped.
    if (piece == QLatin1String("\x04")) {  // Ctrl-D on a terminal read by keystroke
      inputEnded();
      return;
    }
    if (piece == QLatin1String("\x7f") || piece == QLatin1String("\b")) {
      // A backspace only edits the word being typed. With an empty current word it is ignored, so
      // sent words stay as they are.
      if (composer.currentWord().isEmpty()) continue;
      QString field = composer.fieldText();
      QTextBoundaryFinder last(QTextBoundaryFinder::Grapheme, field);
      last.toEnd();
      // Cuts the field before its last grapheme: "héllo" becomes "héll".
      const qsizetype cut = last.toPreviousBoundary();
      composer.textChanged(field.left(cut < 0 ? 0 : cut));
      continue;
    }
    if (piece == QLatin1String("\r") || piece == QLatin1String("\r\n")) piece = QStringLiteral("\n");
    // Single control characters other than newline and tab are dropped.
    if (piece.size() == 1 && piece.at(0).category() == QChar::Other_Control && piece.at(0) != u'\n' &&
        piece.at(0) != u'\t') {
      continue;
    }
    if (piece == QLatin1String("\t")) piece = QStringLiteral(" ");
    composer.textChanged(composer.fieldText() + piece);
    // Feeding the composer can end the conversation or the run, so the remaining text is dropped.
    if (!_chat || _status) return;
  }
}

// One step per line on the clock (not a coroutine): words that arrive meanwhile are shown when
// they arrive, and a call that ends during a pause leaves nothing suspended behind.
void Session::playScript() {
  // Running out of steps counts as the end of input, which hangs up.
  if (!_chat || _status || _finishing || _chat->isHangingUp()) return;
  if (_scriptIndex >= _script.steps.size()) {
    inputEnded();
    return;
  }
  const ScriptStep& step = _script.steps[_scriptIndex++];
  Milliseconds next = kScriptLineGap;
  if (step.kind == ScriptStep::Kind::pause) {
    // A pause step waits its own milliseconds instead of kScriptLineGap. A text step is typed,
    // then followed by the 10 ms gap.
    next = Milliseconds(step.milliseconds);
  } else {
    type(step.text);
  }
  _scriptTimer = Clock::instance().singleShot(next, this, [this] { playScript(); });
}

void Session::inputEnded() {
  // An end of input before the channel opens is remembered and replayed by startTalking.
  if (!_talking) {
    _earlyEnd = true;
    return;
  }
  if (_inputDone) return;
  _inputDone = true;
  // Runs once. The partly typed word is submitted before hanging up.
  if (_chat && !_chat->isHangingUp()) _chat->composer().submit();
  hangUpHere();
}

void Session::hangUpHere() {
  if (!_chat || _chat->isHangingUp()) return;
  _hangingUpHere = true;
  _chat->_handleHangup(true);  // started, not awaited; ends in onHangup
}

// ---- interruption ----

void Session::interrupt() {
  // A second interrupt, or one that comes while the run is finishing or before the calls exist,
  // restores the terminal and exits at once with status 1, skipping the normal teardown.
  static int interrupts = 0;
  if (++interrupts > 1 || _status || _finishing || !_calls) {
    TerminalInput::restore();
    std::_Exit(static_cast<int>(ExitStatus::error));
  }
  // During a conversation, hanging up goes through the chat, as at the end of input.
  if (_chat && _talking) {
    hangUpHere();
    return;
  }
  Call* call = _call;
  // With no live call, the run ends with status 0 and reason "interrupted".
  if (!call || call->isEnded()) {
    finish(ExitStatus::hungUpHere, QStringLiteral("interrupted"), QStringLiteral("interrupted"));
    return;
  }
  _hangingUpHere = true;
  // Whatever the phase, the other side is told; the call's end finishes the run.
  if (_calls->ringing() == call) {
    _calls->decline();
  } else {
    _calls->hangUp();
  }
}

}  // namespace tavrello::cli
