// End to end: the program's real shell and screens in this process (offscreen), tavrello-cli as a
// second user in its own process, and the real server, all on loopback inside one network
// namespace. The application's services are process-wide, so one server serves every case.
#include "server_fixture.h"

#include "common/deep_link.h"
#include "core/services/config_service.h"
#include "core/services/deep_link_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/services/webrtc_service.h"
#include "core/shell/shell_services.h"
#include "core/util/env_file.h"
#include "linux/single_instance.h"
#include "qt/qt_host_engine.h"
#include "run_task.h"
#include "ui/main/tavrello_app.h"
#include "ui/screens/calls/callback_request_dialog.h"
#include "ui/screens/chat/chat_dialogs.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/home/home_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <memory>

namespace tavrello::server::test {
namespace {

using tavrello::testing::pumpUntil;
using tavrello::testing::runTask;
using OJson = nlohmann::ordered_json;

// Written into the environment file as CALL_TIMEOUT. The timeout case waits (6 + 10) * 1000 =
// 16000 ms for the caller to end, which leaves ten seconds beyond the server's limit.
constexpr int kCallTimeoutSeconds = 6;

// The server behind every case.
class SharedServer final : public ServerTest {
 public:
  // TestBody is pure virtual in ::testing::Test, so it must be overridden before a SharedServer
  // can be created as a plain object. start and stop expose the fixture's protected SetUp and
  // TearDown so the suite can run them once, not per case.
  void TestBody() override {}
  void start() { SetUp(); }
  void stop() { TearDown(); }
  using ServerTest::createAccount;
  using ServerTest::mail_;
  using ServerTest::port;
};

// One tavrello-cli run with --json; its standard output read as events.
class Cli {
 public:
  // keepErrors: its standard error is kept for errors() instead of going to a file.
  Cli(const QString& envFile, const QString& profile, QStringList arguments,
      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(), bool keepErrors = false) {
    // The fixed options come first and the command follows. With cli() this gives "--json
    // --profile p --env-file f --allow-loopback <command...>", so every run uses the test's
    // environment file and a per-user profile.
    QStringList all{QStringLiteral("--json"), QStringLiteral("--profile"), profile, QStringLiteral("--env-file"), envFile};
    all += arguments;
    _process.setProcessEnvironment(environment);
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    // Without keepErrors, standard error is appended to /tmp/e2e_cli_<profile>.log, so every run
    // of one profile collects in the same file and errors() stays empty.
    if (!keepErrors) _process.setStandardErrorFile(QStringLiteral("/tmp/e2e_cli_%1.log").arg(profile), QIODevice::Append);
    _process.start(QStringLiteral(TAVRELLO_CLI), all);
    _process.waitForStarted(5000);
  }
  // A run still going when its Cli goes out of scope, for example after a failed ASSERT, is killed
  // here so it cannot linger into the next case.
  ~Cli() {
    if (_process.state() != QProcess::NotRunning) {
      _process.kill();
      _process.waitForFinished(5000);
    }
  }

  void write(const QString& text) { _process.write(text.toUtf8()); }
  // Sends SIGINT as Ctrl-C would, rather than QProcess::terminate's SIGTERM. The canceled-here
  // case expects exit status 0 after it.
  void interrupt() { ::kill(static_cast<pid_t>(_process.processId()), SIGINT); }

  // Drains whatever standard output is available and parses each complete newline-terminated line.
  // A partial last line stays in _buffer until a later call. Parsing is done without exceptions; a
  // line that is not JSON is kept as {"event":"unparsed","line":...} so it still shows in dump().
  // Events are only ever appended, so positions from indexOf stay valid across calls.
  const std::vector<OJson>& events() {
    _buffer += _process.readAllStandardOutput();
    int end;
    while ((end = _buffer.indexOf('\n')) >= 0) {
      const QByteArray line = _buffer.left(end);
      _buffer.remove(0, end + 1);
      auto parsed = OJson::parse(line.toStdString(), nullptr, false);
      _events.push_back(parsed.is_discarded() ? OJson{{"event", "unparsed"}, {"line", line.toStdString()}} : parsed);
    }
    return _events;
  }
  // value("event", "") treats an event without an "event" key as the empty name, so such an event
  // never matches.
  std::vector<OJson> named(const char* name) {
    std::vector<OJson> found;
    for (const auto& e : events()) {
      if (e.value("event", "") == name) found.push_back(e);
    }
    return found;
  }
  // Waits while the application's events keep running.
  bool waitFor(const char* name, int limitMs = 30'000) {
    // The loop also stops when the process has exited. The second check then makes an exit without
    // the event return false instead of hanging until the limit.
    return pumpUntil([&] { return !named(name).empty() || _process.state() == QProcess::NotRunning; }, limitMs) &&
           !named(name).empty();
  }
  // The exit status, or -1 when it did not end in time.
  int finish(int limitMs = 30'000) {
    // The final events() call reads output written just before exit, so named() and dump() see the
    // last lines. A process still running, or one ended by a signal (CrashExit), gives -1 rather
    // than a misleading exit code.
    pumpUntil([&] { return _process.state() == QProcess::NotRunning; }, limitMs);
    events();
    if (_process.state() != QProcess::NotRunning || _process.exitStatus() != QProcess::NormalExit) return -1;
    return _process.exitCode();
  }
  // Position of the first event `name` (with `text`, when given) in the output; -1 when absent.
  int indexOf(const char* name, const std::string& text = {}) {
    const auto& all = events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].value("event", "") == name && (text.empty() || all[i].value("text", "") == text)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  // Scans from the end, so the result is the position of the latest matching event; -1 when there
  // is none.
  int lastIndexOf(const char* name) {
    const auto& all = events();
    for (std::size_t i = all.size(); i > 0; --i) {
      if (all[i - 1].value("event", "") == name) return static_cast<int>(i - 1);
    }
    return -1;
  }
  // Collects each word-in event's "text" field in arrival order. Comparing it to an expected list
  // checks both the content and the order of words.
  QStringList wordsIn() {
    QStringList words;
    for (const auto& e : named("word-in")) words << QString::fromStdString(e.value("text", ""));
    return words;
  }
  std::string dump() {
    std::string out;
    for (const auto& e : events()) out += e.dump() + "\n";
    return out;
  }
  // Accumulates standard error across calls. It only receives data when the Cli was built with
  // keepErrors, since otherwise the channel goes to the log file.
  QString errors() {
    _errors += _process.readAllStandardError();
    return QString::fromUtf8(_errors);
  }

