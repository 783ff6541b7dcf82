// Not a test: opens the home screen over a history of N entries and scrolls it from top to bottom,
// printing how long the UI loop was held by the open and by each scroll step.
#include "core/home/home_controller.h"
#include "core/services/event_bus_service.h"
#include "ui/screens/home/call_history_list.h"
#include "ui/screens/home/home_screen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tavrello;

namespace {
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * (values.size() - 1) + 0.5))];
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int entries = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (QByteArray(argv[i]) == "--entries") entries = std::max(1, atoi(argv[i + 1]));
  }
  const QDateTime now = QDateTime::currentDateTimeUtc();
  QList<CallHistoryEntry> history;
  for (int i = 0; i < entries; ++i) {
    const QString name = QStringLiteral("user%1").arg(i);
    std::optional<AppContact> contact;
    if (i % 3) contact = AppContact(name, name, i);
    history.append(CallHistoryEntry(name, now.addSecs(-3600LL * i), i % 2 == 0, contact));
  }

  HomeScreenDeps deps;
  deps.home.webBase = QStringLiteral("https://tavrello.app");
  deps.home.getHistory = [history]() -> QCoro::Task<QList<CallHistoryEntry>> { co_return history; };
  deps.home.tapAction = [] { return HistoryTapAction::call; };
  deps.home.pickImage = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };

  {
    // The first window of the process pays for fonts and style once; keep that out of the figure.
    HomeScreenDeps warm = deps;
    warm.home.getHistory = []() -> QCoro::Task<QList<CallHistoryEntry>> { co_return QList<CallHistoryEntry>(); };
    HomeScreen first(QStringLiteral("ann"), [] {}, warm);
    first.resize(480, 720);
    first.show();
    QApplication::processEvents();
    first.repaint();
  }
  QElapsedTimer timer;
  timer.start();
  HomeScreen screen(QStringLiteral("ann"), [] {}, deps);
  screen.resize(480, 720);
  screen.show();
  QApplication::processEvents();
  screen.repaint();
  const double openMs = timer.nsecsElapsed() / 1e6;
  if (screen.home().loading() || screen.historyList()->model()->rowCount() != entries) {
    std::fprintf(stderr, "history did not load\n");
    return 1;
  }

  QListView* list = screen.historyList()->listView();
  QScrollBar* bar = list->verticalScrollBar();
  std::vector<double> steps;
  const int stride = 48;  // about one mouse-wheel notch
  const int maxSteps = 10000;
  for (int position = 0; position <= bar->maximum() && int(steps.size()) < maxSteps; position += stride) {
    timer.restart();
    bar->setValue(position);
    list->viewport()->repaint();
    QApplication::processEvents();
    steps.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::printf("entries %d: open+first paint %.1f ms; %zu scroll steps of %d px: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              entries, openMs, steps.size(), stride, percentile(steps, 0.5), percentile(steps, 0.99),
              percentile(steps, 1.0));
  return 0;
}
