// Keystroke to paint: a word finished by a keystroke in one program's conversation screen until
// its first frame is painted in the other program's conversation screen, over the real WebRTC
// engine. Also measures the data channel's round trip in the same run, as the reference.
//
// Three processes inside a loopback-only network namespace (the program re-executes itself
// through netns-run.sh): this one relays the signaling (the tests' WebSocket fixture on
// 127.0.0.1) and starts a typing child and a painting child, both with real conversation screens
// on the offscreen platform. Both children stamp events with CLOCK_MONOTONIC (steady_clock),
// which all processes share, and print them; this process pairs them.
//
//   chat_latency_bench [--words N] [--pings M] [--gap-ms G]
//
// Every wait is bounded: 20 s for the channel, 5 s per ping and per word, 180 s in all.

#include "core/chat/chat_controller.h"
#include "platform/log.h"
#include "signaling_peer.h"
#include "ui/screens/chat/animations_container.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/chat/hidden_input.h"
#include "ws_fixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QProcess>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace tavrello;
using namespace tavrello::testing;

namespace {

constexpr char kPing[] = "ping:";
constexpr char kOpenScreen[] = "bench:open-screen";
constexpr char kScreenReady[] = "bench:screen-ready";

qint64 monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Options {
  int words = 100;
  int pings = 200;
  int gapMs = 200;
  QString role;
  QString relay;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--words") == 0) o.words = std::clamp(std::atoi(argv[i + 1]), 1, 1000);
    if (std::strcmp(argv[i], "--pings") == 0) o.pings = std::clamp(std::atoi(argv[i + 1]), 1, 5000);
    if (std::strcmp(argv[i], "--gap-ms") == 0) o.gapMs = std::clamp(std::atoi(argv[i + 1]), 20, 2000);
    if (std::strcmp(argv[i], "--role") == 0) o.role = QString::fromLocal8Bit(argv[i + 1]);
    if (std::strcmp(argv[i], "--relay") == 0) o.relay = QString::fromLocal8Bit(argv[i + 1]);
  }
  return o;
}

// Waits on the event loop until `done` holds or `limitMs` passes.
bool waitFor(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) {
    QEventLoop loop;
    QTimer::singleShot(1, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

// The conversation's services over the real session, with speech, sounds, history and the
// signaling server left out: they are not on the path being measured.
chat::ChatServices benchServices(WebRTCService& peer) {
  chat::ChatServices s = chat::ChatServices::fromServices(peer);
  s.sendSignaling = [](const nlohmann::ordered_json&) {};
  s.generalSettings = [] {
    GeneralSettings g;
    g.showWelcomeMessage = false;
    g.hapticFeedback = false;
    g.textToSpeech = false;
    g.themeMode = ThemeMode::light;
    return g;
  };
  s.chatSettings = [] { return ChatSettings(); };
  s.presetWords = [] { return PresetWordsSettings().presetWords; };
  s.updateGeneralSettings = [](GeneralSettings) -> QCoro::Task<void> { co_return; };
  s.loggedInUser = [] { return QStringLiteral("bench"); };
  s.debugMode = [] { return false; };
  s.getHistory = []() -> QCoro::Task<QList<CallHistoryEntry>> { co_return QList<CallHistoryEntry>(); };
  s.updateHistory = [](QString, QDateTime, bool, std::optional<AppContact>) -> QCoro::Task<void> { co_return; };
  s.ttsInit = []() -> QCoro::Task<void> { co_return; };
  s.ttsSpeak = [](const QString&) {};
  s.ttsStop = []() -> QCoro::Task<void> { co_return; };
  s.ttsUpdateSettings = []() -> QCoro::Task<void> { co_return; };
  s.playSound = [](const QString&) {};
  s.haptics = nullptr;
  return s;
}

std::unique_ptr<ChatScreen> openScreen(SignalingPeer& peer, const QString& target) {
  chat::ChatParams params;
  params.targetUsername = target;
  params.contact = AppContact(target, target, 3);
  params.onHangup = [] {};
  auto screen = std::make_unique<ChatScreen>(params, benchServices(peer.service()), &peer.service());
  screen->resize(480, 720);
  screen->show();
  return screen;
}

QString wordFor(int i) {
  // Letters only, unique per index: "wa", "wb", ... "wza" ...
  QString word = QStringLiteral("w");
  do {
    word += QChar(u'a' + i % 26);
    i /= 26;
  } while (i > 0);
  return word;
}

void sendKey(QWidget* target, int key, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &release);
}

// Records the first painted frame of every incoming word of the word display.
class FirstPaintProbe : public QObject {
 public:
  explicit FirstPaintProbe(AnimationsContainer* display) : _display(display) { display->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != _display || event->type() != QEvent::Paint) return false;
    // Paint first, then stamp: the time is when the frame is drawn.
    watched->event(event);
    const qint64 now = monotonicNs();
    for (const chat::WordSpec& shown : _display->specs()) {
      if (shown.outgoing || _seen.contains(shown.identity)) continue;
      _seen.insert(shown.identity);
      std::printf("painted %s %lld\n", qPrintable(shown.word), static_cast<long long>(now));
    }
    std::fflush(stdout);
    return true;
  }

 private:
  AnimationsContainer* _display;
  QSet<QString> _seen;
};

