// Not a test. Memory of a logged-in, idle program with a call's data channel open, next to Chromium
// holding a page with an open RTCDataChannel, in the same run.
//
//   idle_memory_bench [--runs 3] [--idle-seconds 20] [--shots DIR] [--program PATH] [--no-chromium]
//                     [--mappings N] [--x-reset]
//
// Ours: tavrello-server on 127.0.0.1; alice and bob register with tavrello-cli; for comparison the
// program first idles logged in as alice on its home screen (no call) and is stopped; then it starts
// again with the link tavrello://bob, so it calls bob at once; bob (tavrello-cli) answers.
// Once bob sees the channel open, both stay idle, then the program's RSS and PSS are read from
// /proc/<pid>/smaps_rollup (with any child processes). Bob then hangs up, and the program idles at home
// again for the same time: what a finished call leaves behind. Chromium: a local page joins two peer
// connections inside itself with a data channel; once it is open, the same idle time, then the sums
// over all of Chromium's processes.
#include "bench_process.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using namespace tavrello::bench;

namespace {

const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tavrello bench</title></head>
<body style="font: 24px sans-serif; margin: 40px">
<p id="state">Connecting</p>
<script>
const a = new RTCPeerConnection(), b = new RTCPeerConnection();
a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
b.ondatachannel = (e) => { e.channel.onmessage = (m) => e.channel.send(m.data); };
const channel = a.createDataChannel("chat");
channel.onopen = () => {
  channel.send("hello");
  channel.onmessage = () => {
    document.getElementById("state").textContent = "Channel open";
    console.log("tavrello-channel-open");
  };
};
(async () => {
  // Chromium offers host candidates only to a page that may capture media (consent on the command line).
  const stream = await navigator.mediaDevices.getUserMedia({audio: true});
  stream.getTracks().forEach((track) => track.stop());
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
})();
</script>
</body></html>
)";

void printMemory(const char* what, const Memory& m) {
  std::printf("  %-34s RSS %7.1f MiB  PSS %7.1f MiB  anonymous %7.1f MiB  (%d process%s)\n", what, m.rssKb / 1024.0,
              m.pssKb / 1024.0, m.anonymousKb / 1024.0, m.processes, m.processes == 1 ? "" : "es");
}

