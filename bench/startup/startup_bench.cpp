// Not a test. Start to first frame: our program against Chromium on a local page, on the same
// virtual X display, interleaved. Cold: a fresh profile and home; warm: the same profile again at once.
//
//   startup_bench [--runs 10] [--shots DIR] [--trace] [--chromium-arg ARG]... [--program PATH] [--no-chromium]
//                 [--no-user-bus] [--x-reset]
//
// A third series starts our program cold with the session's sound server added to its environment
// (a null sink): with none, the sound service's connection attempt is part of the start.
//
// --trace prints our program's log lines of the first cold and warm start with the time each was read, to see
// where the start-up spends its time.
//
// A fourth series starts our program logged in (a user registered with tavrello-cli beforehand, so
// the automatic login runs against the local server) and takes the time until the home screen has
// been built ("HomeScreen: Initialization complete"; it is painted in the frame that follows). It
// runs in the test environment (session bus and keyring, which hold the login) rather than the bare
// one, with the profile and caches of the registration: a warm start.
//
// A cold start is left running for a second after its first frame before it is stopped, Chromium's
// as ours: a person's earlier run lasts longer than a moment, and what a program keeps for its next
// start (our drawn background, Chromium's caches) is written meanwhile. Stopped at once, the warm
// start would find a profile that no real earlier run leaves.
//
// Our program: from just before the process is started until its line "First frame painted" (logged
// once the main window's first exposure has been painted and flushed) is read from its output.
// Chromium: from the same point until the page's first contentful paint, taken from the page's own
// paint timing (wall-clock time of the paint) and logged by the page to the console.
#include "bench_process.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cctype>
#include <map>
#include <memory>
#include <cstdio>
#include <vector>

using namespace tavrello::bench;

namespace {

constexpr int kLimitMs = 30'000;
// How long a cold start runs on after its first frame (see above).
constexpr int kFirstRunLingerMs = 1000;

void linger(int ms) {
  pumpUntil([]() { return false; }, ms);
}

const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tavrello bench</title></head>
<body style="font: 24px sans-serif; margin: 40px">
<p>First frame</p>
<script>
new PerformanceObserver((list) => {
  for (const entry of list.getEntries()) {
    if (entry.name === "first-contentful-paint") {
      console.log("tavrello-first-paint " + (performance.timeOrigin + entry.startTime).toFixed(3));
    }
  }
}).observe({type: "paint", buffered: true});
</script>
</body></html>
)";

bool& withUserBus() {
  static bool on = true;
  return on;
}

// The user's session bus of a desktop session: a bus daemon listening on $XDG_RUNTIME_DIR/bus, where
// libdbus looks when DBUS_SESSION_BUS_ADDRESS is not set. Without it every program that uses D-Bus
// (Qt's accessibility bridge does, on the first widget) has libdbus launch a bus daemon of its own,
// which takes a fifth of a second on this machine and is not what a user's desktop does.
// Started once per home, before the first start that it serves, and stopped at the end.
std::map<QString, std::unique_ptr<Child>>& userBuses() {
  static std::map<QString, std::unique_ptr<Child>> buses;
  return buses;
}

void startUserBus(const QString& runtimeDir) {
  if (!withUserBus() || userBuses().count(runtimeDir) > 0) return;
  auto bus = std::make_unique<Child>();
  QProcessEnvironment env;
  env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
  if (bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                  QStringLiteral("--address=unix:path=") + runtimeDir + QStringLiteral("/bus"),
                  QStringLiteral("--print-address")},
                 env) &&
      !bus->waitFor("unix:path=", 10'000)) {
    std::fprintf(stderr, "the user bus did not start:\n%s\n", bus->tail().constData());
  }
  userBuses()[runtimeDir] = std::move(bus);
}

// What a desktop session gives a program to show a window on this display, and its user bus.
QProcessEnvironment bareEnvironment(const QString& home) {
  QDir().mkpath(home + QStringLiteral("/run"));
  QFile::setPermissions(home + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                           QFileDevice::ExeOwner);
  startUserBus(home + QStringLiteral("/run"));
  const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
  QProcessEnvironment env;
  env.insert(QStringLiteral("DISPLAY"), outer.value(QStringLiteral("DISPLAY")));
  env.insert(QStringLiteral("XAUTHORITY"), outer.value(QStringLiteral("XAUTHORITY")));
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
  env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
  return env;
}

void screenshot(const QString& dir, const QString& name) {
  if (dir.isEmpty()) return;
  QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                               dir + QLatin1Char('/') + name + QStringLiteral(".png")});
}

