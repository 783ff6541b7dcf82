// Shared pieces of the start-up and idle-memory benchmarks: the loopback-only namespace with a
// virtual display, child processes read line by line, the local backend, and memory of a process tree.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace tavrello::bench {

inline double monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double epochMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Runs this program again inside a network namespace with only loopback, under the test environment
// (throwaway HOME, session bus with an unlocked keyring, null audio sink) and a virtual X display.
// Returns only inside; outside it becomes the wrapped program.
//
// The display does not reset when its last client goes (-noreset): a desktop's X server always has
// its window manager and panels connected, so a program never starts against a server that is
// re-initialising. Xvfb's reset (it recompiles the keymap with xkbcomp, about 40 ms of CPU here) came
// after every stop of the measured program, the bench's only client, and fell on the next start.
// --x-reset keeps Xvfb's default, as the bench ran before 2026-12-16 (seventh sitting).
inline void reexecInsideNamespace(int argc, char** argv) {
  const char* inner = std::getenv("TAVRELLO_BENCH_INNER");
  if (inner && std::string(inner) == "1") return;
  ::setenv("TAVRELLO_BENCH_INNER", "1", 1);
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::perror("readlink /proc/self/exe");
    std::exit(2);
  }
  bool xReset = false;
  for (int i = 1; i < argc; ++i) xReset = xReset || std::string(argv[i]) == "--x-reset";
  std::vector<std::string> args = {TAVRELLO_NETNS_RUN, TAVRELLO_TEST_ENV, "xvfb-run", "-a", "-s",
                                   std::string("-screen 0 1280x1024x24 -nolisten tcp") + (xReset ? "" : " -noreset"),
                                   self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(raw[0], raw.data());
  std::perror("execv netns-run.sh");
  std::exit(2);
}

// Runs the event loop until the predicate holds or the time is up.
inline bool pumpUntil(const std::function<bool()>& done, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// A child in its own process group (so its helpers go with it); output kept as lines with the
// monotonic time each line was read.
class Child {
 public:
  struct Line {
    double atMs;
    QByteArray text;
  };

  Child() {
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setChildProcessModifier([]() { ::setpgid(0, 0); });
    QObject::connect(&_process, &QProcess::readyRead, [this]() { readLines(); });
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  QProcess& process() { return _process; }

  bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    _process.setProcessEnvironment(environment);
    _startedAtMs = monotonicMs();
    _process.start(program, arguments);
    return _process.waitForStarted(10000);
  }
  double startedAtMs() const { return _startedAtMs; }
  const std::vector<Line>& lines() const { return _lines; }
  qint64 pid() const { return _process.processId(); }
  bool running() const { return _process.state() != QProcess::NotRunning; }

  // The first line containing the text (a copy: more lines may come), waited for up to the limit.
  std::optional<Line> waitFor(const QByteArray& text, int limitMs) {
    std::optional<Line> found;
    pumpUntil(
        [&]() {
          for (const Line& line : _lines) {
            if (line.text.contains(text)) {
              found = line;
              return true;
            }
          }
          return !running();
        },
        limitMs);
    return found;
  }

  void write(const QByteArray& bytes) { _process.write(bytes); }

  // SIGTERM to the group, then SIGKILL to whatever is left of it.
  void stop() {
    if (_process.state() == QProcess::NotRunning) return;
    const auto group = static_cast<pid_t>(_process.processId());
    ::kill(-group, SIGTERM);
    if (!_process.waitForFinished(5000)) ::kill(-group, SIGKILL);
    _process.waitForFinished(5000);
    ::kill(-group, SIGKILL);
  }

  QByteArray tail(int lines = 20) const {
    QByteArray out;
    for (size_t i = _lines.size() > static_cast<size_t>(lines) ? _lines.size() - lines : 0; i < _lines.size(); ++i) {
      out += _lines[i].text + '\n';
    }
    return out;
  }

 private:
  void readLines() {
    _buffer += _process.readAll();
    const double now = monotonicMs();
    qsizetype end;
    while ((end = _buffer.indexOf('\n')) >= 0) {
      _lines.push_back({now, _buffer.left(end)});
      _buffer.remove(0, end + 1);
    }
  }

  QProcess _process;
  QByteArray _buffer;
  std::vector<Line> _lines;
  double _startedAtMs = 0;
};

inline quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// tavrello-server on 127.0.0.1 with a throwaway data directory; mail codes go to its log.
class LocalServer {
 public:
  explicit LocalServer(const QString& dir) : _dir(dir), _port(freePort()) {
    QDir().mkpath(dir + QStringLiteral("/data"));
    _log = dir + QStringLiteral("/server.log");
    _process.setStandardOutputFile(_log);
    _process.setStandardErrorFile(_log, QIODevice::Append);
    const QString base = QStringLiteral("127.0.0.1:%1").arg(_port);
    _process.start(QStringLiteral(TAVRELLO_SERVER), {QStringLiteral("--listen"), base, QStringLiteral("--data-dir"),
                                                     dir + QStringLiteral("/data"), QStringLiteral("--public-url"),
                                                     QStringLiteral("http://") + base, QStringLiteral("--mail"),
                                                     QStringLiteral("log")});
  }
  ~LocalServer() {
    _process.terminate();
    if (!_process.waitForFinished(5000)) _process.kill();
    _process.waitForFinished(5000);
  }

  bool waitReady(int limitMs) {
    return pumpUntil(
        [this]() {
          QTcpSocket socket;
          socket.connectToHost(QHostAddress::LocalHost, _port);
          return socket.waitForConnected(200);
        },
        limitMs);
  }
  quint16 port() const { return _port; }

  // The environment file the program and the terminal client read. No STUN server: everything is
  // on this machine, and the default one is an outside host (a line in `extra` may set one).
  QString writeEnvFile(const QString& extra = {}) const {
    const QString path = _dir + QStringLiteral("/bench.env");
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    const QString base = QStringLiteral("127.0.0.1:%1").arg(_port);
    file.write(QStringLiteral("API_BASE_URL=http://%1/api\nWEB_BASE_URL=http://%1\nWS_URL=ws://%1\n"
                              "DEBUG_MODE=false\nCALL_TIMEOUT=30\nSTUN_URL=\n")
                   .arg(base)
                   .toUtf8() +
               extra.toUtf8());
    return path;
  }

  // The last code mailed to the user, waited for up to the limit.
  QString codeFor(const QString& user, int limitMs) const {
    QString code;
    const QByteArray marker = "to=" + user.toUtf8() + " code=";
    pumpUntil(
        [&]() {
          QFile file(_log);
          if (!file.open(QIODevice::ReadOnly)) return false;
          const QByteArray text = file.readAll();
          const qsizetype at = text.lastIndexOf(marker);
          if (at < 0) return false;
          // The code is letters and digits; the log line may go on (a closing quote of its text).
          for (qsizetype i = at + marker.size(); i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])); ++i) {
            code += QLatin1Char(text[i]);
          }
          return !code.isEmpty();
        },
        limitMs);
    return code;
  }

 private:
  QString _dir;
  quint16 _port;
  QString _log;
  QProcess _process;
};

