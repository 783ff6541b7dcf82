/*
 * Keeps one process-wide Gate that expect(), painted(), hold() and settle() move towards a single
 * release, which resumes every coroutine suspended in released(). The release needs the first
 * frame and no outstanding holds, or else the fallback timer that expect() starts. Once the gate
 * is released, later awaits do not suspend.
 */
#include "platform/first_frame.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <utility>
#include <vector>

namespace tavrello::firstFrame {
namespace {

struct Gate {
  bool expected = false;
  bool painted = false;
  bool released = false;
  int holds = 0;
  std::vector<std::function<void()>> onPainted;
  std::vector<std::coroutine_handle<>> waiters;
  QPointer<QTimer> fallback;
};

Gate& gate() {
  static Gate g;
  return g;
}

void release() {
  Gate& g = gate();
  if (g.released) return;
  // The release happens once, though both the fallback and the paint path can reach here.
  g.released = true;
  if (g.fallback) g.fallback->deleteLater();
  // One turn of the loop each, so that what they start (each a few tens of milliseconds on the
  // UI thread) leaves room for input and paints in between.
  auto waiters = std::exchange(g.waiters, {});
  for (auto handle : waiters) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, [handle]() { handle.resume(); }, Qt::QueuedConnection);
    } else {
      // Without an application object there is no loop to queue on, so each waiter resumes at
      // once.
      handle.resume();
    }
  }
}

struct ReleaseAwaiter {
  bool await_ready() const noexcept { return !gate().expected || gate().released; }
  void await_suspend(std::coroutine_handle<> handle) { gate().waiters.push_back(handle); }
  void await_resume() const noexcept {}
};

}  // namespace

void expect() {
  Gate& g = gate();
  if (g.expected) return;
  g.expected = true;
  // Without an application no fallback timer is started, so only painted() and settle() can
  // release.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    g.fallback = new QTimer(app);
    g.fallback->setSingleShot(true);
    QObject::connect(g.fallback, &QTimer::timeout, app, []() { release(); });
    g.fallback->start(kFallbackMs);
  }
}

void painted() {
  Gate& g = gate();
  if (g.painted) return;
  g.painted = true;
  auto callbacks = std::exchange(g.onPainted, {});
  for (auto& fn : callbacks) fn();
  // While holds are still out, the last settle() releases instead.
  if (g.holds == 0) release();
}

void hold() { ++gate().holds; }

void settle() {
  Gate& g = gate();
  // An unmatched settle() is ignored rather than driving the count below zero.
  if (g.holds == 0) return;
  if (--g.holds == 0 && g.painted) release();
}

bool pending() { return gate().expected && !gate().released; }

void whenPainted(std::function<void()> fn) {
  if (gate().painted) {
    fn();
    return;
  }
  gate().onPainted.push_back(std::move(fn));
}

QCoro::Task<void> released() { co_await ReleaseAwaiter{}; }

void reset() {
  Gate& g = gate();
  if (g.fallback) g.fallback->deleteLater();
  g = Gate{};
}

}  // namespace tavrello::firstFrame