 private:
  QProcess _process;
  QByteArray _buffer;
  QByteArray _errors;
  std::vector<OJson> _events;
};

// Searches the descendants of every top-level widget and returns the first visible one whose
// accessible name matches. The top-level widgets themselves are not compared, because findChildren
// returns only children.
QWidget* visibleNamed(const QString& name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    const auto all = top->findChildren<QWidget*>();
    for (QWidget* w : all) {
      if (w->accessibleName() == name && w->isVisible()) return w;
    }
  }
  return nullptr;
}

// The last visible, enabled match is clicked, because found is overwritten on each hit. Passing
// within confines the search, so a "Call" or "Hang up" on another screen or dialog is not pressed
// by mistake. Returns false when nothing matches, which lets callers poll with pumpUntil.
bool clickNamed(const QString& name, QWidget* within = nullptr) {
  QAbstractButton* found = nullptr;
  const auto search = [&](QWidget* root) {
    for (auto* button : root->findChildren<QAbstractButton*>()) {
      if (button->accessibleName() == name && button->isVisible() && button->isEnabled()) found = button;
    }
  };
  if (within) {
    search(within);
  } else {
    for (QWidget* top : QApplication::topLevelWidgets()) search(top);
  }
  if (!found) return false;
  found->click();
  return true;
}

// The host's side of this process, as the program's Linux entry sets it up: the deep-link channel
// and the instance guard that later starts hand their link to.
class HostSide final : public host::HostMainWindow, public host::HostViewController {
 public:
  // _paths is declared before _lock, so it is already built when _lock reads _paths.lockFile. The
  // deep-link channel is added before registration. The instance server listens only if this
  // process won the lock, so guarding is true only when this process is the one a second start
  // hands its link to. Empty links are ignored.
  HostSide() : _paths(host::InstancePaths::forProfile({})), _lock(_paths.lockFile) {
    _engine.AddChannel(deepLinkChannelPair().hostEnd);
    host::RegisterDeepLinkChannel(_engine);
    guarding = _lock.tryAcquire() == host::InstanceLock::Result::acquired;
    _server = std::make_unique<host::InstanceServer>(_paths.socket, [](const std::string& link) {
      if (!link.empty()) host::HandleDeepLink(link);
    });
    if (guarding) guarding = _server->listen();
    host::SetMainWindow(this);
  }
  // Clears the registration so the host does not keep a pointer to a destroyed window.
  ~HostSide() override { host::SetMainWindow(nullptr); }
  host::HostViewController* view_controller() override { return this; }
  host::HostEngine* engine() override { return &_engine; }
  bool guarding = false;