// The program measured: the one built beside the bench, or another build of it given with
// --program (to compare two builds in one sitting with the same bench).
inline QString& programPath() {
  static QString path = QStringLiteral(TAVRELLO_PROGRAM);
  return path;
}

// Registers a user with the terminal client, reading the mailed code from the server's log.
inline bool registerUser(const LocalServer& server, const QString& envFile, const QString& name,
                         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  Child cli;
  cli.start(QStringLiteral(TAVRELLO_CLI),
            {QStringLiteral("--json"), QStringLiteral("--profile"), name, QStringLiteral("--env-file"), envFile,
             QStringLiteral("register"), name, QStringLiteral("--email"), name + QStringLiteral("@example.com")},
            environment);
  cli.write("y\n");
  const QString code = server.codeFor(name, 20'000);
  if (code.isEmpty()) return false;
  cli.write(code.toUtf8() + '\n');
  if (!cli.waitFor("\"logged-in\"", 20'000)) {
    std::fprintf(stderr, "%s did not log in with code %s:\n%s\n", qPrintable(name), qPrintable(code),
                 cli.tail().constData());
    return false;
  }
  pumpUntil([&]() { return !cli.running(); }, 10'000);
  return true;
}

struct Memory {
  long rssKb = 0;
  long pssKb = 0;
  long anonymousKb = 0;  // heap, stacks and other memory of its own (no file behind it)
  int processes = 0;
};

// The process and all its descendants (by parent id), read from /proc.
inline std::vector<pid_t> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray text = stat.readAll();
      // The name may hold spaces and parentheses: the fields follow the last ')'.
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      if (fields.size() > 1) children.emplace(static_cast<pid_t>(fields[1].toInt()), pid);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size() && i < 10000; ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

// RSS and PSS summed over the tree (smaps_rollup: PSS shares each shared page among its users).
inline Memory memoryOfTree(pid_t root) {
  Memory total;
  for (pid_t pid : processTree(root)) {
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly)) continue;
    ++total.processes;
    const QList<QByteArray> lines = rollup.readAll().split('\n');
    for (const QByteArray& line : lines) {
      const QList<QByteArray> parts = line.simplified().split(' ');
      if (parts.size() < 2) continue;
      if (parts[0] == "Rss:") total.rssKb += parts[1].toLong();
      if (parts[0] == "Pss:") total.pssKb += parts[1].toLong();
      if (parts[0] == "Anonymous:") total.anonymousKb += parts[1].toLong();
    }
  }
  return total;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline QString chromiumPath() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (QFile::exists(QString::fromLatin1(path))) return QString::fromLatin1(path);
  }
  return {};
}

// Chromium as a person starts it on this display (a window, no headless mode), with a profile of
// its own and nothing that reaches outside: no sync, updates, background requests or first-run pages.
// Waits (bounded) until no process whose command line holds `marker` is left: a browser's helper
// processes outlive their group's SIGTERM by a moment, and the next start measured must not share
// the processor with their shutdown.
inline bool waitUntilGone(const QByteArray& marker, int limitMs) {
  const auto anyLeft = [&marker]() {
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
      if (pid.isEmpty() || !pid[0].isDigit()) continue;
      QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
      if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(marker)) return true;
    }
    return false;
  };
  return pumpUntil([&]() { return !anyLeft(); }, limitMs);
}

inline QStringList chromiumArguments(const QString& profileDir, const QString& url) {
  return {
      QStringLiteral("--no-sandbox"),  // the benchmark runs as root in its namespace
      QStringLiteral("--ozone-platform=x11"),
      QStringLiteral("--no-first-run"),
      QStringLiteral("--no-default-browser-check"),
      QStringLiteral("--disable-background-networking"),
      QStringLiteral("--disable-component-update"),
      QStringLiteral("--disable-sync"),
      QStringLiteral("--password-store=basic"),
      QStringLiteral("--enable-logging=stderr"),
      QStringLiteral("--v=0"),
      QStringLiteral("--window-size=400,800"),
      QStringLiteral("--user-data-dir=") + profileDir,
      url,
  };
}

}  // namespace tavrello::bench