// Idles for the given time, sampling the tree's memory every five seconds; returns the last sample.
Memory idle(pid_t pid, int seconds) {
  Memory last;
  for (int elapsed = 0; elapsed <= seconds; elapsed += 5) {
    if (elapsed > 0) pumpUntil([]() { return false; }, 5'000);
    last = memoryOfTree(pid);
    std::printf("    %2d s: RSS %.1f MiB, PSS %.1f MiB\n", elapsed, last.rssKb / 1024.0, last.pssKb / 1024.0);
    std::fflush(stdout);
  }
  return last;
}

// The N mappings of the process that hold the most PSS, by file (or [heap], [anon], [stack]):
// where the memory goes.
void printMappings(pid_t pid, int count) {
  if (count <= 0) return;
  QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
  if (!smaps.open(QIODevice::ReadOnly)) return;
  std::map<QByteArray, long> pssKb;
  QByteArray mapping;
  for (const QByteArray& raw : smaps.readAll().split('\n')) {
    const QList<QByteArray> parts = raw.simplified().split(' ');
    if (parts.size() >= 5 && parts[0].contains('-') && !parts[0].endsWith(':')) {
      mapping = parts.size() >= 6 ? parts[5] : QByteArray("[anon]");
    } else if (parts.size() >= 2 && parts[0] == "Pss:") {
      pssKb[mapping] += parts[1].toLong();
    }
  }
  std::vector<std::pair<long, QByteArray>> sorted;
  for (const auto& [name, kb] : pssKb) sorted.emplace_back(kb, name);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (int i = 0; i < count && i < static_cast<int>(sorted.size()); ++i) {
    std::printf("    %7.1f MiB  %s\n", sorted[i].first / 1024.0, sorted[i].second.constData());
  }
}

int& mappingsToPrint() {
  static int count = 0;
  return count;
}

// Once the program has logged `line`, idles and measures it into `memory`; false (and its output
// shown) when the line did not come in time.
bool idleOnceLogged(Child& program, const char* line, int limitMs, const char* what, int run, int idleSeconds,
                    Memory& memory) {
  if (!program.waitFor(line, limitMs)) {
    std::fprintf(stderr, "no \"%s\" from the program:\n%s\n", line, program.tail().constData());
    return false;
  }
  std::printf("run %d: %s (load %s)\n", run + 1, what, qPrintable(loadAverage()));
  memory = idle(static_cast<pid_t>(program.pid()), idleSeconds);
  printMappings(static_cast<pid_t>(program.pid()), mappingsToPrint());
  return true;
}

struct Run {
  Memory oursHome, ours, oursAfter, cli, chromium;
  bool ok = false;
};

Run measure(const QString& dir, int run, int idleSeconds, const QString& shots, bool withChromium) {
  Run result;
  LocalServer server(dir + QStringLiteral("/server"));
  if (!server.waitReady(20'000)) {
    std::fprintf(stderr, "the server did not start\n");
    return result;
  }
  // Loopback is the only interface here, so candidates on it are allowed.
  const QString envFile = server.writeEnvFile(QStringLiteral("STUN_URL=stun:127.0.0.1:19302\nALLOW_LOOPBACK_CANDIDATES=true\n"));
  const QString alice = QStringLiteral("alice%1").arg(run);
  const QString bob = QStringLiteral("bob%1").arg(run);
  if (!registerUser(server, envFile, alice) || !registerUser(server, envFile, bob)) return result;

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("TAVRELLO_PROFILE"), alice);
  env.insert(QStringLiteral("TAVRELLO_ENV_FILE"), envFile);
  {
    // For comparison: the same program logged in and idle on its home screen, no call.
    Child program;
    program.start(programPath(), {}, env);
    if (!idleOnceLogged(program, "Registered to signaling server", 30'000, "ours, logged in at home", run, idleSeconds,
                        result.oursHome)) {
      return result;
    }
    if (!shots.isEmpty()) {
      QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                   shots + QStringLiteral("/ours-home-%1.png").arg(run + 1)});
    }
  }
  {
    Child answering;
    answering.start(QStringLiteral(TAVRELLO_CLI),
                    {QStringLiteral("--json"), QStringLiteral("--allow-loopback"), QStringLiteral("--profile"), bob,
                     QStringLiteral("--env-file"), envFile, QStringLiteral("wait"), QStringLiteral("--answer")},
                    QProcessEnvironment::systemEnvironment());
    if (!answering.waitFor("\"registered\"", 20'000)) {
      std::fprintf(stderr, "bob did not register:\n%s\n", answering.tail().constData());
      return result;
    }
    Child program;
    program.start(programPath(), {QStringLiteral("tavrello://") + bob}, env);
    if (!answering.waitFor("\"channel-open\"", 60'000)) {
      std::fprintf(stderr, "no channel:\nbob:\n%s\nprogram:\n%s\n", answering.tail().constData(),
                   program.tail().constData());
      return result;
    }
    std::printf("run %d: ours, channel open (load %s)\n", run + 1, qPrintable(loadAverage()));
    result.ours = idle(static_cast<pid_t>(program.pid()), idleSeconds);
    printMappings(static_cast<pid_t>(program.pid()), mappingsToPrint());
    if (!shots.isEmpty()) {
      QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                   shots + QStringLiteral("/ours-idle-%1.png").arg(run + 1)});
    }
    result.cli = memoryOfTree(static_cast<pid_t>(answering.pid()));
    if (!program.running() || !answering.running()) {
      std::fprintf(stderr, "the call ended while idle:\n%s\n", program.tail().constData());
      return result;
    }
    answering.process().closeWriteChannel();  // end of input: bob hangs up
    pumpUntil([&]() { return !answering.running(); }, 10'000);
    // Back at home: what the finished call left behind.
    if (!idleOnceLogged(program, " ended in ", 20'000, "ours, at home after the call", run, idleSeconds,
                        result.oursAfter)) {
      return result;
    }
  }

  if (!withChromium) {
    result.ok = true;
    return result;
  }

  const QString pagePath = dir + QStringLiteral("/channel.html");
  {
    QFile page(pagePath);
    page.open(QIODevice::WriteOnly);
    page.write(kPage);
  }
  QStringList arguments = chromiumArguments(dir + QStringLiteral("/chromium"), QStringLiteral("file://") + pagePath);
  // The namespace has loopback only; Chromium leaves it out of its candidates unless told.
  arguments.insert(0, QStringLiteral("--allow-loopback-in-peer-connection"));
  arguments.insert(0, QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns"));
  arguments.insert(0, QStringLiteral("--use-fake-ui-for-media-stream"));
  arguments.insert(0, QStringLiteral("--use-fake-device-for-media-stream"));
  Child browser;
  browser.start(chromiumPath(), arguments, QProcessEnvironment::systemEnvironment());
  if (!browser.waitFor("tavrello-channel-open", 60'000)) {
    std::fprintf(stderr, "no channel in Chromium:\n%s\n", browser.tail().constData());
    return result;
  }
  std::printf("run %d: Chromium, channel open (load %s)\n", run + 1, qPrintable(loadAverage()));
  result.chromium = idle(static_cast<pid_t>(browser.pid()), idleSeconds);
  if (!shots.isEmpty()) {
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                 shots + QStringLiteral("/chromium-idle-%1.png").arg(run + 1)});
  }
  result.ok = true;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  reexecInsideNamespace(argc, argv);
  QCoreApplication app(argc, argv);
  int runs = 3;
  int idleSeconds = 20;
  QString shots;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == QLatin1String("--runs")) runs = std::clamp(args[++i].toInt(), 1, 20);
    if (args[i] == QLatin1String("--idle-seconds")) idleSeconds = std::clamp(args[++i].toInt(), 5, 300);
    if (args[i] == QLatin1String("--shots")) shots = args[++i];
    if (args[i] == QLatin1String("--program")) programPath() = args[++i];
    if (args[i] == QLatin1String("--mappings")) mappingsToPrint() = std::clamp(args[++i].toInt(), 0, 200);
  }
  const bool withChromium = !args.contains(QStringLiteral("--no-chromium"));
  if (withChromium && chromiumPath().isEmpty()) {
    std::fprintf(stderr, "chromium is not installed\n");
    return 2;
  }
  QTemporaryDir scratch;
  std::vector<Run> results;
  for (int run = 0; run < runs; ++run) {
    results.push_back(
        measure(scratch.filePath(QStringLiteral("run-%1").arg(run)), run, idleSeconds, shots, withChromium));
    if (!results.back().ok) return 1;
  }
  std::printf("\nAfter %d s idle with the channel open:\n", idleSeconds);
  for (size_t i = 0; i < results.size(); ++i) {
    std::printf("run %zu\n", i + 1);
    printMemory("ours, logged in at home, no call", results[i].oursHome);
    printMemory("ours (tavrello, one end)", results[i].ours);
    printMemory("ours, at home after the call", results[i].oursAfter);
    printMemory("tavrello-cli (the other end)", results[i].cli);
    if (withChromium) printMemory("Chromium (both ends, one page)", results[i].chromium);
  }
  std::printf("load average at end: %s\n", qPrintable(loadAverage()));
  return 0;
}
