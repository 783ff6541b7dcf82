#include "platform/log.h"

#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

// Debug level is off by default in every area: it holds the content lines (in the ".content" twin)
// and the hot-path lines.
#define TAVRELLO_LOG_AREA(area, name)                 \
  Q_LOGGING_CATEGORY(area, name, QtInfoMsg)          \
  Q_LOGGING_CATEGORY(area##Content, name ".content", QtInfoMsg)

namespace tavrello {
TAVRELLO_LOG_AREA(lcApp, "tavrello.app")
TAVRELLO_LOG_AREA(lcConfig, "tavrello.config")
TAVRELLO_LOG_AREA(lcSettings, "tavrello.settings")
TAVRELLO_LOG_AREA(lcApi, "tavrello.api")
TAVRELLO_LOG_AREA(lcSignaling, "tavrello.signaling")
TAVRELLO_LOG_AREA(lcEvents, "tavrello.events")
TAVRELLO_LOG_AREA(lcPush, "tavrello.push")
TAVRELLO_LOG_AREA(lcPeer, "tavrello.peer")
TAVRELLO_LOG_AREA(lcCalls, "tavrello.calls")
TAVRELLO_LOG_AREA(lcChat, "tavrello.chat")
TAVRELLO_LOG_AREA(lcSpeech, "tavrello.speech")
TAVRELLO_LOG_AREA(lcSound, "tavrello.sound")
TAVRELLO_LOG_AREA(lcHistory, "tavrello.history")
TAVRELLO_LOG_AREA(lcAccounts, "tavrello.accounts")
TAVRELLO_LOG_AREA(lcHome, "tavrello.home")
TAVRELLO_LOG_AREA(lcUi, "tavrello.ui")
TAVRELLO_LOG_AREA(lcPlatform, "tavrello.platform")
TAVRELLO_LOG_AREA(lcCli, "tavrello.cli")
}  // namespace tavrello

namespace tavrello::log {
namespace {

// The sink may be swapped by a test on the UI thread while a library thread writes a line.
std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& currentSink() {
  static Sink sink;
  return sink;
}

QtMessageHandler g_previousHandler = nullptr;
std::atomic<bool> g_contentEnabled{false};

bool isOurs(const QMessageLogContext& context) {
  return context.category && std::strncmp(context.category, "tavrello.", 9) == 0;
}

void writeLine(const QString& line) {
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
#ifdef Q_OS_WIN
  // Without a console the debugger is where a Windows program's diagnostics are read.
  const QString withEnd = line + QLatin1Char('\n');
  OutputDebugStringW(reinterpret_cast<const wchar_t*>(withEnd.utf16()));
#endif
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (!isOurs(context)) {
    if (g_previousHandler) g_previousHandler(type, context, message);
    return;
  }
  {
    std::lock_guard lock(sinkMutex());
    if (auto& sink = currentSink()) {
      sink(message);
      return;
    }
  }
  writeLine(message);
}

// Installed before main() so that no line ever reaches Qt's default format (which puts the
// category in front of the text).
[[maybe_unused]] const bool g_installedAtStart = (installHandler(), true);

}  // namespace

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previousHandler = qInstallMessageHandler(handleMessage); });
}

namespace {
std::mutex g_rulesMutex;
QString g_extraRules;

// Rules set here rank below QT_LOGGING_RULES, so an explicit rule still decides.
void applyRules() {
  QStringList rules;
  if (g_contentEnabled) rules << QStringLiteral("*.content.debug=true");
  if (!g_extraRules.isEmpty()) rules << g_extraRules;
  QLoggingCategory::setFilterRules(rules.join(u'\n'));
}
}  // namespace

void setContentEnabled(bool enabled) {
  std::lock_guard lock(g_rulesMutex);
  g_contentEnabled = enabled;
  applyRules();
}

bool contentEnabled() { return g_contentEnabled; }

void setExtraRules(const QString& rules) {
  std::lock_guard lock(g_rulesMutex);
  g_extraRules = rules;
  applyRules();
}

void print(const QString& line) { TLOG(lcApp, line); }

Sink setSink(Sink sink) {
  installHandler();
  std::lock_guard lock(sinkMutex());
  Sink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

}  // namespace tavrello::log