int runPainter(const Options& o) {
  SignalingPeer peer(QStringLiteral("bob"), o.relay);
  std::unique_ptr<ChatScreen> screen;
  std::unique_ptr<FirstPaintProbe> probe;
  bool done = false;
  QObject::connect(&peer.service(), &WebRTCService::messageStream, &peer, [&](const Message& message) {
    if (message.isMe()) return;
    if (screen) {
      // Taken before the conversation sees the message: splits the channel from the painting.
      std::printf("arrived %s %lld\n", qPrintable(message.text), static_cast<long long>(monotonicNs()));
      std::fflush(stdout);
    }
    if (message.text.startsWith(QLatin1String(kPing))) {
      peer.service().sendMessage(message.text);
    } else if (message.text == QLatin1String(kOpenScreen) && !screen) {
      screen = openScreen(peer, QStringLiteral("alice"));
      probe = std::make_unique<FirstPaintProbe>(screen->wordDisplay());
      peer.service().sendMessage(QString::fromLatin1(kScreenReady));
    } else if (message.text == QLatin1String("bench:done")) {
      done = true;
    }
  });
  if (!waitFor([&] { return peer.channelOpen(); }, 30000)) {
    std::fprintf(stderr, "painter: channel not open\n");
    return 1;
  }
  waitFor([&] { return done; }, 170000);
  probe.reset();
  screen.reset();
  QCoro::waitFor(peer.service().close());
  return done ? 0 : 1;
}

int runTyper(const Options& o) {
  SignalingPeer peer(QStringLiteral("alice"), o.relay);
  if (!waitFor([&] { return peer.signalingOpen(); }, 10000)) return 1;
  peer.call(QStringLiteral("bob"), QString::number(QDateTime::currentMSecsSinceEpoch()));
  if (!waitFor([&] { return peer.channelOpen(); }, 20000)) {
    std::fprintf(stderr, "typer: channel not open: %s\n", qPrintable(peer.errors().join(u';')));
    return 1;
  }

  // The channel's round trip: sequential pings the far side sends straight back.
  QString awaited;
  qint64 sentAt = 0;
  bool ready = false;
  QObject::connect(&peer.service(), &WebRTCService::messageStream, &peer, [&](const Message& message) {
    if (message.isMe()) return;
    if (!awaited.isEmpty() && message.text == awaited) {
      std::printf("rtt %lld\n", static_cast<long long>(monotonicNs() - sentAt));
      awaited.clear();
    } else if (message.text == QLatin1String(kScreenReady)) {
      ready = true;
    }
  });
  for (int i = 0; i < o.pings; ++i) {
    awaited = QString::fromLatin1(kPing) + QString::number(i);
    sentAt = monotonicNs();
    peer.service().sendMessage(awaited);
    if (!waitFor([&] { return awaited.isEmpty(); }, 5000)) std::printf("lost ping %d\n", i);
  }
  std::fflush(stdout);

  peer.service().sendMessage(QString::fromLatin1(kOpenScreen));
  if (!waitFor([&] { return ready; }, 10000)) return 1;
  auto screen = openScreen(peer, QStringLiteral("bob"));
  waitFor([] { return false; }, 300);  // the screen's opening steps

  // Each word typed into the hidden input; the space that finishes it is stamped just before it
  // goes into the composing path.
  QWidget* input = screen->input();
  // One word first, not counted: the first text either process draws loads its fonts.
  for (const QChar c : QStringLiteral("warm")) sendKey(input, Qt::Key_A + (c.unicode() - u'a'), QString(c));
  sendKey(input, Qt::Key_Space, QStringLiteral(" "));
  waitFor([] { return false; }, 500);
  for (int i = 0; i < o.words; ++i) {
    const QString word = wordFor(i);
    for (const QChar c : word) sendKey(input, Qt::Key_A + (c.unicode() - u'a'), QString(c));
    const qint64 stamp = monotonicNs();
    sendKey(input, Qt::Key_Space, QStringLiteral(" "));
    std::printf("sent %s %lld\n", qPrintable(word), static_cast<long long>(stamp));
    std::fflush(stdout);
    waitFor([] { return false; }, o.gapMs);
  }
  waitFor([] { return false; }, 1000);  // the last words arrive
  peer.service().sendMessage(QStringLiteral("bench:done"));
  waitFor([] { return false; }, 300);
  screen.reset();
  QCoro::waitFor(peer.service().close());
  return 0;
}

