// 200 words in flight on the word display, painted at the display's frame pacing for a few
// seconds of real time. Prints frames per second and the process's CPU time as a share of one
// core. Run under a real display server (xvfb-run) or QT_QPA_PLATFORM=offscreen.

#include "core/models/settings.h"
#include "ui/screens/chat/animations_container.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int words = argc > 1 ? std::atoi(argv[1]) : 200;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

  tavrello::AnimationsContainer display(tavrello::chat::DisplayVariant::conversation);
  display.resize(800, 900);
  display.show();
  PaintCounter counter;
  display.installEventFilter(&counter);

  tavrello::ChatSettings settings;
  settings.animationSpeed = 0.0;  // 13 s per word: every word stays in flight for the whole run
  QStringList outgoing;
  QStringList incoming;
  for (int i = 0; i < words; ++i) {
    const QString word = QStringLiteral("word%1").arg(i);
    (i % 2 ? incoming : outgoing) << word;
  }
  display.setWords(outgoing, incoming, settings);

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
    std::printf("words=%d seconds=%.2f frames=%d fps=%.1f cpu_share=%.1f%%\n", words, elapsed, frames,
                frames / elapsed, 100.0 * cpu / elapsed);
    app.quit();
  });
  return app.exec();
}