// Our program until its first frame; < 0 when it did not come in time.
double startOurs(const QString& home, const QString& envFile, const QString& shots, const QString& shotName,
                 bool trace = false, bool soundServer = false, bool firstRun = false) {
  QDir().mkpath(home);
  QProcessEnvironment env = bareEnvironment(home);
  env.insert(QStringLiteral("TAVRELLO_ENV_FILE"), envFile);
  if (soundServer) {
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"PULSE_SERVER", "PULSE_SINK"}) {
      const QString key = QString::fromLatin1(name);
      if (outer.contains(key)) env.insert(key, outer.value(key));
    }
  }
  Child program;
  if (!program.start(programPath(), {}, env)) return -1;
  const auto line = program.waitFor("First frame painted", kLimitMs);
  if (!line) {
    std::fprintf(stderr, "no first frame from the program:\n%s\n", program.tail().constData());
    return -1;
  }
  const double ms = line->atMs - program.startedAtMs();
  screenshot(shots, shotName);
  if (firstRun) linger(kFirstRunLingerMs);
  if (trace) {
    for (const Child::Line& l : program.lines()) {
      std::printf("  %7.1f ms  %s\n", l.atMs - program.startedAtMs(), l.text.constData());
      if (l.atMs >= line->atMs && l.text == line->text) break;
    }
  }
  return ms;
}

// Our program logged in as `user`: until its home screen is built; < 0 when it did not come in time.
double startLoggedIn(const QString& envFile, const QString& user, bool trace) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("TAVRELLO_PROFILE"), user);
  env.insert(QStringLiteral("TAVRELLO_ENV_FILE"), envFile);
  Child program;
  if (!program.start(programPath(), {}, env)) return -1;
  const auto line = program.waitFor("HomeScreen: Initialization complete", kLimitMs);
  if (!line) {
    std::fprintf(stderr, "no home screen from the program:\n%s\n", program.tail().constData());
    return -1;
  }
  if (trace) {
    for (const Child::Line& l : program.lines()) {
      std::printf("  %7.1f ms  %s\n", l.atMs - program.startedAtMs(), l.text.constData());
      if (l.atMs >= line->atMs && l.text == line->text) break;
    }
  }
  return line->atMs - program.startedAtMs();
}

struct ChromiumStart {
  double paintMs = -1;     // from the paint timing
  double reportedMs = -1;  // when its console line was read
};

// Extra command-line arguments for Chromium (to see what its settings change).
QStringList& extraChromiumArguments() {
  static QStringList arguments;
  return arguments;
}