struct Collected {
  std::vector<double> rttMs;
  std::vector<std::pair<QString, qint64>> sent;  // in the order typed
  std::map<QString, qint64> painted;
  std::map<QString, qint64> arrived;
  int lostPings = 0;
};

void collect(const QByteArray& output, Collected& c) {
  for (const QByteArray& line : output.split('\n')) {
    const QList<QByteArray> parts = line.trimmed().split(' ');
    if (parts.size() == 2 && parts[0] == "rtt") c.rttMs.push_back(parts[1].toLongLong() / 1e6);
    if (parts.size() == 3 && parts[0] == "lost") ++c.lostPings;
    if (parts.size() == 3 && parts[0] == "sent") c.sent.emplace_back(QString::fromLatin1(parts[1]), parts[2].toLongLong());
    if (parts.size() == 3 && parts[0] == "arrived") c.arrived[QString::fromLatin1(parts[1])] = parts[2].toLongLong();
    if (parts.size() == 3 && parts[0] == "painted") c.painted[QString::fromLatin1(parts[1])] = parts[2].toLongLong();
  }
}

int runParent(int argc, char** argv, const Options& o) {
  QCoreApplication app(argc, argv);
  WsFixture relay;
  SignalingPeer::relayCallMessages(relay);

  QStringList common{QStringLiteral("--relay"), relay.url(), QStringLiteral("--words"), QString::number(o.words),
                     QStringLiteral("--pings"), QString::number(o.pings), QStringLiteral("--gap-ms"),
                     QString::number(o.gapMs)};
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  QProcess painter;
  QProcess typer;
  for (QProcess* child : {&painter, &typer}) {
    child->setProcessEnvironment(env);
    child->setProcessChannelMode(QProcess::SeparateChannels);
    child->setReadChannel(QProcess::StandardOutput);
  }
  painter.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--role"), QStringLiteral("painter")} + common);
  if (!painter.waitForStarted(5000)) return 1;
  relay.waitForConnections(1, 10000);
  typer.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--role"), QStringLiteral("typer")} + common);
  if (!typer.waitForStarted(5000)) return 1;

  QByteArray typerOut;
  QByteArray painterOut;
  QObject::connect(&typer, &QProcess::readyReadStandardOutput, [&] { typerOut += typer.readAllStandardOutput(); });
  QObject::connect(&painter, &QProcess::readyReadStandardOutput, [&] { painterOut += painter.readAllStandardOutput(); });
  const bool finished = waitFor(
      [&] { return typer.state() == QProcess::NotRunning && painter.state() == QProcess::NotRunning; }, 180000);
  if (!finished) {
    typer.kill();
    painter.kill();
    typer.waitForFinished(2000);
    painter.waitForFinished(2000);
  }
  typerOut += typer.readAllStandardOutput();
  painterOut += painter.readAllStandardOutput();
  const QByteArray errors = typer.readAllStandardError() + painter.readAllStandardError();
  if (!finished || typer.exitCode() != 0 || painter.exitCode() != 0) {
    std::fprintf(stderr, "children failed (finished=%d typer=%d painter=%d)\n%s\n", finished, typer.exitCode(),
                 painter.exitCode(), errors.right(4000).constData());
  }

  Collected c;
  collect(typerOut, c);
  collect(painterOut, c);
  std::vector<double> latencyMs;
  std::vector<double> channelMs;  // keystroke until the painting program's loop has the message
  std::vector<double> paintMs;    // from there until the first frame is painted
  int missing = 0;
  for (const auto& [word, at] : c.sent) {
    const auto painted = c.painted.find(word);
    if (painted == c.painted.end()) {
      ++missing;
      continue;
    }
    latencyMs.push_back((painted->second - at) / 1e6);
    const auto arrived = c.arrived.find(word);
    if (arrived != c.arrived.end()) {
      channelMs.push_back((arrived->second - at) / 1e6);
      paintMs.push_back((painted->second - arrived->second) / 1e6);
    }
  }
  const double frameMs = 1000.0 / 60.0;
  const double rttP50 = percentile(c.rttMs, 50);
  const double rttP99 = percentile(c.rttMs, 99);
  std::printf("channel round trip: n=%zu p50=%.2f ms p99=%.2f ms lost=%d\n", c.rttMs.size(), rttP50, rttP99,
              c.lostPings);
  // The slowest words by their order of typing, to tell one-off stalls from a steady cost.
  std::vector<std::pair<double, int>> slowest;
  int index = 0;
  for (const auto& [word, at] : c.sent) {
    const auto painted = c.painted.find(word);
    if (painted != c.painted.end()) slowest.emplace_back((painted->second - at) / 1e6, index);
    ++index;
  }
  std::sort(slowest.rbegin(), slowest.rend());
  slowest.resize(std::min<size_t>(slowest.size(), 5));
  std::printf("slowest (ms, index of the word typed):");
  for (const auto& [ms, i] : slowest) std::printf(" %.1f@%d", ms, i);
  std::printf("\n");
  std::printf("keystroke to painted: n=%zu p50=%.2f ms p99=%.2f ms max=%.2f ms not painted=%d\n", latencyMs.size(),
              percentile(latencyMs, 50), percentile(latencyMs, 99), percentile(latencyMs, 100), missing);
  std::printf("  of which keystroke to arrival: p50=%.2f ms p99=%.2f ms; arrival to painted: p50=%.2f ms p99=%.2f ms\n",
              percentile(channelMs, 50), percentile(channelMs, 99), percentile(paintMs, 50), percentile(paintMs, 99));
  std::printf("goal (one frame + round trip): p50 %.2f ms, p99 %.2f ms -> %s\n", frameMs + rttP50, frameMs + rttP99,
              (!latencyMs.empty() && percentile(latencyMs, 50) <= frameMs + rttP50 &&
               percentile(latencyMs, 99) <= frameMs + rttP99)
                  ? "met"
                  : "not met");
  return latencyMs.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.role.isEmpty() && !SignalingPeer::networkIsLoopbackOnly() && qEnvironmentVariableIsEmpty("TAVRELLO_NETNS")) {
    std::vector<char*> args{const_cast<char*>(TAVRELLO_NETNS_RUN), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(TAVRELLO_NETNS_RUN, args.data());
    std::perror("netns-run.sh");
    return 2;
  }
  if (!SignalingPeer::networkIsLoopbackOnly()) {
    std::fprintf(stderr, "not in a loopback-only network namespace\n");
    return 2;
  }
  log::setSink([](const QString&) {});  // the per-word log lines are not on the measured path
  if (o.role.isEmpty()) return runParent(argc, argv, o);
  QApplication app(argc, argv);
  return o.role == QLatin1String("typer") ? runTyper(o) : runPainter(o);
}
