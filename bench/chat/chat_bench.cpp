// 200 words in flight on the word display, painted at the display's frame pacing for a few
// seconds of real time. Prints frames per second and the process's CPU time as a share of one
// core. Run under a real display server (xvfb-run) or QT_QPA_PLATFORM=offscreen.
//
//   chat_bench [words] [seconds] [--screen]
//
// --screen: the whole conversation screen (background, top bar, preset row) with the words
// arriving as the peer's, instead of the word display alone.

#include "core/chat/chat_controller.h"
#include "core/models/settings.h"
#include "platform/log.h"
#include "ui/screens/chat/animations_container.h"
#include "ui/screens/chat/chat_screen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

tavrello::chat::ChatServices standaloneServices(const tavrello::ChatSettings& chat) {
  using namespace tavrello;
  chat::ChatServices s;
  s.sendOnChannel = [](const QString&) { return chat::SendOutcome::sent; };
  s.currentSessionId = [] { return std::optional<QString>(QStringLiteral("1767268800000")); };
  s.closePeer = []() -> QCoro::Task<void> { co_return; };
  s.sendSignaling = [](const nlohmann::ordered_json&) {};
  s.generalSettings = [] {
    GeneralSettings g;
    g.showWelcomeMessage = false;
    g.hapticFeedback = false;
    g.themeMode = ThemeMode::light;
    return g;
  };
  s.chatSettings = [chat] { return chat; };
  s.presetWords = [] { return PresetWordsSettings().presetWords; };
  s.updateGeneralSettings = [](GeneralSettings) -> QCoro::Task<void> { co_return; };
  s.loggedInUser = [] { return QStringLiteral("me"); };
  s.debugMode = [] { return false; };
  s.getHistory = []() -> QCoro::Task<QList<CallHistoryEntry>> { co_return QList<CallHistoryEntry>(); };
  s.updateHistory = [](QString, QDateTime, bool, std::optional<AppContact>) -> QCoro::Task<void> { co_return; };
  s.ttsInit = []() -> QCoro::Task<void> { co_return; };
  s.ttsSpeak = [](const QString&) {};
  s.ttsStop = []() -> QCoro::Task<void> { co_return; };
  s.ttsUpdateSettings = []() -> QCoro::Task<void> { co_return; };
  s.playSound = [](const QString&) {};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int words = argc > 1 ? std::atoi(argv[1]) : 200;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

  tavrello::log::setSink([](const QString&) {});  // a line per word per update is not the cost measured
  bool wholeScreen = false;
  for (int i = 1; i < argc; ++i) wholeScreen = wholeScreen || std::strcmp(argv[i], "--screen") == 0;

  tavrello::ChatSettings settings;
  settings.animationSpeed = 0.0;  // 13 s per word: every word stays in flight for the whole run
  QStringList outgoing;
  QStringList incoming;
  for (int i = 0; i < words; ++i) {
    const QString word = QStringLiteral("word%1").arg(i);
    (i % 2 || wholeScreen ? incoming : outgoing) << word;
  }

  PaintCounter counter;
  std::unique_ptr<QWidget> shown;
  if (wholeScreen) {
    tavrello::chat::ChatParams params;
    params.targetUsername = QStringLiteral("bob");
    params.contact = tavrello::AppContact(QStringLiteral("Bob"), QStringLiteral("bob"), 5);
    params.onHangup = [] {};
    auto screen = std::make_unique<tavrello::ChatScreen>(params, standaloneServices(settings), nullptr);
    screen->resize(800, 900);
    screen->show();
    screen->wordDisplay()->installEventFilter(&counter);
    for (const QString& word : incoming) {
      screen->controller().receive(tavrello::Message{word, QString::fromLatin1(tavrello::Message::kSenderPeer)});
    }
    shown = std::move(screen);
  } else {
    auto display = std::make_unique<tavrello::AnimationsContainer>(tavrello::chat::DisplayVariant::conversation);
    display->resize(800, 900);
    display->show();
    display->installEventFilter(&counter);
    tavrello::chat::WordList out, in;
    for (const QString& word : outgoing) out.add(word);
    for (const QString& word : incoming) in.add(word);
    display->setWords(out.words(), in.words(), settings);
    shown = std::move(display);
  }

  QElapsedTimer wall;
  double cpuStart = 0;
  int paintsStart = 0;
  // One second to warm up (first renders of the pixmaps), then measure.
  QTimer::singleShot(1000, &app, [&] {
    wall.start();
    cpuStart = cpuSeconds();
    paintsStart = counter.paints;
  });
  QTimer::singleShot(1000 + seconds * 1000, &app, [&] {
    const double elapsed = wall.elapsed() / 1000.0;
    const double cpu = cpuSeconds() - cpuStart;
    const int frames = counter.paints - paintsStart;
    std::printf("%s words=%d seconds=%.2f frames=%d fps=%.1f cpu_share=%.1f%%\n", wholeScreen ? "screen" : "display", words, elapsed, frames,
                frames / elapsed, 100.0 * cpu / elapsed);
    app.quit();
  });
  return app.exec();
}
