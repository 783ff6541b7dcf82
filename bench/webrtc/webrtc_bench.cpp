// Peer-session figures: channel set-up time (offer until the channel is open on both sides), the
// time each of our ends takes from ICE "connected" to its channel open, and
// word round trips (send, the far side echoes, receive), for ours<->ours, ours<->Chromium and,
// as the reference measured in the same run, Chromium<->Chromium inside one page.
// Runs in a loopback-only network namespace (re-executes itself through netns-run.sh); every
// wait is bounded.
//
//   webrtc_bench [--setups N] [--words M] [--no-chromium]

#include "chromium_page.h"
#include "platform/log.h"
#include "signaling_peer.h"
#include "ws_fixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace tavrello;
using namespace tavrello::testing;
using Json = nlohmann::ordered_json;

namespace {

struct Figures {
  std::vector<double> setupMs;
  // From ICE "connected" to the channel open, on each of our ends (what DTLS and SCTP take).
  std::vector<double> connectedToOpenMs;
  std::vector<double> roundTripMs;
  int failures = 0;
};

// When one of our ends reached ICE "connected" and saw its channel open, in ms since the offer.
class EndTimes {
 public:
  EndTimes(SignalingPeer& peer, const QElapsedTimer& clock) : _peer(peer), _clock(clock) {
    _connection = QObject::connect(&peer.service(), &WebRTCService::iceConnectionStateStream, &peer,
                                   [this](IceConnectionState state) {
                                     if (state == IceConnectionState::Connected && _connectedMs < 0) _connectedMs = now();
                                   });
  }
  ~EndTimes() { QObject::disconnect(_connection); }
  // Polled while waiting: the channel's state has no signal of its own.
  bool open() {
    if (_openMs < 0 && _peer.channelOpen()) _openMs = now();
    return _openMs >= 0;
  }
  void addTo(Figures& figures) const {
    if (_connectedMs >= 0 && _openMs >= 0) figures.connectedToOpenMs.push_back(_openMs - _connectedMs);
  }