ChromiumStart startChromium(const QString& dir, const QString& pageUrl, const QString& shots, const QString& shotName,
                            bool firstRun = false) {
  ChromiumStart result;
  QDir().mkpath(dir + QStringLiteral("/home"));
  Child browser;
  const double launchedEpochMs = epochMs();
  if (!browser.start(chromiumPath(),
                     extraChromiumArguments() + chromiumArguments(dir + QStringLiteral("/profile"), pageUrl),
                     bareEnvironment(dir + QStringLiteral("/home")))) {
    return result;
  }
  const auto line = browser.waitFor("tavrello-first-paint ", kLimitMs);
  if (!line) {
    std::fprintf(stderr, "no first paint from Chromium:\n%s\n", browser.tail().constData());
    return result;
  }
  qsizetype at = line->text.indexOf("tavrello-first-paint ") + 21;
  QByteArray number;
  while (at < line->text.size() && (std::isdigit(static_cast<unsigned char>(line->text[at])) || line->text[at] == '.')) {
    number += line->text[at++];
  }
  const double paintEpochMs = number.toDouble();
  result.paintMs = paintEpochMs - launchedEpochMs;
  result.reportedMs = line->atMs - browser.startedAtMs();
  screenshot(shots, shotName);
  if (firstRun) linger(kFirstRunLingerMs);
  browser.stop();
  if (!waitUntilGone((QStringLiteral("--user-data-dir=") + dir).toUtf8(), 10'000)) {
    std::fprintf(stderr, "Chromium's processes were still there 10 s after it was stopped\n");
  }
  return result;
}

struct Series {
  const char* name;
  std::vector<double> ms;
  int failures = 0;
  void add(double value) {
    if (value < 0) {
      ++failures;
    } else {
      ms.push_back(value);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  reexecInsideNamespace(argc, argv);
  QCoreApplication app(argc, argv);
  int runs = 10;
  QString shots;
  const bool trace = app.arguments().contains(QStringLiteral("--trace"));
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == QLatin1String("--runs")) runs = std::clamp(args[++i].toInt(), 1, 100);
    if (args[i] == QLatin1String("--shots")) shots = args[++i];
    if (args[i] == QLatin1String("--chromium-arg")) extraChromiumArguments() << args[++i];
    if (args[i] == QLatin1String("--program")) programPath() = args[++i];
  }
  const bool withChromium = !args.contains(QStringLiteral("--no-chromium"));
  withUserBus() = !args.contains(QStringLiteral("--no-user-bus"));
  if (withChromium && chromiumPath().isEmpty()) {
    std::fprintf(stderr, "chromium is not installed\n");
    return 2;
  }

  QTemporaryDir scratch;
  LocalServer server(scratch.filePath(QStringLiteral("server")));
  if (!server.waitReady(20'000)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const QString envFile = server.writeEnvFile();
  const QString pagePath = scratch.filePath(QStringLiteral("page.html"));
  {
    QFile page(pagePath);
    page.open(QIODevice::WriteOnly);
    page.write(kPage);
  }
  const QString pageUrl = QStringLiteral("file://") + pagePath;
  const QString user = QStringLiteral("benchuser");
  if (!registerUser(server, envFile, user)) return 1;

  Series oursCold{"ours, cold", {}}, oursWarm{"ours, warm", {}};
  Series oursColdSound{"ours, cold, with a sound server", {}};
  Series oursLoggedIn{"ours, logged in, to the home screen built", {}};
  Series chromiumCold{"Chromium, cold", {}}, chromiumWarm{"Chromium, warm", {}};
  Series chromiumColdReported{"Chromium, cold (console line read)", {}};
  Series chromiumWarmReported{"Chromium, warm (console line read)", {}};
  std::printf("load average at start: %s\n", qPrintable(loadAverage()));
  for (int run = 0; run < runs; ++run) {
    const QString ours = scratch.filePath(QStringLiteral("ours-%1").arg(run));
    const bool shoot = run == 0;
    const double cold =
        startOurs(ours, envFile, shoot ? shots : QString(), QStringLiteral("ours-cold"), trace && run == 0, false, true);
    const double warm =
        startOurs(ours, envFile, shoot ? shots : QString(), QStringLiteral("ours-warm"), trace && run == 0);
    const double coldSound = startOurs(scratch.filePath(QStringLiteral("ours-sound-%1").arg(run)), envFile, {}, {},
                                       false, true);
    const double loggedIn = startLoggedIn(envFile, user, trace && run == 0);
    const QString chromium = scratch.filePath(QStringLiteral("chromium-%1").arg(run));
    const ChromiumStart chromiumFirst =
        withChromium ? startChromium(chromium, pageUrl, shoot ? shots : QString(), QStringLiteral("chromium-cold"), true)
                     : ChromiumStart{};
    const ChromiumStart chromiumAgain =
        withChromium ? startChromium(chromium, pageUrl, shoot ? shots : QString(), QStringLiteral("chromium-warm"))
                     : ChromiumStart{};
    oursCold.add(cold);
    oursWarm.add(warm);
    oursColdSound.add(coldSound);
    oursLoggedIn.add(loggedIn);
    if (withChromium) {
      chromiumCold.add(chromiumFirst.paintMs);
      chromiumWarm.add(chromiumAgain.paintMs);
      chromiumColdReported.add(chromiumFirst.reportedMs);
      chromiumWarmReported.add(chromiumAgain.reportedMs);
    }
    std::printf(
        "run %d: ours cold %.1f warm %.1f cold with sound %.1f logged in %.1f ms; Chromium cold %.1f warm %.1f ms "
        "(load %s)\n",
        run + 1, cold, warm, coldSound, loggedIn, chromiumFirst.paintMs, chromiumAgain.paintMs,
        qPrintable(loadAverage()));
    std::fflush(stdout);
  }

  std::printf("\n| start | runs | p50 | min | max | failures |\n|---|---|---|---|---|---|\n");
  for (const Series* s : {&oursCold, &chromiumCold, &oursWarm, &chromiumWarm, &oursColdSound, &oursLoggedIn,
                          &chromiumColdReported, &chromiumWarmReported}) {
    if (s->ms.empty() && s->failures == 0) continue;  // not run
    if (s->ms.empty()) {
      std::printf("| %s | 0 | - | - | - | %d |\n", s->name, s->failures);
      continue;
    }
    std::printf("| %s | %zu | %.0f ms | %.0f ms | %.0f ms | %d |\n", s->name, s->ms.size(), percentile(s->ms, 50),
                *std::min_element(s->ms.begin(), s->ms.end()), *std::max_element(s->ms.begin(), s->ms.end()),
                s->failures);
  }
  std::printf("load average at end: %s\n", qPrintable(loadAverage()));
  userBuses().clear();
  const bool failed =
      oursCold.failures + oursWarm.failures + oursColdSound.failures + oursLoggedIn.failures + chromiumCold.failures +
          chromiumWarm.failures >
      0;
  return failed ? 1 : 0;
}