 private:
  host::QtHostEngine _engine;
  host::InstancePaths _paths;
  host::InstanceLock _lock;
  std::unique_ptr<host::InstanceServer> _server;
};

class EndToEndTest : public ::testing::Test {
 protected:
  // Runs once for all cases. The server, accounts and environment file must exist before the CLI
  // users register. The three services are initialised in this order, and alice's id, name and
  // token are saved before TavrelloApp is built, so it opens already logged in. confirmHangup is
  // turned off so a click on "Hang up" ends the call without another dialog.
  static void SetUpTestSuite() {
    server = new SharedServer();
    server->start();
    alice = server->createAccount("alice");
    server->createAccount("dave");  // never online
    dir = new QTemporaryDir();
    envFile = dir->filePath(QStringLiteral("e2e.env"));
    QFile file(envFile);
    file.open(QIODevice::WriteOnly);
    const QString base = QStringLiteral("127.0.0.1:%1").arg(server->port());
    file.write(QStringLiteral("API_BASE_URL=http://%1/api\nWEB_BASE_URL=http://%1\nWS_URL=ws://%1\n"
                              "STUN_URL=stun:127.0.0.1:19302\nCALL_TIMEOUT=%2\nALLOW_LOOPBACK_CANDIDATES=true\n")
                   .arg(base)
                   .arg(kCallTimeoutSeconds)
                   .toUtf8());
    file.close();

    // The CLI users register, reading the mailed code from their standard input.
    for (const char* name : {"bob", "carol"}) registerCli(QString::fromLatin1(name));

    // The program as it starts, logged in as alice on the default profile.
    hostSide = new HostSide();
    // The override and load come before ConfigService::init so the services read this file and not
    // the user's.
    EnvFile::setOverridePath(envFile);
    EnvFile::instance().load(envFile);
    runTask(ConfigService::instance().init());
    runTask(PreferencesService::instance().init());
    runTask(SettingsService::instance().init());
    auto& preferences = PreferencesService::instance();
    runTask(preferences.saveUserId(QString::number(alice.id)));
    runTask(preferences.saveUsername(QStringLiteral("alice")));
    runTask(preferences.saveAuthToken(QString::fromStdString(alice.token)));
    GeneralSettings general = SettingsService::instance().generalSettings();
    general.confirmHangup = false;
    general.silentMode = true;
    general.textToSpeech = false;
    runTask(SettingsService::instance().updateGeneralSettings(general));
    runTask(SettingsService::instance().setLastLoggedInUser(QStringLiteral("alice")));
    const ShellServices services = ShellServices::fromSingletons();
    runTask(services.initDeepLinks());
    services.createSoundService();
    app = new TavrelloApp(services);
    app->resize(400, 800);
    app->show();
    // The screen is ready once HomeScreen exists and the app state reports a username, proving the
    // saved login was picked up.
    ASSERT_TRUE(pumpUntil([] { return home() != nullptr && app->state().username().has_value(); }, 30'000));
  }

  // The app is deleted before hostSide, which is registered as the main window. The 200 ms pump
  // with a predicate that is never true lets pending events and deferred deletions run before the
  // server stops.
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
    delete hostSide;
    hostSide = nullptr;
    pumpUntil([] { return false; }, 200);
    server->stop();
    delete server;
    delete dir;
  }

  static void registerCli(const QString& name) {
    const auto before = server->mail_->count();
    Cli login(envFile, name, {QStringLiteral("register"), name, QStringLiteral("--email"), name + QStringLiteral("@example.com")});
    login.write(QStringLiteral("y\n"));
    ASSERT_TRUE(pumpUntil([&] { return server->mail_->count() > before; }, 20'000)) << name.toStdString();
    const auto code = server->mail_->lastCodeFor(name.toStdString());
    ASSERT_TRUE(code.has_value());
    login.write(QString::fromStdString(*code) + u'\n');
    ASSERT_EQ(login.finish(), 0) << login.dump();
    ASSERT_EQ(login.named("logged-in").size(), 1u) << login.dump();
  }

  static HomeScreen* home() { return app ? app->findChild<HomeScreen*>() : nullptr; }
  // Skips screens whose controller is hanging up or disposed, so a screen from a call that is
  // still being torn down is not taken for the current one. Returns nullptr when no live screen
  // exists.
  static ChatScreen* chat() {
    const auto screens = app->findChildren<ChatScreen*>();
    for (ChatScreen* s : screens) {
      if (!s->controller().isHangingUp() && !s->controller().isDisposed()) return s;
    }
    return nullptr;
  }
  // Each case waits for this at its end so the next case starts with no conversation open and no
  // incoming-call prompt.
  static bool appIdle() { return chat() == nullptr && !visibleNamed(QStringLiteral("Incoming call")); }

  // Files are truncated, so a reused name is overwritten. The returned path is passed to the CLI's
  // --script option.
  QString script(const QString& name, const QString& text) {
    const QString path = dir->filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text.toUtf8());
    return path;
  }

  std::unique_ptr<Cli> cli(const QString& profile, QStringList arguments) {
    arguments.prepend(QStringLiteral("--allow-loopback"));
    return std::make_unique<Cli>(envFile, profile, arguments);
  }

  // Types into the conversation's input as a keyboard would, one character (or emoji) at a time.
  static void typeInApp(const QString& text) {
    auto* input = visibleNamed(QStringLiteral("Type a word"));
    ASSERT_NE(input, nullptr);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
      qsizetype end = graphemes.toNextBoundary();
      if (end < 0) end = text.size();
      QInputMethodEvent event;
      event.setCommitString(text.mid(start, end - start));
      QCoreApplication::sendEvent(input, &event);
      start = end;
    }
  }

  // A paste: the whole text arrives as one change of the input.
  static void pasteInApp(const QString& text) {
    auto* input = visibleNamed(QStringLiteral("Type a word"));
    ASSERT_NE(input, nullptr);
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(input, &event);
  }

  // Words the conversation on the application's side received, in order.
  QStringList appWords;
  // Requires a live chat screen. The lambda captures this, so callers keep the connection and
  // disconnect it before the case ends. Using app as the context drops the connection if app is
  // destroyed first.
  QMetaObject::Connection recordAppWords() {
    return QObject::connect(&chat()->controller(), &chat::ChatController::incomingWordArrived, app,
                            [this](const QString& word) { appWords << word; });
  }

  // Takes the first QLineEdit as a fallback, then prefers the one whose accessible name is "Enter
  // Tavrello username". The Call click is confined to the home screen.
  static void callFromApp(const QString& peer) {
    auto* input = home()->findChild<QLineEdit*>();
    for (auto* edit : home()->findChildren<QLineEdit*>()) {
      if (edit->accessibleName() == QStringLiteral("Enter Tavrello username")) input = edit;
    }
    ASSERT_NE(input, nullptr);
    input->setText(peer);
    ASSERT_TRUE(clickNamed(QStringLiteral("Call"), home()));
  }

  // Both sides remember the call with `peer` (the CLI's profile and the program's store).
  void expectAnsweredInHistories(const QString& cliUser) {
    // Checks the app's history for an answered entry with cliUser, then runs the CLI's history
    // command under cliUser's profile and looks for an answered entry whose peer is alice.
    const auto entries = runTask(HistoryService::instance().getHistory());
    bool appSide = false;
    for (const auto& entry : entries) appSide = appSide || (entry.username == cliUser && entry.wasAnswered);
    EXPECT_TRUE(appSide) << cliUser.toStdString();
    auto history = cli(cliUser, {QStringLiteral("history")});
    EXPECT_EQ(history->finish(), 0) << history->dump();
    bool cliSide = false;
    for (const auto& e : history->named("history")) {
      cliSide = cliSide || (e.value("peer", "") == "alice" && e.value("answered", false));
    }
    EXPECT_TRUE(cliSide) << history->dump();
  }

  // Static because the server, app and host wiring are built once per suite and shared by every
  // case.
  static SharedServer* server;
  static Account alice;
  static QTemporaryDir* dir;
  static QString envFile;
  static TavrelloApp* app;
  static HostSide* hostSide;
};

SharedServer* EndToEndTest::server = nullptr;
Account EndToEndTest::alice;
QTemporaryDir* EndToEndTest::dir = nullptr;
QString EndToEndTest::envFile;
TavrelloApp* EndToEndTest::app = nullptr;
HostSide* EndToEndTest::hostSide = nullptr;

// 300 'w' characters plus "énd", 303 in all. The word is long and ends in non-ASCII, so it tests
// that such a word arrives whole.
const QString kLongWord = QString(300, u'w') + QStringLiteral("\u00e9nd");

TEST_F(EndToEndTest, CliCallsTheAppWordsFlowBothWaysAndTheAppHangsUpWhileAThirdCallerIsBusy) {
  // The closing <pause 60000> keeps bob's call open while alice types and carol calls; alice's
  // hang-up ends it.
  const QString words = script(QStringLiteral("bob1.txt"),
                               QStringLiteral("hello alice\n\U0001F600\n") + kLongWord + QStringLiteral("\n<pause 60000>\n"));
  auto bob = cli(QStringLiteral("bob"), {QStringLiteral("call"), QStringLiteral("alice"), QStringLiteral("--script"), words});
  ASSERT_TRUE(pumpUntil([] { return visibleNamed(QStringLiteral("Incoming call")) != nullptr; })) << bob->dump();
  ASSERT_TRUE(clickNamed(QStringLiteral("Accept")));
  ASSERT_TRUE(pumpUntil([] { return chat() != nullptr; }));
  const auto recording = recordAppWords();
  ASSERT_TRUE(bob->waitFor("channel-open")) << bob->dump();

  // bob's words arrive whole and in order.
  const QStringList expected{QStringLiteral("hello"), QStringLiteral("alice"), QStringLiteral("\U0001F600"), kLongWord};
  EXPECT_TRUE(pumpUntil([&] { return appWords.size() >= expected.size(); })) << appWords.join(u' ').toStdString();
  EXPECT_EQ(appWords, expected);

  // alice types; bob sees the typing marker, then her words in order.
  typeInApp(QStringLiteral("hi bob, caf\u00e9 \U0001F44D "));
  pasteInApp(kLongWord + u' ');
  const QStringList fromAlice{QStringLiteral("hi"), QStringLiteral("bob,"), QStringLiteral("caf\u00e9"),
                              QStringLiteral("\U0001F44D"), kLongWord};
  EXPECT_TRUE(pumpUntil([&] { return bob->wordsIn().size() >= fromAlice.size(); })) << bob->dump();
  EXPECT_EQ(bob->wordsIn(), fromAlice);
  // The first typing event must report typing true: bob sees alice start before her first word.
  const auto typing = bob->named("typing");
  ASSERT_FALSE(typing.empty());
  EXPECT_TRUE(typing.front().value("typing", false));

  // A third user calling alice now finds her busy.
  auto carol = cli(QStringLiteral("carol"), {QStringLiteral("call"), QStringLiteral("alice")});
  // Exit status 5 with reason "busy": the server turns away a second caller while alice is in a
  // call.
  EXPECT_EQ(carol->finish(), 5) << carol->dump();
  EXPECT_EQ(carol->named("ended").at(0).value("reason", ""), "busy");

  // alice hangs up; bob's side ends as hung up by the peer.
  ASSERT_TRUE(clickNamed(QStringLiteral("Hang up"), chat()));
  // Status 3 and "hangup-remote" mean bob's side saw the other end close the call.
  EXPECT_EQ(bob->finish(), 3) << bob->dump();
  EXPECT_EQ(bob->named("ended").at(0).value("reason", ""), "hangup-remote");
  EXPECT_TRUE(pumpUntil(appIdle));
  QObject::disconnect(recording);
  expectAnsweredInHistories(QStringLiteral("bob"));
}

TEST_F(EndToEndTest, TheAppCallsTheCliAndTheCliHangsUpAtTheEndOfItsScript) {
  // After "bye now!" and a short pause the script ends, and bob hangs up himself; this yields
  // status 0 and "hangup-local".
  const QString words = script(QStringLiteral("bob2.txt"), QStringLiteral("<pause 1500>\nbye now!\n<pause 500>\n"));
  auto bob = cli(QStringLiteral("bob"), {QStringLiteral("wait"), QStringLiteral("--answer"), QStringLiteral("--script"), words});
  ASSERT_TRUE(bob->waitFor("registered")) << bob->dump();
  callFromApp(QStringLiteral("bob"));
  ASSERT_TRUE(bob->waitFor("channel-open")) << bob->dump();
  ASSERT_TRUE(pumpUntil([] { return chat() != nullptr; }));
  const auto recording = recordAppWords();
  EXPECT_EQ(bob->named("ringing").at(0).value("peer", ""), "alice");
  EXPECT_EQ(bob->finish(), 0) << bob->dump();
  EXPECT_EQ(bob->named("ended").at(0).value("reason", ""), "hangup-local");
  // The app received the words and left the conversation when bob hung up.
  EXPECT_EQ(appWords, (QStringList{QStringLiteral("bye"), QStringLiteral("now!")}));
  EXPECT_TRUE(pumpUntil(appIdle));
  QObject::disconnect(recording);
  expectAnsweredInHistories(QStringLiteral("bob"));
}

// Runs two calls in a row so the second code can be compared with the first.
TEST_F(EndToEndTest, BothEndsShowOneVerificationCodeNewForEachCallAndTheChannelOpensBeforeAnyWord) {
  std::string previous;
  for (int call = 0; call < 2; ++call) {
    auto bob = cli(QStringLiteral("bob"), {QStringLiteral("wait"), QStringLiteral("--answer")});
    ASSERT_TRUE(bob->waitFor("registered")) << bob->dump();
    // alice's side speaks the instant its channel opens, before any screen could.
    auto& peer = WebRTCService::instance();
    // Sends "first" the instant the data channel opens, before any screen reacts. The connection
    // is dropped right after bob hears a word, so it does not fire during the second call.
    const auto speaking = QObject::connect(&peer, &WebRTCService::dataChannelStateStream, app, [&peer](DataChannelState state) {
      if (state == DataChannelState::Open) peer.sendMessage(QStringLiteral("first"));
    });
    callFromApp(QStringLiteral("bob"));
    const bool heard = bob->waitFor("word-in");
    QObject::disconnect(speaking);
    ASSERT_TRUE(heard) << bob->dump();
    // The positions must run channel-open, then verification, then the word "first": the code is
    // shown before any word arrives.
    const int open = bob->indexOf("channel-open");
    const int verification = bob->indexOf("verification");
    const int word = bob->indexOf("word-in", "first");
    EXPECT_GE(open, 0) << bob->dump();
    EXPECT_LT(open, word) << bob->dump();
    EXPECT_LT(open, verification) << bob->dump();
    EXPECT_LT(verification, word) << bob->dump();
    ASSERT_GE(verification, 0) << bob->dump();

    // The terminal and the program show the same code; the program's shield opens it.
    const auto shown = bob->named("verification").at(0);
    EXPECT_EQ(shown.value("peer", ""), "alice");
    const std::string code = shown.value("code", "");
    // The CLI reports the code as a 15-character string.
    EXPECT_EQ(code.size(), 15u) << code;
    ASSERT_TRUE(pumpUntil([] { return chat()->verificationButton()->isVisible(); }));
    EXPECT_EQ(chat()->controller().verificationCode(), QString::fromStdString(code));
    chat()->verificationButton()->click();
    auto* dialog = chat()->findChild<VerificationCodeDialog*>();
    ASSERT_NE(dialog, nullptr);
    QStringList texts;
    // Non-breaking spaces in the labels are turned into plain spaces so the text can be compared
    // with an ordinary string.
    for (auto* label : dialog->findChildren<QLabel*>()) texts << label->text().replace(QChar::Nbsp, u' ');
    EXPECT_TRUE(texts.contains(QStringLiteral("Compare this code with bob: ") + QString::fromStdString(code)))
        << texts.join(u'|').toStdString();
    ASSERT_TRUE(clickNamed(QStringLiteral("Close"), dialog));

    // Each call brings new certificates, so a new code.
    if (call > 0) EXPECT_NE(code, previous);
    previous = code;

    ASSERT_TRUE(clickNamed(QStringLiteral("Hang up"), chat()));
    EXPECT_EQ(bob->finish(), 3) << bob->dump();
    EXPECT_TRUE(pumpUntil(appIdle));
  }
}

// 100 lines, "line0" to "line99", each sent by bob as a word.
TEST_F(EndToEndTest, AScriptIsTypedLineByLineSoAWordArrivingMeanwhileShowsAtOnce) {
  QString lines;
  for (int i = 0; i < 100; ++i) lines += QStringLiteral("line%1\n").arg(i);
  auto bob = cli(QStringLiteral("bob"), {QStringLiteral("wait"), QStringLiteral("--answer"), QStringLiteral("--script"),
                                         script(QStringLiteral("bob5.txt"), lines)});
  ASSERT_TRUE(bob->waitFor("registered")) << bob->dump();
  callFromApp(QStringLiteral("bob"));
  ASSERT_TRUE(pumpUntil([] { return chat() != nullptr; }));
  // alice answers bob's first word at once.
  bool answered = false;
  // std::exchange makes only the first incoming word trigger the reply. singleShot(0) defers the
  // typing until after the signal's emission returns.
  const auto answering = QObject::connect(&chat()->controller(), &chat::ChatController::incomingWordArrived, app, [&] {
    if (std::exchange(answered, true)) return;
    QTimer::singleShot(0, app, [] { typeInApp(QStringLiteral("ping ")); });
  });
  EXPECT_EQ(bob->finish(), 0) << bob->dump();
  QObject::disconnect(answering);
  EXPECT_EQ(bob->named("word-out").size(), 100u) << bob->dump();
  // bob saw alice's word while his script was still being typed, not after it.
  const int ping = bob->indexOf("word-in", "ping");
  EXPECT_GE(ping, 0) << bob->dump();
  // The ping must appear before bob's last word-out, proving it was shown while his script was
  // still being sent.
  EXPECT_LT(ping, bob->lastIndexOf("word-out")) << bob->dump();
  EXPECT_TRUE(pumpUntil(appIdle));
}

TEST_F(EndToEndTest, RefusedAndUnreachableCallsEndWithTheirOwnStatus) {
  // The app declines bob's call.
  {
    auto bob = cli(QStringLiteral("bob"), {QStringLiteral("call"), QStringLiteral("alice")});
    ASSERT_TRUE(pumpUntil([] { return visibleNamed(QStringLiteral("Incoming call")) != nullptr; })) << bob->dump();
    ASSERT_TRUE(clickNamed(QStringLiteral("Decline")));
    // Status 4 when the callee declines.
    EXPECT_EQ(bob->finish(), 4) << bob->dump();
    EXPECT_TRUE(pumpUntil(appIdle));
  }
  // bob declines the app's call.
  {
    auto bob = cli(QStringLiteral("bob"), {QStringLiteral("wait"), QStringLiteral("--decline")});
    ASSERT_TRUE(bob->waitFor("registered")) << bob->dump();
    callFromApp(QStringLiteral("bob"));
    EXPECT_EQ(bob->finish(), 4) << bob->dump();
    EXPECT_EQ(bob->named("ringing").size(), 1u);
    EXPECT_TRUE(pumpUntil(appIdle));
  }
  // alice gives up while it rings at bob, who was still being asked.
  {
    auto bob = cli(QStringLiteral("bob"), {QStringLiteral("wait")});
    ASSERT_TRUE(bob->waitFor("registered")) << bob->dump();
    callFromApp(QStringLiteral("bob"));
    ASSERT_TRUE(bob->waitFor("ringing")) << bob->dump();
    bool clicked = false;
    // The assignment keeps clicked true after the first successful click, and || short-circuits,
    // so "Hang up" is pressed once, as soon as it is there.
    ASSERT_TRUE(pumpUntil([&] { return clicked = clicked || clickNamed(QStringLiteral("Hang up")); }));
    // Status 8 with reason "canceled": the caller gave up while it was ringing at bob.
    EXPECT_EQ(bob->finish(), 8) << bob->dump();
    EXPECT_EQ(bob->named("ended").at(0).value("reason", ""), "canceled");
    EXPECT_TRUE(pumpUntil(appIdle));
  }
  // bob gives up (Ctrl-C) while it rings at alice: her ringing stops.
  {
    auto bob = cli(QStringLiteral("bob"), {QStringLiteral("call"), QStringLiteral("alice")});
    ASSERT_TRUE(pumpUntil([] { return visibleNamed(QStringLiteral("Incoming call")) != nullptr; })) << bob->dump();
    bob->interrupt();
    // A caller that gives up with Ctrl-C ends with status 0 and "canceled-here", and alice's
    // prompt goes away.
    EXPECT_EQ(bob->finish(), 0) << bob->dump();
    EXPECT_EQ(bob->named("ended").at(0).value("reason", ""), "canceled-here");
    EXPECT_TRUE(pumpUntil([] { return visibleNamed(QStringLiteral("Incoming call")) == nullptr; }));
  }
  // Nobody there: a registered user who is offline, and no such user.
  struct Case {
    const char* callee;
    const char* reason;
  };
  // dave was created in suite setup but never logs in; "nobody-here" has no account. Both end with
  // status 6 but with different reasons.
  for (const Case& c : {Case{"dave", "offline"}, Case{"nobody-here", "not-registered"}}) {
    auto bob = cli(QStringLiteral("bob"), {QStringLiteral("call"), QString::fromLatin1(c.callee)});
    EXPECT_EQ(bob->finish(), 6) << c.callee << bob->dump();
    ASSERT_FALSE(bob->named("ended").empty()) << c.callee;
    EXPECT_EQ(bob->named("ended").at(0).value("reason", ""), c.reason) << c.callee;
  }
}

TEST_F(EndToEndTest, AnUnansweredCallTimesOutAndItsCallbackRequestIsCalledBack) {
  auto bob = cli(QStringLiteral("bob"), {QStringLiteral("call"), QStringLiteral("alice"), QStringLiteral("--callback"),
                                         QStringLiteral("ring me back")});
  ASSERT_TRUE(pumpUntil([] { return visibleNamed(QStringLiteral("Incoming call")) != nullptr; })) << bob->dump();
  // Status 7 and "timeout" once the server's CALL_TIMEOUT passes without an answer.
  EXPECT_EQ(bob->finish((kCallTimeoutSeconds + 10) * 1000), 7) << bob->dump();
  EXPECT_EQ(bob->named("ended").at(0).value("reason", ""), "timeout");

  // alice gets the request and calls back; bob now waits and answers.
  CallbackRequestDialog* dialog = nullptr;
  // The dialog may be a child of a top-level widget or a top-level widget itself, so both places
  // are checked; the last visible match is kept.
  ASSERT_TRUE(pumpUntil([&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      for (auto* d : top->findChildren<CallbackRequestDialog*>()) {
        if (d->isVisible()) dialog = d;
      }
      if (auto* d = qobject_cast<CallbackRequestDialog*>(top); d && d->isVisible()) dialog = d;
    }
    return dialog != nullptr;
  }));
  const QString words = script(QStringLiteral("bob3.txt"), QStringLiteral("thanks\n<pause 300>\n"));
  auto waiting = cli(QStringLiteral("bob"), {QStringLiteral("wait"), QStringLiteral("--answer"), QStringLiteral("--script"), words});
  ASSERT_TRUE(waiting->waitFor("registered")) << waiting->dump();
  // The Call click is confined to the dialog, so the home screen's Call button is not used.
  ASSERT_TRUE(clickNamed(QStringLiteral("Call"), dialog));
  EXPECT_EQ(waiting->finish(), 0) << waiting->dump();
  EXPECT_EQ(waiting->named("channel-open").size(), 1u) << waiting->dump();
  EXPECT_TRUE(pumpUntil(appIdle));
}

TEST_F(EndToEndTest, ALoginWithoutAKeyringStopsBeforeACodeIsMailed) {
  // No session bus, so no Secret Service: the token could not be kept.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The bus address points at a path that does not exist and DISPLAY is removed.
  environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
  environment.remove(QStringLiteral("DISPLAY"));
  const auto mailed = server->mail_->count();
  Cli login(envFile, QStringLiteral("nokeyring"), {QStringLiteral("login"), QStringLiteral("bob")}, environment);
  login.write(QStringLiteral("y\n"));
  // Status 1 with exactly one error event that mentions the keyring. The unchanged mail count
  // shows the CLI stopped before the server mailed a code.
  EXPECT_EQ(login.finish(), 1) << login.dump();
  const auto errors = login.named("error");
  ASSERT_EQ(errors.size(), 1u) << login.dump();
  EXPECT_NE(errors[0].value("message", "").find("keyring"), std::string::npos) << login.dump();
  EXPECT_EQ(server->mail_->count(), mailed);
}

TEST_F(EndToEndTest, ALinkGivenToASecondStartPlacesTheCall) {
  // The case relies on this process holding the instance lock, so the second start hands over its
  // link instead of running alone.
  ASSERT_TRUE(hostSide->guarding);
  const QString words = script(QStringLiteral("bob4.txt"), QStringLiteral("linked\n<pause 300>\n"));
  auto bob = cli(QStringLiteral("bob"), {QStringLiteral("wait"), QStringLiteral("--answer"), QStringLiteral("--script"), words});
  ASSERT_TRUE(bob->waitFor("registered")) << bob->dump();

  // A second start of the program with the link: it hands the link over and ends.
  QProcess second;
  // Merged channels let readAll() show both of the second process's outputs if its exit code is
  // wrong.
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.start(QStringLiteral(TAVRELLO_PROGRAM), {QStringLiteral("tavrello://bob")});
  ASSERT_TRUE(pumpUntil([&] { return second.state() == QProcess::NotRunning; }, 15'000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();

  // The running program calls bob; bob answers, types, hangs up.
  ASSERT_TRUE(bob->waitFor("channel-open")) << bob->dump();
  EXPECT_EQ(bob->named("ringing").at(0).value("peer", ""), "alice");
  EXPECT_EQ(bob->finish(), 0) << bob->dump();
  EXPECT_TRUE(pumpUntil(appIdle));
}

// The program as a user runs it against the local backend, with the environment file scripts/run
// writes (STUN_URL empty; loopback candidates added, as this runs in a loopback-only namespace).
// It takes a link to bob on its command line and calls him; bob answers and types.
//  - Without debug mode, no word of the conversation reaches either side's standard error, and
//    nothing names a host outside this machine (no STUN server is asked).
//  - In debug mode, or with the chat's content category enabled explicitly, the lines that carry
//    the words are written.
TEST_F(EndToEndTest, TheConsoleKeepsTheConversationPrivateUnlessAskedAndNamesNoOutsideHost) {
  const QStringList words = {QStringLiteral("kumquat"), QStringLiteral("persimmon"), QStringLiteral("tamarind")};
  const struct {
    const char* name;
    const char* debugMode;
    const char* rules;  // QT_LOGGING_RULES for both processes
    bool wordsWritten;
  } cases[] = {
      {"as shipped", "false", "", false},
      {"debug mode", "true", "", true},
      {"the content categories asked for", "false", "tavrello.chat.content=true;tavrello.peer.content=true", true},
  };
  const QString bobScript =
      script(QStringLiteral("console.txt"), words.join(u' ') + QStringLiteral(".\n<pause 2000>\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name depends only on debugMode, so the first and third cases share
    // "local-false.env". Truncate makes each case write it afresh.
    const QString env = dir->filePath(QStringLiteral("local-%1.env").arg(QLatin1String(c.debugMode)));
    QFile file(env);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("API_BASE_URL=http://127.0.0.1:%1/api\nWEB_BASE_URL=http://127.0.0.1:%1\n"
                              "WS_URL=ws://127.0.0.1:%1\nDEBUG_MODE=%2\nCALL_TIMEOUT=30\nAVATAR_SIZE=200\nSTUN_URL=\n"
                              "ALLOW_LOOPBACK_CANDIDATES=true\n")
                   .arg(server->port())
                   .arg(QLatin1String(c.debugMode))
                   .toUtf8());
    file.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // An inherited QT_LOGGING_RULES is removed first, so only the case's own rules apply, or none
    // when rules is empty.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (*c.rules) environment.insert(QStringLiteral("QT_LOGGING_RULES"), QString::fromLatin1(c.rules));

    // keepErrors is true so bob's standard error can be searched; --verbose is on for every case.
    Cli bob(env, QStringLiteral("bob"),
            {QStringLiteral("--verbose"), QStringLiteral("--allow-loopback"), QStringLiteral("wait"),
             QStringLiteral("--answer"), QStringLiteral("--script"), bobScript},
            environment, true);
    ASSERT_TRUE(bob.waitFor("registered")) << bob.dump() << bob.errors().toStdString();

    QProcess carol;
    carol.setProcessEnvironment(environment);
    carol.setProcessChannelMode(QProcess::SeparateChannels);
    // A separate program process under the profile carol, started with a link to bob, places the
    // call.
    carol.start(QStringLiteral(TAVRELLO_PROGRAM), {QStringLiteral("--profile"), QStringLiteral("carol"),
                                                   QStringLiteral("--env-file"), env, QStringLiteral("tavrello://bob")});
    ASSERT_TRUE(carol.waitForStarted(10'000));
    QByteArray carolErr;
    QByteArray carolOut;
    const auto readCarol = [&]() {
      carolErr += carol.readAllStandardError();
      carolOut += carol.readAllStandardOutput();
    };
    const int status = bob.finish(60'000);
    // The last word has arrived once the program has shown it for a moment.
    pumpUntil([&]() { readCarol(); return false; }, 1000);
    // terminate asks the process to end; kill follows if it has not ended within 10 s.
    carol.terminate();
    if (!carol.waitForFinished(10'000)) carol.kill();
    carol.waitForFinished(5000);
    readCarol();
    const QString programErrors = QString::fromUtf8(carolErr);
    const QString program = programErrors + QString::fromUtf8(carolOut);
    const QString cliErrors = bob.errors();
    ASSERT_EQ(status, 0) << bob.dump() << cliErrors.toStdString() << program.toStdString();
    ASSERT_EQ(bob.named("word-out").size(), 3u) << bob.dump();
    // The words did arrive: the program's ordinary lines say so without naming them (one line per
    // word on whether it vibrates).
    EXPECT_GE(programErrors.count(QStringLiteral("hould vibrate")), words.size()) << programErrors.toStdString();

    // Each word must appear in both processes' standard error exactly when the case expects words
    // to be written.
    for (const QString& word : words) {
      EXPECT_EQ(programErrors.contains(word), c.wordsWritten) << word.toStdString();
      EXPECT_EQ(cliErrors.contains(word), c.wordsWritten) << word.toStdString();
    }
    if (c.wordsWritten) {
      EXPECT_TRUE(programErrors.contains(QStringLiteral("Received message: kumquat")));
      EXPECT_TRUE(cliErrors.contains(QStringLiteral(" *** Sending current word: kumquat")));
    }
    // No STUN server and no other host beyond this machine.
    EXPECT_TRUE(program.contains(QStringLiteral("ICE servers: \n"))) << program.toStdString();
    EXPECT_FALSE(program.contains(QStringLiteral("google"), Qt::CaseInsensitive));
    static const QRegularExpression address(QStringLiteral("\\b(?:stuns?|turns?|https?|wss?):(?://)?([^/:\\s?\"]+)"));
    for (auto it = address.globalMatch(program); it.hasNext();) {
      const QString host = it.next().captured(1);
      EXPECT_TRUE(host == QStringLiteral("127.0.0.1") || host == QStringLiteral("localhost")) << host.toStdString();
    }
  }
}

}  // namespace
}  // namespace tavrello::server::test
