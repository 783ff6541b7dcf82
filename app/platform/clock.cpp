/*
 * Provides the production clock: wall time from QDateTime and timers from QTimer. Each timer is
 * wrapped in a shared State that both the timer callback and its TimerHandle see.
 */
#include "platform/clock.h"

#include <QTimer>

namespace tavrello {

void TimerHandle::cancel() {
  // onCancel runs at most once: it is moved out here, and any later call stops at the inactive
  // state.
  if (!_state || !_state->active) return;
  _state->active = false;
  if (auto onCancel = std::move(_state->onCancel)) onCancel();
}

namespace {
SystemClock& systemClock() {
  static SystemClock clock;
  return clock;
}
Clock* g_clock = nullptr;

TimerHandle startQtTimer(Milliseconds delay, QObject* context, std::function<void()> fn, bool repeat) {
  auto state = std::make_shared<TimerHandle::State>();
  // The timer is parented to the context, so the timer and its callback go away when the context
  // is destroyed.
  auto* timer = new QTimer(context);
  timer->setSingleShot(!repeat);
  timer->setTimerType(Qt::PreciseTimer);
  // The single-shot path deletes the timer itself, so the cancel path must check whether it is
  // still alive.
  QPointer<QTimer> guard(timer);
  QObject::connect(timer, &QTimer::timeout, timer, [state, timer, fn = std::move(fn), repeat]() {
    if (!state->active) return;
    if (!repeat) {
      state->active = false;
      timer->deleteLater();
    }
    fn();
  });
  state->onCancel = [guard]() {
    if (guard) {
      guard->stop();
      guard->deleteLater();
    }
  };
  timer->start(static_cast<int>(delay.count()));
  return TimerHandle(state);
}
}  // namespace

Clock& Clock::instance() { return g_clock ? *g_clock : systemClock(); }

void Clock::setInstance(Clock* clock) { g_clock = clock; }

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

TimerHandle SystemClock::singleShot(Milliseconds delay, QObject* context, std::function<void()> fn) {
  return startQtTimer(delay, context, std::move(fn), false);
}

TimerHandle SystemClock::periodic(Milliseconds interval, QObject* context, std::function<void()> fn) {
  return startQtTimer(interval, context, std::move(fn), true);
}

}  // namespace tavrello