 private:
  double now() const { return static_cast<double>(_clock.nsecsElapsed()) / 1e6; }
  SignalingPeer& _peer;
  const QElapsedTimer& _clock;
  QMetaObject::Connection _connection;
  double _connectedMs = -1;
  double _openMs = -1;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void print(const char* pair, const Figures& f) {
  char opening[64] = "- | -";  // no end of ours in the pair
  if (!f.connectedToOpenMs.empty()) {
    std::snprintf(opening, sizeof opening, "%7.1f | %7.1f", percentile(f.connectedToOpenMs, 50),
                  percentile(f.connectedToOpenMs, 99));
  }
  std::printf("| %-20s | %3zu | %7.1f | %7.1f | %s | %5zu | %6.2f | %6.2f | %d |\n", pair, f.setupMs.size(),
              percentile(f.setupMs, 50), percentile(f.setupMs, 99), opening, f.roundTripMs.size(),
              percentile(f.roundTripMs, 50), percentile(f.roundTripMs, 99), f.failures);
  std::fflush(stdout);
}

QString sessionId() { return QString::number(QDateTime::currentMSecsSinceEpoch()); }

// Sequential echoed words from `sender`; the far end echoes.
void roundTrips(SignalingPeer& sender, int words, Figures& figures) {
  // A blocking event loop wakes as soon as the echo is posted (a polling wait would add its sleep).
  QElapsedTimer clock;
  QEventLoop loop;
  bool back = false;
  auto connection = QObject::connect(&sender, &SignalingPeer::textReceived, &loop, [&](const QString&) {
    figures.roundTripMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    back = true;
    loop.quit();
  });
  for (int i = 0; i < words; ++i) {
    back = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(5000);
    clock.start();
    sender.service().sendMessage(QStringLiteral("word%1").arg(i));
    if (!back) loop.exec();
    if (!back) ++figures.failures;
  }
  QObject::disconnect(connection);
}

Figures oursWithOurs(WsFixture& relay, int setups, int words) {
  Figures figures;
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  SignalingPeer bob(QStringLiteral("bob"), relay.url());
  bob.echo = true;
  WsFixture::waitUntil([&]() { return alice.signalingOpen() && bob.signalingOpen(); });
  // Set-up -1 is not counted: the engine has just been started (the program starts it with its
  // window, long before the first call).
  for (int i = -1; i < setups; ++i) {
    QElapsedTimer clock;
    clock.start();
    EndTimes caller(alice, clock), callee(bob, clock);
    alice.call(QStringLiteral("bob"), sessionId());
    if (!WsFixture::waitUntil([&]() { return caller.open() & callee.open(); }, 20000)) {
      ++figures.failures;
      continue;
    }
    if (i >= 0) {
      figures.setupMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
      caller.addTo(figures);
      callee.addTo(figures);
    }
    if (i == 0) roundTrips(alice, words, figures);
    QCoro::waitFor(alice.service().close());
    QCoro::waitFor(bob.service().close());
  }
  return figures;
}

Figures oursWithChromium(WsFixture& relay, int setups, int words) {
  Figures figures;
  relay.clearFrames();
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  ChromiumPage page(relay.url(), QStringLiteral("page"));
  if (!page.started() || !relay.waitForFrames(QStringLiteral("test-ready"), 1, 30000)) {
    figures.failures = -1;
    return figures;
  }
  WsFixture::waitUntil([&]() { return alice.signalingOpen(); });
  for (int i = -1; i < setups; ++i) {  // -1: not counted, as above
    const auto opened = relay.framesOfType(QStringLiteral("test-open")).size();
    QElapsedTimer clock;
    clock.start();
    EndTimes caller(alice, clock);
    alice.call(QStringLiteral("page"), sessionId());
    if (!WsFixture::waitUntil(
            [&]() { return caller.open() & (relay.framesOfType(QStringLiteral("test-open")).size() > opened); },
            20000)) {
      ++figures.failures;
      continue;
    }
    if (i >= 0) {
      figures.setupMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
      caller.addTo(figures);
    }
    if (i == 0) roundTrips(alice, words, figures);
    QCoro::waitFor(alice.service().close());
  }
  return figures;
}

Figures chromiumWithChromium(WsFixture& relay, int setups, int words) {
  Figures figures;
  relay.clearFrames();  // a "test-ready" of an earlier page must not count
  ChromiumPage page(relay.url(), QStringLiteral("page"));
  if (!page.started() || !relay.waitForFrames(QStringLiteral("test-ready"), 1, 30000)) {
    figures.failures = -1;
    return figures;
  }
  for (int i = 0; i < setups; ++i) {
    relay.clearFrames();
    relay.send(Json{{"type", "test-local-bench"}, {"targetUsername", "page"}, {"words", i == 0 ? words : 0}});
    if (!relay.waitForFrames(QStringLiteral("test-local-bench"), 1, 15000)) {
      ++figures.failures;
      for (const auto& error : relay.framesOfType(QStringLiteral("test-error"))) {
        std::fprintf(stderr, "page: %s\n", error.dump().c_str());
      }
      break;
    }
    const auto report = relay.framesOfType(QStringLiteral("test-local-bench")).at(0);
    figures.setupMs.push_back(report["setupMs"].get<double>());
    for (const auto& rtt : report["rtts"]) figures.roundTripMs.push_back(rtt.get<double>());
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (!SignalingPeer::networkIsLoopbackOnly() && qEnvironmentVariableIsEmpty("TAVRELLO_NETNS")) {
    std::vector<char*> args{const_cast<char*>(TAVRELLO_NETNS_RUN), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(TAVRELLO_NETNS_RUN, args.data());
    std::perror("netns-run.sh");
    return 2;
  }
  QCoreApplication app(argc, argv);
  if (!SignalingPeer::networkIsLoopbackOnly()) {
    std::fprintf(stderr, "not in a loopback-only network namespace\n");
    return 2;
  }
  int setups = 20;
  int words = 500;
  bool chromium = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-chromium") == 0) chromium = false;
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--setups") == 0) setups = std::clamp(std::atoi(argv[++i]), 1, 200);
    if (std::strcmp(argv[i], "--words") == 0) words = std::clamp(std::atoi(argv[++i]), 1, 10000);
  }
  log::setSink([](const QString&) {});  // the per-word log lines would dominate the figures

  WsFixture relay;
  SignalingPeer::relayCallMessages(relay);
  std::printf("set-ups: %d, sequential words: %d\n\n", setups, words);
  std::printf("| pair                 |   n | set-up p50 ms | set-up p99 ms | connected->open p50 ms | p99 ms | words | "
              "rtt p50 ms | rtt p99 ms | failures |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  print("ours <-> ours", oursWithOurs(relay, setups, words));
  if (!chromium) return 0;
  if (ChromiumPage::browserPath().isEmpty()) {
    std::printf("(chromium is not installed: no browser figures)\n");
    return 0;
  }
  print("ours <-> Chromium", oursWithChromium(relay, setups, words));
  print("Chromium <-> Chromium", chromiumWithChromium(relay, setups, words));
  return 0;
}
